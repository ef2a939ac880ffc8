// Any reply stream into the MIDI updater's state machine, on the manual
// clock. The input is a script: each step is a kind byte and, for a
// message, a length byte and its bytes; kinds move the clock, deliver a
// message (often made to look like the instrument's: a control message or
// an Identity Reply around the fuzzed bytes), or drop and restore the
// connection. Every state the protocol has can be reached; whatever comes,
// the update ends within its timers once the replies stop, and nothing
// crashes or hangs.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "firmware/engine/identity_settings.h"
#include "firmware/engine/protocol.h"
#include "firmware/file/firmware_file_writer.h"
#include "firmware/midi/midi_firmware_updater.h"
#include "fuzz/firmware/firmware_fuzz_support.h"
#include "platform/runtime/clock.h"
#include "tests/firmware/support/scripted_ports.h"
#include "tests/firmware/support/update_reports.h"

namespace {

using namespace std::chrono_literals;
using Reports = firmwaretest::UpdateReports<8>;

using firmwarefuzz::check;
using firmwarefuzz::manualClock;

// One small good file for every input: the machine, not the file, is fuzzed.
const std::string& firmwarePath() {
  static const std::string path = firmwarefuzz::scratchFilePath("firmware_machine_fuzz");
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  manualClock();
  praxen::writeFirmwareFile(firmwarePath(), praxen::standardBlocks(4000, 10, 8000, 3000));
  firmwarefuzz::removeAtExit(firmwarePath());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  Reports::clear();
  auto midi = std::make_shared<firmwaretest::ScriptedMidi>();  // no engine: the script answers
  auto updater = std::make_unique<praxen::MidiFirmwareUpdater>(std::make_unique<firmwaretest::ScriptedMidiPort>(midi));
  const int mask = data[0] % 8 == 0 ? 6 : data[0] % 8;
  if (updater->startWithFile(firmwarePath().c_str(), mask, &Reports::callback) != PRAXEN_START_OK) std::abort();
  updater->waitUntilIdle();
  const praxen::IdentitySettings settings;
  for (std::size_t at = 1; at < size && !Reports::result();) {
    const std::uint8_t kind = data[at++];
    switch (kind % 8) {
      case 0:  // time passes
        manualClock()->advance(std::chrono::milliseconds(100) * (kind / 8 + 1));
        break;
      case 1:
        midi->disconnect(true);
        break;
      case 2:
        midi->reconnect();
        break;
      default: {  // a message
        std::size_t length = 0;
        if (at < size) {
          length = data[at];
          ++at;
          length = std::min(length, size - at);
        }
        std::vector<std::uint8_t> message;
        if (kind % 8 == 3 || kind % 8 == 4) {
          // A control message of the protocol around the bytes: category,
          // command and data from them.
          message.assign(praxen::kControlHeader.begin(), praxen::kControlHeader.end());
          message.insert(message.end(), data + at, data + at + std::min<std::size_t>(length, 3));
          while (message.size() < 9) message.push_back(0);
          message[7] %= 4;
          message[8] %= 8;
          message.push_back(0xF7);
        } else if (kind % 8 == 5) {
          const auto reply = praxen::buildIdentityReply(settings, length > 0 ? data[at] % 4 : 1);
          message.assign(reply.begin(), reply.end());
        } else {
          message.assign(data + at, data + at + length);
        }
        at += length;
        std::lock_guard lock(midi->mutex);
        if (midi->onMessage) midi->onMessage(message);
        break;
      }
    }
    updater->waitUntilIdle();
  }
  // Silence from here on: the update ends by its timers (240 s at most, a
  // reboot's 60 s, the 10 s pause, the identity's 12 s).
  for (plat::Clock::duration done{}; done < 400s && !Reports::result(); done += 1s) {
    manualClock()->advance(1s);
    updater->waitUntilIdle();
  }
  check(Reports::result().has_value());
  updater.reset();
  check(!midi->listening);
  return 0;
}
