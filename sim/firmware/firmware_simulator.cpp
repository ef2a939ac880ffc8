/*
 * Runs a FirmwareEngine on one serial queue and plays its reboots as absences. Input is queued and
 * the caller goes on at once, while settings and queries go through Core::run, which waits for the
 * queue, so all of them take effect in the order they were handed in. A reboot sets away and calls
 * goAway; a timer on the same queue later wakes the engine and calls comeBack. In between,
 * messages in both directions are dropped.
 */
#include "sim/firmware/firmware_simulator.h"

#include <stdexcept>

#include "platform/runtime/serial_queue.h"

namespace sim::firmware {

// Once the simulator is built, this state is touched only by tasks on the queue, so it needs no
// lock. Timers hold it by weak_ptr and do nothing if it has gone.
struct FirmwareSimulator::Core : std::enable_shared_from_this<FirmwareSimulator::Core> {
  std::shared_ptr<plat::SerialQueue> queue = plat::SerialQueue::create("sim.firmware.instrument");
  // Owned by the queue.
  std::unique_ptr<FirmwareEngine> engine;
  Output output;
  std::function<void()> goAway;
  std::function<void()> comeBack;
  // How long each kind of reboot keeps the instrument away, by the mode it
  // reboots into.
  plat::Clock::duration rebootDelay[3] = {kDefaultRebootDelay, kDefaultRebootDelay, kDefaultRebootDelay};
  bool away = false;
  std::uint64_t reboots = 0;

  void reboot(Mode into) {
    // A second reboot while away restarts the delay.
    const std::uint64_t reboot = ++reboots;
    if (!away) {
      away = true;
      if (goAway) goAway();
    }
    std::weak_ptr<Core> weak = weak_from_this();
    // The number tells a timer whether it is still the latest. With a delay of 3 seconds, a second
    // reboot 2 seconds into the first makes the first timer return idle at 3 seconds, and the
    // instrument comes back at 5.
    queue->after(rebootDelay[static_cast<int>(into) % 3], [weak, reboot] {
      auto core = weak.lock();
      if (!core || reboot != core->reboots || !core->away) return;
      // Cleared before the engine is told, because the output action drops messages while away is
      // set. comeBack runs before the first ready message, so the transport has had its turn by
      // then.
      core->away = false;
      core->engine->backFromReboot();
      if (core->comeBack) core->comeBack();
      core->sayReadyWhileDue(reboot, 0);
    });
  }

  // The updater back after its reboot says it is ready, and again every
  // half second (the host may still be connecting to the new device) until
  // asked for its identity, for 30 seconds at most.
  void sayReadyWhileDue(std::uint64_t reboot, int times) {
    // A newer reboot ends the older chain of repeats. Counting from 0, the 60th message goes out
    // 29.5 seconds after the first.
    if (reboot != reboots || away || !engine->updaterReadyDue() || times >= 60) return;
    engine->sayUpdaterReady();
    std::weak_ptr<Core> weak = weak_from_this();
    queue->after(std::chrono::milliseconds(500), [weak, reboot, times] {
      if (auto core = weak.lock()) core->sayReadyWhileDue(reboot, times + 1);
    });
  }

