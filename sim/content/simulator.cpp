/*
 * Keeps the slot store and the protocol engine on one serial queue, so neither needs a lock. Host
 * messages are queued without waiting, while the other calls run a task on the queue and wait for
 * it. Whatever the engine answers goes through one send step, which counts the bytes, calls the
 * output and then reports transfers that have ended.
 */
#include "sim/content/simulator.h"

#include <stdexcept>

#include "platform/runtime/serial_queue.h"

namespace sim::content {

struct ContentSimulator::Core {
  std::shared_ptr<plat::SerialQueue> queue = plat::SerialQueue::create("sim.content.instrument");
  // Owned by the queue: touched only by its tasks.
  SlotStore store;
  // Declared after store because members are initialised in that order and the engine is built
  // from it.
  ContentEngine engine{store};
  Output output;
  TransferEnded ended;
  std::size_t endedSeen = 0;  // transfer records already reported
  std::uint64_t bytesIn = 0, bytesOut = 0;

  // Bytes are counted even when no output is set. Reporting comes last, so a transfer's closing
  // messages are already out and counted when its end is reported.
  void send(ContentEngine::Messages messages) {
    for (const Bytes& m : messages) bytesOut += m.size();
    if (output)
      for (const Bytes& m : messages) output(m);
    report();
  }

  // Reports the records from endedSeen on. With endedSeen 2 and four records, records 2 and 3 are
  // reported; record 2 gets the byte counts and record 3 gets zeros, as the counters restart after
  // each record.
  void report() {
    const auto& records = engine.transfers();
    if (records.size() <= endedSeen) return;
    for (std::size_t i = endedSeen; i < records.size(); ++i) {
      if (ended) ended(records[i], bytesIn, bytesOut);
      bytesIn = bytesOut = 0;
    }
    endedSeen = records.size();
  }
};

ContentSimulator::ContentSimulator() : core_(std::make_shared<Core>()) {}

// Queued deliveries hold a bare Core pointer, so the queue is shut down before core_ is released.
ContentSimulator::~ContentSimulator() { core_->queue->shutdown(); }

void ContentSimulator::runSync(const std::function<void(ContentEngine&)>& task) {
  Core* core = core_.get();
  if (!core->queue->sync([&] { task(core->engine); }))
    throw std::logic_error("ContentSimulator: called from its own queue or after shutdown");
}

void ContentSimulator::setOutput(Output output) {
  Core* core = core_.get();
  core->queue->sync([&] { core->output = std::move(output); });
}

void ContentSimulator::deliver(Bytes message) {
  Core* core = core_.get();
  core->queue->async([core, m = std::move(message)] {
    // Counted before the engine runs, so a message that ends a transfer belongs to that transfer's
    // bytes.
    core->bytesIn += m.size();
    core->send(core->engine.onMessage(m));
  });
}

void ContentSimulator::setTransferEnded(TransferEnded ended) {
  Core* core = core_.get();
  core->queue->sync([&] {
    core->ended = std::move(ended);
    core->endedSeen = core->engine.transfers().size();
  });
}

void ContentSimulator::drain() {
  // The queue is serial, so this empty task runs only after everything queued earlier.
  core_->queue->sync([] {});
}

void ContentSimulator::putSlot(Bundle bundle) {
  Core* core = core_.get();
  core->queue->sync([&] { core->store.put(std::move(bundle)); });
}

std::optional<Bundle> ContentSimulator::slot(FileType type, std::uint16_t number) {
  Core* core = core_.get();
  std::optional<Bundle> out;
  core->queue->sync([&] {
    // Copied while still on the queue, since a later task may replace or clear the slot.
    if (const Bundle* b = core->store.find({type, number})) out = *b;
  });
  return out;
}

void ContentSimulator::clearSlots() {
  Core* core = core_.get();
  core->queue->sync([&] { core->store.clear(); });
}

bool ContentSimulator::mirrorTo(const std::string& dir, std::string* error) {
  Core* core = core_.get();
  bool ok = false;
  core->queue->sync([&] { ok = core->store.mirrorTo(dir, error); });
  return ok;
}

void ContentSimulator::faults(const std::function<void(FaultPlan&)>& change) {
  runSync([&](ContentEngine& e) { change(e.faults()); });
}

void ContentSimulator::setStoredNumberOverride(std::optional<std::uint16_t> number) {
  runSync([&](ContentEngine& e) { e.setStoredNumberOverride(number); });
}

void ContentSimulator::startRequest(FileType type, std::uint16_t number) {
  Core* core = core_.get();
  core->queue->sync([&] { core->send(core->engine.startRequest(type, number)); });
}

bool ContentSimulator::startPush(FileType type, std::uint16_t number) {
  Core* core = core_.get();
  bool started = false;
  core->queue->sync([&] {
    auto messages = core->engine.startPush(type, number);
    // Must be read before the messages are moved away.
    started = !messages.empty();
    core->send(std::move(messages));
  });
  return started;
}

std::vector<TransferRecord> ContentSimulator::transfers() {
  return withEngine([](ContentEngine& e) { return e.transfers(); });
}

std::vector<MessageRecord> ContentSimulator::messages() {
  return withEngine([](ContentEngine& e) {
    return std::vector<MessageRecord>(e.messages().begin(), e.messages().end());
  });
}

void ContentSimulator::clearRecords() {
  Core* core = core_.get();
  runSync([core](ContentEngine& e) {
    e.clearRecords();
    // Goes back to zero with the records; a leftover 5 would keep the next five transfers from
    // being reported.
    core->endedSeen = 0;
  });
}

void ContentSimulator::setRecordBytes(bool on) {
  runSync([on](ContentEngine& e) { e.setRecordBytes(on); });
}

bool ContentSimulator::busy() {
  return withEngine([](ContentEngine& e) { return e.busy(); });
}

}  // namespace sim::content
