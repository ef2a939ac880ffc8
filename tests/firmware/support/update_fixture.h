// A test of one updater on the manual clock: firmware files in a scratch
// directory, time moved in small steps with the updater's queue drained
// after each, so that every delayed step and timer runs in order.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include "firmware/engine/firmware_updater.h"
#include "firmware/file/firmware_file_writer.h"
#include "tests/support/manual_clock_fixture.h"
#include "tests/support/scratch_dir.h"

namespace firmwaretest {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class UpdateFixture : public testsupport::ManualClockTest {
 protected:
  void SetUp() override {
    ManualClockTest::SetUp();
    ASSERT_FALSE(scratch_.path().empty());
    dir_ = scratch_.path();
    start_ = clock_->now();
  }

  std::string writeFile(const std::vector<praxen::BlockSpec>& blocks, const std::string& name = "firmware.bin") {
    const std::string path = (dir_ / name).string();
    std::string error;
    EXPECT_TRUE(praxen::writeFirmwareFile(path, blocks, &error)) << error;
    return path;
  }

  // Seconds since the test began, on the manual clock.
  double secondsAt(plat::Clock::time_point at) const {
    return std::chrono::duration<double>(at - start_).count();
  }
  double now() const { return secondsAt(clock_->now()); }

  // Moves time on by d in steps of 100 ms; after each step the updater's
  // queue is drained and pump runs (a scripted link's worker).
  void advance(plat::Clock::duration d, praxen::FirmwareUpdater& updater,
               const std::function<bool()>& pump = nullptr) {
    settle(updater, pump);
    for (plat::Clock::duration done{}; done < d;) {
      const plat::Clock::duration step = std::min<plat::Clock::duration>(100ms, d - done);
      clock_->advance(step);
      done += step;
      settle(updater, pump);
    }
  }
  // Until a condition holds, within limit of simulated time.
  bool advanceUntil(const std::function<bool()>& condition, plat::Clock::duration limit,
                    praxen::FirmwareUpdater& updater, const std::function<bool()>& pump = nullptr) {
    settle(updater, pump);
    for (plat::Clock::duration done{}; !condition(); done += 100ms) {
      if (done >= limit) return false;
      clock_->advance(100ms);
      settle(updater, pump);
    }
    return true;
  }
  // Drains the queue; with a pump, pumps until nothing moves.
  static void settle(praxen::FirmwareUpdater& updater, const std::function<bool()>& pump) {
    updater.waitUntilIdle();
    while (pump && pump()) updater.waitUntilIdle();
  }

  testsupport::ScratchDir scratch_{"praxen-test"};
  fs::path dir_;
  plat::Clock::time_point start_;
};

}  // namespace firmwaretest
