// One open connection to a device: the base of the MIDI-system connections
// (ConnectedVirtualOrNativeDevice, ConnectedNativeDevice) and of the BLE MIDI
// connection. It delivers received messages to the receive callbacks under
// the internal/external rule and reports to the connection-update callbacks.
//
// Its callback lists are copies of the manager's, replaced under the
// callback lock, and read under it during every delivery; they live in its
// Deliveries, which a backend's handler may hold without the connection. A
// connection is shared: a send in progress keeps it alive after it has left
// the registry.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "midi/callback_lists.h"
#include "platform/runtime/callback_lock.h"
#include "platform/runtime/serial_queue.h"

namespace hollin {

class ConnectedDevice : public std::enable_shared_from_this<ConnectedDevice> {
 public:
  // What every delivery to the host reads: the copies of the callback lists
  // (replaced and read under the callback lock) and whether the deliveries
  // have ended. Shared, so that what delivers on the connection's behalf on
  // a backend's thread (an input port's handler) holds it, and never the
  // connection itself.
  class Deliveries {
   public:
    Deliveries(std::shared_ptr<plat::SerialQueue> receiptCallbackQueue, std::shared_ptr<plat::CallbackLock> semaphore)
        : receiptCallbackQueue_(std::move(receiptCallbackQueue)), semaphore_(std::move(semaphore)) {}

    // See ConnectedDevice::toReceiveCallbacks and the others below.
    void toReceiveCallbacks(std::uint64_t timeStamp, std::uint64_t size, std::uint8_t* message);
    void toConnectionUpdateCallbacks(bool connected, const std::string& deviceName, const std::string& deviceId,
                                     const std::string& deviceType);
    void end();
    void setReceiveCallbacks(ReceiptCallbackList list) { receiveCallbacks_ = std::move(list); }
    void setConnectionUpdateCallbacks(ConnectionUpdateCallbackList list) {
      connectionUpdateCallbacks_ = std::move(list);
    }

   private:
    const std::shared_ptr<plat::SerialQueue> receiptCallbackQueue_;
    const std::shared_ptr<plat::CallbackLock> semaphore_;
    std::optional<ReceiptCallbackList> receiveCallbacks_;
    std::optional<ConnectionUpdateCallbackList> connectionUpdateCallbacks_;
    // Shared with the copies queued for the receipt queue, which may run
    // after the deliveries are gone.
    const std::shared_ptr<std::atomic<bool>> ended_ = std::make_shared<std::atomic<bool>>(false);
  };

  ConnectedDevice(std::string name, std::string id, std::string type,
                  std::shared_ptr<plat::SerialQueue> receiptCallbackQueue,
                  std::shared_ptr<plat::CallbackLock> semaphore);
  virtual ~ConnectedDevice();

  ConnectedDevice(const ConnectedDevice&) = delete;
  ConnectedDevice& operator=(const ConnectedDevice&) = delete;

  const std::string& name() const { return name_; }
  const std::string& id() const { return id_; }
  const std::string& deviceType() const { return deviceType_; }

  // Delivers one message: internal callbacks at once on this thread with the
  // message in place, external ones (unless an internal one is registered)
  // later on the receipt queue with a copy. Takes the callback lock.
  void toReceiveCallbacks(std::uint64_t timeStamp, std::uint64_t size, std::uint8_t* message) {
    deliveries_->toReceiveCallbacks(timeStamp, size, message);
  }

  // Calls every connection-update callback with copies of the strings.
  // Takes the callback lock (or runs inside the delivery that holds it).
  void toConnectionUpdateCallbacks(bool connected, const std::string& deviceName, const std::string& deviceId,
                                   const std::string& deviceType) {
    deliveries_->toConnectionUpdateCallbacks(connected, deviceName, deviceId, deviceType);
  }

  virtual void openPorts() {}
  // Sends one message; true when the transport took it.
  virtual bool send(std::span<const std::uint8_t> bytes, std::optional<std::uint64_t> timestamp);
  virtual void close() {}

  // Ends the deliveries to the host once the connection is closed: when it
  // returns no receive or connection-update callback of this connection is
  // running or will begin. Waits for a delivery in progress on another
  // thread (the receive thread holding the callback lock, an external
  // callback on the receipt queue); messages still queued for the receipt
  // queue are dropped. Called from inside a callback it cannot wait for that
  // callback, and only stops the deliveries that follow.
  void endDeliveries() { deliveries_->end(); }

  // "ClassName(name: …, id: …, type: …)", for log lines.
  virtual std::string description() const;

  // Replace the copies of the manager's lists; the caller holds the lock.
  void setReceiveCallbacks(ReceiptCallbackList list) { deliveries_->setReceiveCallbacks(std::move(list)); }
  void setConnectionUpdateCallbacks(ConnectionUpdateCallbackList list) {
    deliveries_->setConnectionUpdateCallbacks(std::move(list));
  }

 protected:
  const std::string name_;
  const std::string id_;
  const std::string deviceType_;
  const std::shared_ptr<Deliveries> deliveries_;
};

// Runs fn with the callback lock held: takes it, or, when this thread holds
// it already (a connect made from inside a callback), runs fn within that
// delivery. Answers false when the lock could not be taken.
template <class Fn>
bool withCallbackLock(plat::CallbackLock& lock, const char* what, Fn&& fn) {
  if (lock.heldByCurrentThread()) {
    fn();
    return true;
  }
  plat::CallbackLock::Guard guard(lock, what);
  if (!guard) return false;
  fn();
  return true;
}

}  // namespace hollin
