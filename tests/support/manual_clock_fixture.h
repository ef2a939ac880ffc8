// Installs a ManualClock for the duration of a test.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "platform/runtime/clock.h"
#include "platform/runtime/serial_queue.h"

namespace testsupport {

class ManualClockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clock_ = std::make_shared<plat::ManualClock>();
    plat::setClockForTesting(clock_);
  }
  void TearDown() override { plat::setClockForTesting(nullptr); }

  // Runs everything already queued on q.
  static void drain(plat::SerialQueue& q) { ASSERT_TRUE(q.sync([] {})); }

  std::shared_ptr<plat::ManualClock> clock_;
};

}  // namespace testsupport
