#include "sim/serve/instrument_junction.h"

namespace sim::serve {

struct SharedInstrument::State {
  // callMutex is held while an output runs and while a tap's output is
  // replaced, so a link that has set its output to null is not called any
  // more. mutex guards the rest, and is never held around a call.
  std::mutex callMutex;
  std::mutex mutex;
  std::vector<sim::MidiInstrument::Output> outputs;
  int route = -1;  // the tap that delivered last
  Traffic traffic;
};

class SharedInstrument::Tap final : public sim::MidiInstrument {
 public:
  Tap(sim::MidiInstrument& instrument, std::shared_ptr<State> state, int index)
      : instrument_(instrument), state_(std::move(state)), index_(index) {}

  void setOutput(Output output) override {
    std::lock_guard calls(state_->callMutex);
    std::lock_guard lock(state_->mutex);
    state_->outputs[static_cast<std::size_t>(index_)] = std::move(output);
  }

  void deliver(std::vector<std::uint8_t> message) override {
    {
      std::lock_guard lock(state_->mutex);
      state_->route = index_;
      state_->traffic.in += message.size();
    }
    instrument_.deliver(std::move(message));
  }

 private:
  sim::MidiInstrument& instrument_;
  std::shared_ptr<State> state_;
  int index_;
};

SharedInstrument::SharedInstrument(sim::MidiInstrument& instrument)
    : instrument_(instrument), state_(std::make_shared<State>()) {
  std::weak_ptr<State> weak = state_;
  instrument_.setOutput([weak](const std::vector<std::uint8_t>& message) {
    auto state = weak.lock();
    if (!state) return;
    std::lock_guard calls(state->callMutex);
    sim::MidiInstrument::Output output;
    {
      std::lock_guard lock(state->mutex);
      if (state->route < 0 || !state->outputs[static_cast<std::size_t>(state->route)]) return;
      output = state->outputs[static_cast<std::size_t>(state->route)];
      state->traffic.out += message.size();
    }
    output(message);
  });
}

SharedInstrument::~SharedInstrument() { instrument_.setOutput(nullptr); }

sim::MidiInstrument& SharedInstrument::tap() {
  int index = 0;
  {
    std::lock_guard lock(state_->mutex);
    index = static_cast<int>(state_->outputs.size());
    state_->outputs.emplace_back();
  }
  taps_.push_back(std::make_unique<Tap>(instrument_, state_, index));
  return *taps_.back();
}

SharedInstrument::Traffic SharedInstrument::takeTraffic() {
  std::lock_guard lock(state_->mutex);
  Traffic traffic = state_->traffic;
  state_->traffic = {};
  return traffic;
}

MidiRoles::MidiRoles(sim::MidiInstrument& content, sim::MidiInstrument* firmware)
    : content_(content), firmware_(firmware) {}

void MidiRoles::setOutput(Output output) {
  if (firmware_) firmware_->setOutput(output);
  content_.setOutput(std::move(output));
}

void MidiRoles::deliver(std::vector<std::uint8_t> message) {
  if (firmware_ && isFirmwareMessage(message)) {
    firmware_->deliver(std::move(message));
  } else {
    content_.deliver(std::move(message));
  }
}

bool MidiRoles::isFirmwareMessage(std::span<const std::uint8_t> m) {
  if (m.size() < 2 || m[0] != 0xF0) return false;
  if (m[1] == 0x7E) return true;  // universal: the identity request
  if (m.size() < 7 || m[1] != 0x43 || m[3] != 0x7F || m[4] != 0x1C) return false;
  // Bulk messages (kind 0) carry a byte count before the address; the
  // others have the address right after the model.
  if (m[2] == 0x00) return m.size() >= 9 && m[7] == 0x0C && m[8] == 0x64;
  return m[5] == 0x0C && m[6] == 0x64;
}

}  // namespace sim::serve
