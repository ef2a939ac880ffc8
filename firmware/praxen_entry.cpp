// The exported functions of libpraxen: thin forwards to the two
// process-wide updaters, each body guarded so that nothing is thrown
// across the C interface.
#include <praxen.h>

#include <memory>

#include "firmware/engine/update_log.h"
#include "firmware/midi/hollin_midi_port.h"
#include "firmware/midi/midi_firmware_updater.h"
#include "firmware/wifi/wifi_firmware_updater.h"
#include "platform/runtime/c_boundary.h"
#include "platform/runtime/log.h"

// The name the protocol's own lines carry in the log.
[[maybe_unused]] const bool kLogNamed = plat::log::nameLibrary("praxen");

namespace {

constexpr plat::CBoundary kBoundary{&praxen::updateLog};

}  // namespace

namespace praxen {

// The process-wide instances, on libhollin and libtolvane. Never destroyed:
// libhollin or a link's worker may still deliver while the process exits.
MidiFirmwareUpdater& MidiFirmwareUpdater::sharedInstance() {
  static MidiFirmwareUpdater* const instance =
      new MidiFirmwareUpdater(std::make_unique<HollinMidiPort>(HollinMidiPort::Slot::MidiUpdater));
  return *instance;
}

WiFiFirmwareUpdater& WiFiFirmwareUpdater::sharedInstance() {
  static WiFiFirmwareUpdater* const instance = new WiFiFirmwareUpdater(
      std::make_unique<WiFiLinkPort>(), std::make_unique<HollinMidiPort>(HollinMidiPort::Slot::WiFiUpdater));
  return *instance;
}

}  // namespace praxen

extern "C" {

PRAXEN_API int PraxenStartUpdatingViaMidi(const char* filePath, int blocks, PraxenCallback callback) {
  return kBoundary.guarded(__func__, PRAXEN_START_SEND_FAILED, [&] {
    return praxen::MidiFirmwareUpdater::sharedInstance().startWithFile(filePath, blocks, callback);
  });
}

PRAXEN_API int PraxenStartUpdatingViaWiFi(const char* filePath, int blocks, const char* ipAddress, int port,
                                          int mode, PraxenCallback callback) {
  return kBoundary.guarded(__func__, PRAXEN_START_SEND_FAILED, [&] {
    return praxen::WiFiFirmwareUpdater::sharedInstance().startWithAddress(filePath, blocks, ipAddress, port, mode,
                                                                           callback);
  });
}

PRAXEN_API void PraxenCancelUpdating(void) {
  kBoundary.guarded(__func__, [] {
    praxen::WiFiFirmwareUpdater::sharedInstance().cancel();
    praxen::MidiFirmwareUpdater::sharedInstance().cancel();
  });
}

PRAXEN_API void PraxenResumeUpdating(void) {
  kBoundary.guarded(__func__, [] { praxen::WiFiFirmwareUpdater::sharedInstance().resume(); });
}

PRAXEN_API void PraxenSetLogCallback(PraxenLogCallback callback, void* context, int maxLevel) {
  plat::log::setCallback(callback, context, maxLevel);
}

}  // extern "C"
