// Outcome of a file or description operation: success (with a value) or a
// failure with a message that says what went wrong and where.
#pragma once

#include <optional>
#include <string>
#include <utility>

namespace carrow {

struct Failure {
  std::string message;
  int errorNumber = 0;  // errno of a failed system call, 0 otherwise
};

class Status {
 public:
  Status() = default;
  Status(Failure failure)  // NOLINT: implicit
      : ok_(false), message_(std::move(failure.message)), errorNumber_(failure.errorNumber) {}

  bool ok() const { return ok_; }
  explicit operator bool() const { return ok_; }
  const std::string& message() const { return message_; }
  int errorNumber() const { return errorNumber_; }

 private:
  bool ok_ = true;
  std::string message_;
  int errorNumber_ = 0;
};

template <typename T>
class Result {
 public:
  Result(T value) : value_(std::move(value)) {}                   // NOLINT: implicit
  Result(Failure failure)  // NOLINT: implicit
      : message_(std::move(failure.message)), errorNumber_(failure.errorNumber) {}

  bool ok() const { return value_.has_value(); }
  explicit operator bool() const { return ok(); }
  // Only on success.
  T& value() { return *value_; }
  const T& value() const { return *value_; }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }
  // Only on failure.
  const std::string& message() const { return message_; }
  int errorNumber() const { return errorNumber_; }
  Status status() const { return ok() ? Status() : Status(Failure{message_, errorNumber_}); }

 private:
  std::optional<T> value_;
  std::string message_;
  int errorNumber_ = 0;
};

}  // namespace carrow
