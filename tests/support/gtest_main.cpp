// The main of every GoogleTest program: a run in which every test that was
// selected skipped (the services tests without scripts/with-test-services.sh)
// ends with ctest's skip code, so ctest reports it as skipped, not passed.
#include <gtest/gtest.h>

namespace {
constexpr int kAllSkipped = 77;  // SKIP_RETURN_CODE in cmake/RavBuild.cmake
}

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  const int result = RUN_ALL_TESTS();
  const testing::UnitTest& run = *testing::UnitTest::GetInstance();
  if (result == 0 && run.test_to_run_count() > 0 && run.skipped_test_count() == run.test_to_run_count())
    return kAllSkipped;
  return result;
}
