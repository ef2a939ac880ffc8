// The C boundary of every library: each exported function runs its body
// through CBoundary::guarded, so that nothing is thrown across it. What the
// body throws is caught, one line "<function> failed: <reason>" goes to the
// library's log, and the function answers its documented failure value.
//
//   constexpr plat::CBoundary kBoundary{&transferLog};
//   int CarrowSendFiles(...) {
//     return kBoundary.guarded(__func__, CARROW_RESULT_NOT_SENT, [&] { ... });
//   }
#pragma once

#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace plat {

class CBoundary {
 public:
  // Writes one line of the library's log; must not throw.
  using Log = void (*)(std::string_view line);

  constexpr explicit CBoundary(Log log) : log_(log) {}

  // Answers what call answers, or onFailure when it throws.
  template <typename Result, typename Call>
  Result guarded(const char* function, Result onFailure, Call&& call) const noexcept {
    try {
      return std::forward<Call>(call)();
    } catch (const std::exception& e) {
      failed(function, e.what());
    } catch (...) {
      failed(function, nullptr);
    }
    return onFailure;
  }

  // For a function without a result.
  template <typename Call>
  void guarded(const char* function, Call&& call) const noexcept {
    try {
      std::forward<Call>(call)();
    } catch (const std::exception& e) {
      failed(function, e.what());
    } catch (...) {
      failed(function, nullptr);
    }
  }

 private:
  // Logs "<function> failed" with ": <reason>" when there is one; gives up
  // silently only when even the line cannot be written.
  void failed(const char* function, const char* reason) const noexcept;

  Log log_;
};

// A C string argument as text; nothing for a null pointer.
inline std::optional<std::string> textArgument(const char* text) {
  if (text == nullptr) return std::nullopt;
  return std::string(text);
}

}  // namespace plat