  // Tasks may capture the caller's locals by reference, since this returns only after the task has
  // run. Throwing keeps a query from returning a value that was never filled in.
  void run(const std::function<void()>& task) {
    if (!queue->sync(task)) throw std::logic_error("FirmwareSimulator: called from its own queue or after shutdown");
  }
};

FirmwareSimulator::FirmwareSimulator(Transport transport, std::string firmwarePath)
    : core_(std::make_shared<Core>()) {
  Core* core = core_.get();
  // The engine's actions hold a plain pointer to the Core that owns the engine; a shared_ptr would
  // form a cycle and neither would be freed.
  core->engine = std::make_unique<FirmwareEngine>(
      transport, std::move(firmwarePath), identityFromEnvironment(),
      FirmwareEngine::Actions{[core](const Bytes& message) {
                                if (core->output && !core->away) core->output(message);
                              },
                              [core](Mode into) { core->reboot(into); }});
}

// Queued tasks hold a plain Core pointer, so the queue is shut down before core_ lets go of it.
FirmwareSimulator::~FirmwareSimulator() { core_->queue->shutdown(); }

void FirmwareSimulator::setPresence(std::function<void()> goAway, std::function<void()> comeBack) {
  Core* core = core_.get();
  core->run([&] {
    core->goAway = std::move(goAway);
    core->comeBack = std::move(comeBack);
  });
}

void FirmwareSimulator::setRebootDelay(plat::Clock::duration delay) {
  Core* core = core_.get();
  core->run([&] {
    for (auto& d : core->rebootDelay) d = delay;
  });
}

void FirmwareSimulator::setRebootDelay(Mode into, plat::Clock::duration delay) {
  Core* core = core_.get();
  core->run([&] { core->rebootDelay[static_cast<int>(into) % 3] = delay; });
}

void FirmwareSimulator::setOutput(Output output) {
  Core* core = core_.get();
  core->run([&] { core->output = std::move(output); });
}

void FirmwareSimulator::deliver(std::vector<std::uint8_t> message) {
  Core* core = core_.get();
  core->queue->async([core, m = std::move(message)] {
    // Tested when the task runs, not when the message is handed in: a message queued right behind
    // one that starts a reboot is lost.
    if (!core->away) core->engine->receiveMessage(m);
  });
}

void FirmwareSimulator::deliverStream(std::vector<std::uint8_t> bytes) {
  Core* core = core_.get();
  // The arrival time is taken on the calling thread, so time spent waiting in the queue does not
  // shift it.
  core->queue->async([core, b = std::move(bytes), arrived = plat::clock().now()] {
    if (!core->away) core->engine->receiveStream(b, arrived);
  });
}

void FirmwareSimulator::connectionOpened() {
  Core* core = core_.get();
  core->queue->async([core] { core->engine->connectionOpened(); });
}

// An empty task is enough on a serial queue. Reboot and ready timers that are not yet due are not
// waited for.
void FirmwareSimulator::drain() { core_->queue->sync([] {}); }

void FirmwareSimulator::faults(const std::function<void(FirmwareFaults&)>& change) {
  Core* core = core_.get();
  core->run([&] { change(core->engine->faults()); });
}

void FirmwareSimulator::checkHeaderPause(bool check) {
  Core* core = core_.get();
  core->run([&] { core->engine->checkHeaderPause(check); });
}

void FirmwareSimulator::setMode(Mode mode) {
  Core* core = core_.get();
  core->run([&] { core->engine->setMode(mode); });
}

Mode FirmwareSimulator::mode() {
  Core* core = core_.get();
  Mode mode = Mode::Normal;
  core->run([&] { mode = core->engine->mode(); });
  return mode;
}

std::vector<StoredBlock> FirmwareSimulator::stored() {
  Core* core = core_.get();
  std::vector<StoredBlock> stored;
  core->run([&] { stored = core->engine->stored(); });
  return stored;
}

FirmwareEngine::Counts FirmwareSimulator::counts() {
  Core* core = core_.get();
  FirmwareEngine::Counts counts;
  core->run([&] { counts = core->engine->counts(); });
  return counts;
}

bool FirmwareSimulator::away() {
  Core* core = core_.get();
  bool away = false;
  core->run([&] { away = core->away; });
  return away;
}

void FirmwareSimulator::clearRecords() {
  Core* core = core_.get();
  core->run([&] { core->engine->clearRecords(); });
}

std::string FirmwareSimulator::report() {
  std::string text;
  // stored() returns a copy made on the queue, so the text is put together without holding the
  // queue up.
  for (const StoredBlock& block : stored()) {
    text += block.name + ": " + std::to_string(block.received) + " of " + std::to_string(block.dataLength) + " bytes";
    text += block.intact() ? ", all as in the file" : ", " + std::to_string(block.mismatches) + " bytes differ from the file";
    text += block.confirmed ? ", confirmed" : ", not confirmed";
    for (const std::string& problem : block.problems) text += "; " + problem;
    text += "\n";
  }
  if (text.empty()) text = "nothing stored\n";
  return text;
}

}  // namespace sim::firmware
