/*
 * Lists the BLE backends in order of preference and opens one through the shared selection
 * template, with the virtual backend as its fallback. systemBackend() does so once and gives later
 * callers the same backend.
 */
#include "platform/ble/backend_selection.h"

#include <cstdlib>
#include <mutex>

#include "platform/ble/bluez/ble_system.h"
#include "platform/ble/virtual/virtual_ble.h"

namespace plat::ble {
namespace {

std::shared_ptr<Backend> openVirtual() { return virt::VirtualBle::shared().backend(); }

// Real backends come first.
const BackendEntry kBackends[] = {
    {"bluez", true, &bluez::open},
    {"virtual", false, &openVirtual},
};

}  // namespace

std::span<const BackendEntry> backendList() { return kBackends; }

std::shared_ptr<Backend> openBackend(const char* requested) {
  return plat::openBackend<Backend>(kBackends, "BLE", "RAV_BLE_BACKEND", requested, &openVirtual);
}

std::shared_ptr<Backend> systemBackend() {
  static std::once_flag once;
  static std::shared_ptr<Backend>* backend = nullptr;  // lives for the process
  // Threads that come first together wait here for one opening; the variable is read just this
  // once.
  std::call_once(once, [] { backend = new std::shared_ptr<Backend>(openBackend(std::getenv("RAV_BLE_BACKEND"))); });
  return *backend;
}

}  // namespace plat::ble
