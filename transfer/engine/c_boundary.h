// The C boundary of libcarrow: every exported function runs its body
// through guarded() or guardedResult(), so that nothing is thrown across it.
#pragma once

#include <carrow.h>

#include <exception>
#include <string>

#include "transfer/engine/transfer_log.h"

namespace carrow {

template <typename Call>
void guarded(const char* what, Call call) noexcept {
  try {
    call();
  } catch (const std::exception& e) {
    transferLog(std::string(what) + " failed: " + e.what());
  } catch (...) {
    transferLog(std::string(what) + " failed");
  }
}

// A start function's result; a failure inside answers "not sent".
template <typename Call>
int guardedResult(const char* what, Call call) noexcept {
  try {
    return call();
  } catch (const std::exception& e) {
    transferLog(std::string(what) + " failed: " + e.what());
  } catch (...) {
    transferLog(std::string(what) + " failed");
  }
  return CARROW_RESULT_NOT_SENT;
}

}  // namespace carrow
