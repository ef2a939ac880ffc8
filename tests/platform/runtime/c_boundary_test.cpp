/*
 * Checks that a guarded call passes a result through, and turns an exception into the given
 * failure value and one written line.
 */
#include "platform/runtime/c_boundary.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace {

std::vector<std::string>& lines() {
  static std::vector<std::string> written;
  return written;
}
void record(std::string_view line) { lines().emplace_back(line); }

// Takes the address of a free function, so the lines live in a function-local static that SetUp
// empties before each test.
constexpr plat::CBoundary kBoundary{&record};

class CBoundaryTest : public ::testing::Test {
 protected:
  void SetUp() override { lines().clear(); }
};

TEST_F(CBoundaryTest, AnswersTheCallsResultAndWritesNothing) {
  EXPECT_EQ(kBoundary.guarded("Run", -1, [] { return 7; }), 7);
  int calls = 0;
  kBoundary.guarded("Run", [&] { ++calls; });
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(lines().empty());
}

TEST_F(CBoundaryTest, AThrowAnswersTheFailureValueWithOneLine) {
  EXPECT_EQ(kBoundary.guarded("CarrowSendFiles", 0x33, []() -> int { throw std::runtime_error("disk full"); }), 0x33);
  // An int carries no message, so the line ends after "failed".
  kBoundary.guarded("HollinPrepareCore", [] { throw 5; });
  EXPECT_EQ(lines(), (std::vector<std::string>{"CarrowSendFiles failed: disk full", "HollinPrepareCore failed"}));
}

}  // namespace
