// A real update from the WiFi updater streamed into the simulator's
// firmware engine (which reads what a host sends over TCP), on the manual
// clock, with the bytes of each write cut into reads of fuzzed sizes, some
// writes split in two calls, and instrument faults picked by the input.
// The engine never crashes and the update always ends.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "firmware/file/firmware_file_writer.h"
#include "firmware/wifi/wifi_firmware_updater.h"
#include "fuzz/firmware/firmware_fuzz_support.h"
#include "platform/runtime/clock.h"
#include "tests/firmware/support/scripted_ports.h"
#include "tests/firmware/support/update_reports.h"

namespace {

using namespace std::chrono_literals;
using Reports = firmwaretest::UpdateReports<9>;

using firmwarefuzz::check;
using firmwarefuzz::manualClock;

// Built on the first call and kept for the process, so the file written at start-up is the one
// every input opens.
const std::string& firmwarePath() {
  static const std::string path = firmwarefuzz::scratchFilePath("firmware_wifi_engine_fuzz");
  return path;
}

// One pass of the link's worker with the written bytes cut by the input.
struct CuttingPump {
  std::shared_ptr<firmwaretest::ScriptedLink> link;
  // Points into the fuzzer's input without owning it, so a pump must not outlive the call that
  // made it.
  const std::uint8_t* cuts;
  std::size_t cutCount;
  std::size_t next = 0;

  // Cycles through the input's bytes, each giving 1 to 200: a byte of 255 gives 56. Never 0, which
  // would stall the loop in pass(). Without cut bytes a 5000-byte write goes in as 4096 and 904.
  std::size_t nextCut() {
    if (cutCount == 0) return 4096;
    return cuts[next++ % cutCount] % 200 + 1;
  }
  // Asks the handler for one write, feeds it to the engine in cuts, reports it sent, then hands
  // over the queued replies. The link's mutex is held throughout. False means nothing moved, which
  // is what ends settle().
  bool pass() {
    std::lock_guard lock(link->mutex);
    if (!link->running || !link->handler) return false;
    bool moved = false;
    unsigned char buffer[5000];
    unsigned long length = 0;
    link->handler(static_cast<int>(ThreadState::ReadyToSend), buffer, &length);
    if (length > 0) {
      if (!link->peerClosed && link->engine) {
        for (std::size_t at = 0; at < length;) {
          const std::size_t n = std::min<std::size_t>(nextCut(), length - at);
          link->engine->receiveStream(std::span<const std::uint8_t>(buffer + at, n));
          at += n;
        }
      }
      // Draws from the same cut sequence, so this choice also shifts the sizes of later reads. The
      // length check keeps the remainder below the whole write: 2 bytes leave 1, 5000 leave 1667.
      if (nextCut() % 3 == 0 && length > 1) {
        unsigned long left = length / 3 + 1;
        link->handler(static_cast<int>(ThreadState::Sent), nullptr, &left);
      }
      unsigned long none = 0;
      link->handler(static_cast<int>(ThreadState::Sent), nullptr, &none);
      moved = true;
    }
    if (!link->peerClosed) {
      for (auto& message : link->toHost) {
        unsigned long n = message.size();
        link->handler(static_cast<int>(ThreadState::Received), message.data(), &n);
        moved = true;
      }
    }
    // Also drops replies queued for a closed peer, so they are not delivered later.
    link->toHost.clear();
    return moved;
  }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  manualClock();
  praxen::writeFirmwareFile(firmwarePath(), praxen::standardBlocks(3000, 10, 5000, 2100));
  firmwarefuzz::removeAtExit(firmwarePath());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  // The reports are shared by all inputs in the process, so an earlier result would end the loop
  // below at once.
  Reports::clear();
  auto link = std::make_shared<firmwaretest::ScriptedLink>();
  link->load(firmwarePath());
  const std::uint8_t faults = data[1];
  {
    std::lock_guard lock(link->mutex);
    sim::firmware::FirmwareFaults& f = link->engine->faults();
    f.longReplies = (faults & 0x01) != 0;
    f.sendUpdaterReadyOverTcp = (faults & 0x02) != 0;
    // Needs both bits, so this fault comes up less often than those with one bit.
    f.noCreateConfirm = (faults & 0x0C) == 0x0C;
    if ((faults & 0x30) == 0x30) f.errorNoticeAfterPackets = 1;
    if ((faults & 0x40) != 0) link->engine->setMode(sim::firmware::Mode::Loader);
  }
  CuttingPump pump{link, data + 2, size - 2};
  auto updater = std::make_unique<praxen::WiFiFirmwareUpdater>(std::make_unique<firmwaretest::ScriptedLinkPort>(link),
                                                               nullptr);
  // Gives 1 to 7, never an empty mask: 13 becomes 5, 16 becomes 6.
  const int mask = data[0] % 8 == 0 ? 6 : data[0] % 8;
  if (updater->startWithAddress(firmwarePath().c_str(), mask, "127.0.0.1", 5000, 0, &Reports::callback) !=
      PRAXEN_START_OK) {
    std::abort();
  }
  // Alternates updater and link until a pass moves nothing, so the clock advances only once both
  // are quiet.
  auto settle = [&] {
    updater->waitUntilIdle();
    while (pump.pass()) updater->waitUntilIdle();
  };
  settle();
  // At most 1800 steps of simulated time; a missing result after that fails the check below.
  for (plat::Clock::duration done{}; done < 900s && !Reports::result(); done += 500ms) {
    manualClock()->advance(500ms);
    settle();
  }
  check(Reports::result().has_value());
  updater.reset();
  return 0;
}
