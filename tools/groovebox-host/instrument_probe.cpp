#include "tools/groovebox-host/instrument_probe.h"

#include <hollin.h>

#include <condition_variable>
#include <mutex>
#include <span>

#include "firmware/engine/identity_settings.h"
#include "firmware/engine/protocol.h"
#include "tools/groovebox-host/progress.h"

namespace host {

namespace {

// The receipt callback carries no context: one probe at a time.
struct Replies {
  std::mutex mutex;
  std::condition_variable changed;
  praxen::IdentitySettings settings;
  bool answered = false;
};
Replies& replies() {
  static Replies* r = new Replies();  // a late callback may run while the program ends
  return *r;
}

void onMessage(uint64_t, uint64_t size, uint8_t* message) {
  Replies& r = replies();
  std::lock_guard lock(r.mutex);
  if (praxen::parseIdentityReply(std::span<const std::uint8_t>(message, size), r.settings)) {
    r.answered = true;
    r.changed.notify_all();
  }
}

}  // namespace

bool isProbeCandidate(const Device& device) {
  return device.type == "native" && device.name.rfind("Midi Through", 0) != 0;
}

ProbeResult findInstruments(MidiHost& midi, std::chrono::milliseconds answerWait) {
  ProbeResult result;
  Replies& r = replies();
  {
    std::lock_guard lock(r.mutex);
    r.settings = praxen::identitySettingsFromEnvironment();
  }
  HollinAddReceiptCallback(&onMessage, true);
  WaitIndicator wait;
  for (const Device& device : midi.devices()) {
    if (!isProbeCandidate(device)) continue;
    result.asked.push_back(device);
    wait.begin("asking \"" + device.name + "\" whether it is the instrument");
    std::string ignored;
    if (!midi.connect(device, &ignored)) continue;
    {
      std::lock_guard lock(r.mutex);
      r.answered = false;
    }
    HollinSendMessage(praxen::kIdentityRequest.data(), static_cast<uint32_t>(praxen::kIdentityRequest.size()));
    bool answered = false;
    {
      std::unique_lock lock(r.mutex);
      answered = r.changed.wait_for(lock, answerWait, [&] { return r.answered; });
    }
    wait.tick();
    HollinDisconnectToDevice();
    if (answered) result.instruments.push_back(device);
  }
  wait.clear();
  HollinRemoveReceiptCallback(&onMessage);
  return result;
}

std::optional<Device> theInstrument(MidiHost& midi, std::string* error) {
  const ProbeResult probe = findInstruments(midi);
  if (probe.instruments.size() == 1) return probe.instruments.front();
  if (error) *error = describeProbe(probe, midi.devices());
  return std::nullopt;
}

std::string describeProbe(const ProbeResult& probe, const std::vector<Device>& devices) {
  std::string text;
  if (probe.instruments.empty()) {
    text = probe.asked.empty() ? "no MIDI device to ask whether it is the instrument"
                               : "no MIDI device answered the Identity Request as the instrument (asked " +
                                     std::to_string(probe.asked.size()) + ")";
  } else {
    text = std::to_string(probe.instruments.size()) + " MIDI devices answered as the instrument";
  }
  const std::vector<Device>& shown = probe.instruments.empty() ? devices : probe.instruments;
  if (shown.empty()) return text + "; no MIDI device is listed at all";
  text += "; name one:";
  for (const Device& d : shown) text += "\n  --device \"" + d.name + "\"   (" + d.type + ", id " + d.id + ")";
  return text;
}

}  // namespace host
