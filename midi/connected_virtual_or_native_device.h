// A connection through ports of the MIDI platform layer: an input port whose
// packet lists go through the SysEx reassembler to the receive callbacks,
// and an output port that sends each message as one packet list.
//
// Threads: packet lists arrive on the backend's receive thread, the only
// thread that touches the reassembler. Sends come from any thread and are
// serialised by the connection. The ports and endpoints are set before the
// connection is published and never change; close() may run concurrently
// with both (the backend refuses sends on a disposed port).
//
// The input port's handler owns the receive side (Input: the reassembler
// and the connection's deliveries), not the connection: nothing is locked or
// counted per packet list, and the connection may go while a list is being
// handled (its last owner letting go inside a callback) without the
// handler touching it.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "midi/connected_device.h"
#include "midi/port.h"
#include "midi/sysex_reassembler.h"
#include "platform/midi/midi_platform.h"

namespace hollin {

class ConnectedVirtualOrNativeDevice : public ConnectedDevice {
 public:
  using ObjectRef = plat::midi::ObjectRef;

  ConnectedVirtualOrNativeDevice(std::string name, std::string id, std::string type,
                                 std::shared_ptr<plat::SerialQueue> receiptCallbackQueue,
                                 std::shared_ptr<plat::CallbackLock> semaphore,
                                 std::shared_ptr<plat::midi::Backend> backend, ObjectRef client,
                                 std::optional<std::vector<Port>> ports, ReceiptCallbackList callbacks);
  ~ConnectedVirtualOrNativeDevice() override;

  bool send(std::span<const std::uint8_t> bytes, std::optional<std::uint64_t> timestamp) override;
  void close() override;
  std::string description() const override;

  ObjectRef inputPort() const { return inputPort_; }
  ObjectRef outputPort() const { return outputPort_; }
  std::optional<ObjectRef> outEndpoint() const { return outEndpoint_; }
  std::optional<ObjectRef> inSource() const { return inSource_; }
  bool isClosed() const { return closed_.load(); }

 protected:
  // Creates both ports; the input port's handler holds the receive side.
  void createPorts();
  // Connects source to the input port; answers the status.
  plat::midi::Status connectSource(ObjectRef source);

  const std::shared_ptr<plat::midi::Backend> backend_;
  const ObjectRef client_;
  const std::optional<std::vector<Port>> ports_;
  ObjectRef inputPort_ = 0;
  ObjectRef outputPort_ = 0;
  std::optional<ObjectRef> outEndpoint_;
  std::optional<ObjectRef> inSource_;

 private:
  // What the input port's handler holds, used on the receive thread.
  class Input final : private SysExReassembler::Sink {
   public:
    explicit Input(std::shared_ptr<Deliveries> deliveries) : deliveries_(std::move(deliveries)) {}
    // Every packet of the list, all its bytes, through the reassembler;
    // nothing once stopped.
    void handle(plat::midi::PacketList list);
    void stop() { stopped_.store(true, std::memory_order_relaxed); }

   private:
    void message(std::span<std::uint8_t> bytes) override;
    void broken(std::span<const std::uint8_t> discarded, std::uint64_t timestamp) override;

    const std::shared_ptr<Deliveries> deliveries_;
    SysExReassembler reassembler_;
    std::atomic<bool> stopped_{false};
  };

  const std::shared_ptr<Input> input_;
  std::mutex sendMutex_;
  std::atomic<bool> closed_{false};
};

}  // namespace hollin
