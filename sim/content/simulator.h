// The simulated instrument's content side, ready to put behind a transport.
//
// ContentSimulator owns the slots (SlotStore) and the protocol engine
// (ContentEngine, engine.h) and runs them on a serial queue of its own. A
// transport hands it complete messages from the host (deliver, any thread)
// and gets the instrument's messages through the output function, called on
// that queue in order. Every other member may be called from any thread
// except the simulator's own queue (an output function must not call them);
// each waits until the queue has done the work, so after a call returns its
// effect is visible.
//
// Typical test, with the virtual MIDI link of virtual_midi_link.h:
//
//   sim::content::ContentSimulator sim;
//   sim::content::VirtualMidiLink link(sim);        // a device in the virtual MIDI system
//   HollinConnectToDevice(link.deviceName().c_str(), link.deviceId().c_str(), "native");
//   sim.putSlot(bundle);                           // content the host can fetch
//   sim.faults([](FaultPlan& f) { f.dropAcknowledge = Trigger::of(Ah::SoundData); });
//   ... CarrowSendFiles / CarrowRequestFiles ...
//   auto records = sim.transfers();                // how each transfer ended, in words
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "sim/content/content.h"
#include "sim/content/engine.h"
#include "sim/content/faults.h"
#include "sim/content/midi_instrument.h"
#include "sim/content/slot_store.h"

namespace plat {
class SerialQueue;
}

namespace sim::content {

class ContentSimulator final : public sim::MidiInstrument {
 public:
  using Output = sim::MidiInstrument::Output;

  ContentSimulator();
  ~ContentSimulator() override;  // finishes what is queued
  ContentSimulator(const ContentSimulator&) = delete;
  ContentSimulator& operator=(const ContentSimulator&) = delete;

  // Where the instrument's messages go (null: dropped).
  void setOutput(Output output) override;

  // One complete message from the host; handled later on the queue. Any
  // thread, also the output's.
  void deliver(Bytes message) override;

  // Waits until every message delivered before the call has been handled.
  void drain();

  // Runs f with the engine on the queue and waits for its result: the way
  // to reach everything of engine.h at once.
  template <typename F>
  auto withEngine(F&& f) -> std::invoke_result_t<F&, ContentEngine&> {
    using R = std::invoke_result_t<F&, ContentEngine&>;
    if constexpr (std::is_void_v<R>) {
      runSync([&](ContentEngine& e) { f(e); });
    } else {
      std::optional<R> result;
      runSync([&](ContentEngine& e) { result.emplace(f(e)); });
      return std::move(*result);
    }
  }

  // Slots.
  void putSlot(Bundle bundle);
  std::optional<Bundle> slot(FileType type, std::uint16_t number);
  void clearSlots();
  // Mirrors the slots to dir and loads what is stored there (slot_store.h).
  bool mirrorTo(const std::string& dir, std::string* error);

  // Faults: change the plan in place, e.g.
  //   sim.faults([](FaultPlan& f) { f.acknowledgeError = {Trigger::of(Ah::SoundData), 0x45}; });
  void faults(const std::function<void(FaultPlan&)>& change);
  void setStoredNumberOverride(std::optional<std::uint16_t> number);

  // Transfers the instrument starts (their messages go to the output).
  void startRequest(FileType type, std::uint16_t number);
  bool startPush(FileType type, std::uint16_t number);  // false: the slot is empty

  // Called on the simulator's queue whenever a transfer ends, with the
  // bytes of the messages that came and went since the previous end (null:
  // nothing is called). Transfers that ended before the call are not
  // reported.
  using TransferEnded = std::function<void(const TransferRecord& record, std::uint64_t bytesIn, std::uint64_t bytesOut)>;
  void setTransferEnded(TransferEnded ended);

  // What happened (copies).
  std::vector<TransferRecord> transfers();
  std::vector<MessageRecord> messages();
  void clearRecords();
  void setRecordBytes(bool on);  // message records keep the bytes too
  bool busy();

 private:
  struct Core;
  void runSync(const std::function<void(ContentEngine&)>& task);
  std::shared_ptr<Core> core_;
};

}  // namespace sim::content
