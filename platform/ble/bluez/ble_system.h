// The BlueZ backend of the BLE platform layer: a central on bluetoothd over
// D-Bus (sd-bus), on the system bus. Files: this one (the backend),
// central.h/.cpp (the central), peripheral.cpp, plugin_path.cpp (through
// bluetoothd's MIDI plugin), properties.h/.cpp (reading D-Bus properties).
//
//  - The adapter is the first org.bluez Adapter1 (or the one named by
//    RAV_BLE_ADAPTER, such as "hci0"); its Powered property is the central's
//    state. Devices, services and characteristics come from the object
//    manager and its InterfacesAdded/Removed signals; property changes from
//    PropertiesChanged.
//  - A scan sets a discovery filter (the service UUIDs, LE) and starts
//    discovery; a device that advertises a wanted service is reported once
//    per scan, when it is seen.
//  - Connect is Device1.Connect (discovery stopped first); services and
//    characteristics are reported once ServicesResolved is true; StartNotify
//    turns notifications on; a change of the characteristic's Value is a
//    notification; writes without response are WriteValue with the type
//    "command", a few in flight at a time (readiness is reported when one
//    completes); the write length is the characteristic's MTU less 3.
//  - Debian's bluetoothd loads its own MIDI plugin, which claims the BLE
//    MIDI service of a connected device, hides it from D-Bus and offers the
//    device as an ALSA sequencer client named as the device. Such a device
//    resolves without the service; the peripheral then says that its stack
//    carries the MIDI, and opening that path subscribes a port of our own
//    sequencer client ("Hollin BLE", through the ALSA sequencer backend) to
//    the plugin's port and writes whole messages to it. The client's going
//    ends the connection too. A line says which way each device's MIDI goes.
//
// Threads: each central has its own bus connection served by one worker
// thread (waiting in poll() on the bus and an eventfd that wakes and stops
// it); every sd-bus call runs there. Reports go to the central's queue.
// Queries read a cache guarded by a mutex. The sequencer's reading and
// announcement threads only post to the central's queue; the plugin links
// are guarded by a mutex of their own, never held during a sequencer call
// that reads or a report.
#pragma once

#include <memory>

#include "platform/ble/ble_platform.h"

namespace plat::ble::bluez {

// The backend when the system bus opens, else null. bluetoothd need not be
// on the bus: a central is unsupported (with a line) until org.bluez has an
// owner, and follows the name's owner from then on. When bluetoothd leaves
// the bus, every link and connect under way is reported lost and the state
// is unsupported again; when it comes back the central sets itself up anew.
std::shared_ptr<Backend> open();

}  // namespace plat::ble::bluez
