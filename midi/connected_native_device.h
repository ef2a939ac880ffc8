// A connection bound to one entity of a device, named by the device id
// "<device reference>:<entity index>" of the device list.
#pragma once

#include "midi/connected_virtual_or_native_device.h"

namespace hollin {

class ConnectedNativeDevice final : public ConnectedVirtualOrNativeDevice {
 public:
  // Builds the connection, creates its ports and opens them (the ports need
  // the connection to be shared already, hence a factory).
  static std::shared_ptr<ConnectedNativeDevice> create(
      std::string name, std::string id, std::string type, std::shared_ptr<plat::SerialQueue> receiptCallbackQueue,
      std::shared_ptr<plat::CallbackLock> semaphore, std::shared_ptr<plat::midi::Backend> backend, ObjectRef client,
      std::optional<std::vector<Port>> ports, ReceiptCallbackList callbacks,
      ConnectionUpdateCallbackList connectionCallbacks);

  ConnectedNativeDevice(std::string name, std::string id, std::string type,
                        std::shared_ptr<plat::SerialQueue> receiptCallbackQueue,
                        std::shared_ptr<plat::CallbackLock> semaphore, std::shared_ptr<plat::midi::Backend> backend,
                        ObjectRef client, std::optional<std::vector<Port>> ports, ReceiptCallbackList callbacks,
                        ConnectionUpdateCallbackList connectionCallbacks);

  void openPorts() override;
  void close() override;
  std::string description() const override;

  std::optional<ObjectRef> entity() const { return entity_; }

 private:
  std::optional<ObjectRef> entity_;
};

}  // namespace hollin
