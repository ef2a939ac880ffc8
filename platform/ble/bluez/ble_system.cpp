#include "platform/ble/bluez/ble_system.h"

#include "platform/ble/bluez/central.h"

namespace plat::ble::bluez {
namespace {

class BluezBackend final : public Backend {
 public:
  const char* name() const override { return "bluez"; }
  std::shared_ptr<Central> createCentral(std::weak_ptr<CentralDelegate> delegate,
                                         std::shared_ptr<SerialQueue> queue) override {
    auto central = std::make_shared<BluezCentral>(std::move(delegate), std::move(queue));
    // Without a bus loop there is no central, and the caller must be ready for null.
    if (!central->start()) return nullptr;
    return central;
  }
};

}  // namespace

std::shared_ptr<Backend> open() {
  // bluetoothd need not be running yet: a central follows its bus name and
  // sets itself up when it comes.
  sdbus::Bus bus;
  if (sd_bus_open_system(&bus.bus) < 0) return nullptr;
  return std::make_shared<BluezBackend>();
}

}  // namespace plat::ble::bluez
