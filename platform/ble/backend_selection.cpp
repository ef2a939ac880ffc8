/*
 * Chooses the BLE backend of the process from a table of real and virtual ones, with a stand-by
 * that reports Bluetooth as unsupported. systemBackend() reads the environment and passes the
 * value to openBackend(), which searches the table and is given openNoStack() for the case that
 * nothing opens. A backend with a stack is kept for the process; the stand-by is handed out but
 * not kept.
 */
#include "platform/ble/backend_selection.h"

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/ble/bluez/ble_system.h"
#include "platform/ble/virtual/virtual_ble.h"
#include "platform/runtime/log.h"
#include "platform/runtime/serial_queue.h"

namespace plat::ble {
namespace {

std::shared_ptr<Backend> openVirtual() { return virt::VirtualBle::shared().backend(); }

// No Bluetooth stack answers: a central that is unsupported and allowed
// nothing, and never finds a peripheral. The virtual system is used only
// when it is asked for.
class NoStackCentral final : public Central, public std::enable_shared_from_this<NoStackCentral> {
 public:
  CentralState state() const override { return CentralState::Unsupported; }
  Authorization authorization() const override { return Authorization::NotDetermined; }
  void scanForPeripherals(const std::vector<std::string>&) override {}
  void stopScan() override {}
  bool isScanning() const override { return false; }
  // No failure is reported either; callers of connect() have to bound their wait themselves.
  void connect(const std::shared_ptr<Peripheral>&) override {}
  void cancelPeripheralConnection(const std::shared_ptr<Peripheral>&) override {}
  std::string description() const override { return "<NoBluetoothStack: unsupported>"; }
};

class NoStackBackend final : public Backend {
 public:
  const char* name() const override { return kNoStackBackendName; }
  std::shared_ptr<Central> createCentral(std::weak_ptr<CentralDelegate> delegate,
                                         std::shared_ptr<SerialQueue> queue) override {
    auto central = std::make_shared<NoStackCentral>();
    std::weak_ptr<NoStackCentral> weak = central;
    // The first state goes through the queue like any other report. The weak pointers keep a
    // waiting report from holding the central or its delegate alive; if either is gone, it is
    // dropped.
    queue->async([weak, delegate] {
      auto c = weak.lock();
      auto d = delegate.lock();
      if (c && d) d->centralManagerDidUpdateState(*c);
    });
    return central;
  }
};

std::shared_ptr<Backend> openNoStack() {
  plat::log::out(
      "no Bluetooth stack answers (the system bus cannot be opened): Bluetooth is unsupported "
      "(RAV_BLE_BACKEND=virtual uses the in-process virtual BLE system)");
  return std::make_shared<NoStackBackend>();
}

// Real backends come first.
const BackendEntry kBackends[] = {
    {"bluez", true, &bluez::open},
    {"virtual", false, &openVirtual},
};

}  // namespace

std::span<const BackendEntry> backendList() { return kBackends; }

std::shared_ptr<Backend> openBackend(const char* requested) {
  return plat::openBackend<Backend>(kBackends, "BLE", "RAV_BLE_BACKEND", requested, &openNoStack);
}

std::shared_ptr<Backend> systemBackend() {
  static std::mutex mutex;
  // The pointer is never deleted, so no destructor takes the backend down at process exit while
  // other threads may still use it.
  static std::shared_ptr<Backend>* chosen = new std::shared_ptr<Backend>();  // lives for the process
  // Held while opening too, so that two first callers cannot open two backends.
  std::lock_guard lock(mutex);
  if (*chosen) return *chosen;
  std::shared_ptr<Backend> backend = openBackend(std::getenv("RAV_BLE_BACKEND"));
  // While no stack answers, the next manager looks again.
  if (std::strcmp(backend->name(), kNoStackBackendName) != 0) *chosen = backend;
  return backend;
}

}  // namespace plat::ble
