// Which BLE backend the process uses, chosen at run time.
//
// RAV_BLE_BACKEND names the backend ("bluez" or "virtual"). Unset, the
// first real backend that can be opened is used (BlueZ, when the system bus
// opens: it follows bluetoothd's bus name, so a bluetoothd that starts
// later is found); when none opens, a backend of no stack ("none"), whose
// centrals are unsupported and allowed nothing, with a line saying why. The
// virtual system is used only when asked for. A name that is unknown or
// cannot be opened writes a line and falls back to that default.
#pragma once

#include <memory>
#include <span>

#include "platform/ble/ble_platform.h"
#include "platform/runtime/backend_list.h"

namespace plat::ble {

using BackendEntry = plat::BackendEntry<Backend>;

// Every backend built into the library, real ones first.
std::span<const BackendEntry> backendList();

// The name of the backend used when no Bluetooth stack answers.
inline constexpr const char* kNoStackBackendName = "none";

// The backend for a RAV_BLE_BACKEND value (null or empty for the default).
// Never null.
std::shared_ptr<Backend> openBackend(const char* requested);

// The process-wide backend, opened on first use from RAV_BLE_BACKEND; while
// it is the one of no stack, every call looks again.
std::shared_ptr<Backend> systemBackend();

}  // namespace plat::ble
