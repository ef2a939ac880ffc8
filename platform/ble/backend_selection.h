// Which BLE backend the process uses, chosen once at run time.
//
// RAV_BLE_BACKEND names the backend ("bluez" or "virtual"). Unset, the
// first real backend that can be opened is used (BlueZ, when it is on the
// system bus), else the virtual one. A name that is unknown or cannot be
// opened writes a line and falls back to that default.
#pragma once

#include <memory>
#include <span>

#include "platform/ble/ble_platform.h"
#include "platform/runtime/backend_list.h"

namespace plat::ble {

using BackendEntry = plat::BackendEntry<Backend>;

// Every backend built into the library, real ones first.
std::span<const BackendEntry> backendList();

// The backend for a RAV_BLE_BACKEND value (null or empty for the default).
// Never null: the virtual backend always opens.
std::shared_ptr<Backend> openBackend(const char* requested);

// The process-wide backend, opened on first use from RAV_BLE_BACKEND.
std::shared_ptr<Backend> systemBackend();

}  // namespace plat::ble
