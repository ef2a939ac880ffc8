// A whole update of any bytes as a firmware file, over MIDI against the
// simulator's firmware engine behind a scripted port, on the manual clock:
// the first byte is the block mask, the second picks instrument faults, the
// rest is the file. A start the file cannot finish is refused with nothing
// sent; any other ends with a result within the update's timers, and the
// instrument is never left in its loader or updater mode after a result of
// 0. Never a crash or a hang.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "firmware/midi/midi_firmware_updater.h"
#include "fuzz/firmware/firmware_fuzz_support.h"
#include "platform/runtime/clock.h"
#include "tests/firmware/support/scripted_ports.h"
#include "tests/firmware/support/update_reports.h"

namespace {

using namespace std::chrono_literals;
using Reports = firmwaretest::UpdateReports<7>;

using firmwarefuzz::check;
using firmwarefuzz::manualClock;

const std::string& scratchPath() {
  static const std::string path = firmwarefuzz::scratchFilePath("firmware_update_fuzz");
  return path;
}

struct RemovedAfterward {
  ~RemovedAfterward() { ::unlink(scratchPath().c_str()); }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  manualClock();
  firmwarefuzz::removeAtExit(scratchPath());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const int mask = data[0] % 16 == 0 ? 2 : data[0] % 16;
  const std::uint8_t faults = data[1];
  std::FILE* out = std::fopen(scratchPath().c_str(), "wb");
  if (out == nullptr) return 0;
  if (size > 2) std::fwrite(data + 2, 1, size - 2, out);
  std::fclose(out);
  const RemovedAfterward removed;

  Reports::clear();
  auto midi = std::make_shared<firmwaretest::ScriptedMidi>();
  midi->load(scratchPath());
  {
    std::lock_guard lock(midi->mutex);
    sim::firmware::FirmwareFaults& f = midi->engine->faults();
    f.refuseReboot = (faults & 0x01) != 0 && (faults & 0x80) != 0;
    f.noCreateConfirm = (faults & 0x02) != 0 && (faults & 0x40) != 0;
    f.longReplies = (faults & 0x04) != 0;
    f.noUpdaterReady = (faults & 0x08) != 0 && (faults & 0x40) != 0;
    if ((faults & 0x30) == 0x30) f.errorNoticeAfterPackets = faults % 7 + 1;
    if ((faults & 0x20) == 0) midi->engine->setMode(sim::firmware::Mode::Loader);
    midi->echo = (faults & 0x10) != 0;
  }
  auto updater = std::make_unique<praxen::MidiFirmwareUpdater>(std::make_unique<firmwaretest::ScriptedMidiPort>(midi));
  const int started = updater->startWithFile(scratchPath().c_str(), mask, &Reports::callback);
  updater->waitUntilIdle();
  if (started != PRAXEN_START_OK) {
    std::lock_guard lock(midi->mutex);
    check(midi->sent.empty());
    check(Reports::all().empty());
    return 0;
  }
  // Long enough for every timer of the update (240 s with the reboots'
  // 60 s and the 10 s pause on top); the instrument comes back 3 s after
  // each reboot.
  plat::Clock::duration away{};
  for (plat::Clock::duration done{}; done < 900s && !Reports::result(); done += 500ms) {
    manualClock()->advance(500ms);
    updater->waitUntilIdle();
    bool isAway;
    {
      std::lock_guard lock(midi->mutex);
      isAway = midi->away;
    }
    if (isAway && (away += 500ms) >= 3s) {
      away = {};
      midi->reconnect();
      updater->waitUntilIdle();
    }
  }
  const auto result = Reports::result();
  check(result.has_value());
  updater.reset();
  check(!midi->listening);
  if (*result == PRAXEN_RESULT_COMPLETED) {
    std::lock_guard lock(midi->mutex);
    check(midi->engine->mode() == sim::firmware::Mode::Normal);
  }
  return 0;
}
