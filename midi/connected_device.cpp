#include "midi/connected_device.h"

#include <vector>

namespace hollin {

ConnectedDevice::ConnectedDevice(std::string name, std::string id, std::string type,
                                 std::shared_ptr<plat::SerialQueue> receiptCallbackQueue,
                                 std::shared_ptr<plat::CallbackLock> semaphore)
    : name_(std::move(name)),
      id_(std::move(id)),
      deviceType_(std::move(type)),
      deliveries_(std::make_shared<Deliveries>(std::move(receiptCallbackQueue), std::move(semaphore))) {}

ConnectedDevice::~ConnectedDevice() = default;

void ConnectedDevice::Deliveries::toReceiveCallbacks(std::uint64_t timeStamp, std::uint64_t size,
                                                     std::uint8_t* message) {
  withCallbackLock(*semaphore_, "receive delivery", [&] {
    if (!receiveCallbacks_ || !message || ended_->load()) return;
    bool hasInternal = false;
    for (const ReceiptCallbackData& entry : *receiveCallbacks_) hasInternal |= !entry.external;
    for (const ReceiptCallbackData& entry : *receiveCallbacks_) {
      if (!entry.callback) continue;
      if (!entry.external) {
        entry.callback(timeStamp, size, message);
      } else if (!hasInternal) {
        receiptCallbackQueue_->async([callback = entry.callback, timeStamp, ended = ended_,
                                      copy = std::vector<std::uint8_t>(message, message + size)]() mutable {
          if (!ended->load()) callback(timeStamp, copy.size(), copy.data());
        });
      }
    }
  });
}

void ConnectedDevice::Deliveries::toConnectionUpdateCallbacks(bool connected, const std::string& deviceName,
                                                              const std::string& deviceId,
                                                              const std::string& deviceType) {
  withCallbackLock(*semaphore_, "connection-update delivery", [&] {
    if (!connectionUpdateCallbacks_ || ended_->load()) return;
    for (HollinConnectionUpdateCallback callback : *connectionUpdateCallbacks_) {
      const std::string name = deviceName, id = deviceId, type = deviceType;
      if (callback) callback(connected, name.c_str(), id.c_str(), type.c_str());
    }
  });
}

void ConnectedDevice::Deliveries::end() {
  ended_->store(true);
  // From inside a delivery (the lock held on this thread) neither wait can
  // end: the delivery that runs now is this thread's own, and an external
  // callback might be waiting for the lock this thread holds.
  if (semaphore_->heldByCurrentThread()) return;
  {
    // Every delivery runs with the lock held and reads the flag under it:
    // once the lock has been had, none is in progress and none will begin.
    plat::CallbackLock::Guard waitForDelivery(*semaphore_, "end of deliveries");
  }
  // External copies queued earlier find the flag set; the one running now
  // is waited for.
  if (!receiptCallbackQueue_->isCurrent()) (void)receiptCallbackQueue_->sync([] {});
}

bool ConnectedDevice::send(std::span<const std::uint8_t>, std::optional<std::uint64_t>) { return false; }

std::string ConnectedDevice::description() const {
  return "ConnectedDevice(name: " + name_ + ", id: " + id_ + ", type: " + deviceType_ + ")";
}

}  // namespace hollin
