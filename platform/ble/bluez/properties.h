// Reading bluetoothd's D-Bus properties: the few of each interface that the
// BlueZ backend follows, out of an a{sv} as bluetoothd (or anything else on
// the bus) sends it. Outside input: a property of an unexpected type is
// skipped, never misread; a message that does not parse answers sd-bus's
// negative error.
#pragma once

#include <systemd/sd-bus.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace plat::ble::bluez {

// The properties of one interface that the backend follows.
struct Props {
  std::optional<bool> powered, connected, servicesResolved, notifying;
  std::optional<std::string> address, name, alias, uuid, device, service;
  std::optional<std::vector<std::string>> uuids, flags;  // UUIDs upper case
  std::optional<std::uint16_t> mtu;
  std::optional<std::vector<std::uint8_t>> value;
  bool advertised = false;  // RSSI, manufacturer or service data: the device was just seen
};

// Reads an a{sv} of properties at the message's read position into p.
int readProps(sd_bus_message* m, Props& p);

std::string upper(std::string s);
// "AA:BB:CC:DD:EE:FF" as a 48-bit number (what is not a hex digit counts 0).
std::uint64_t addressValue(const std::string& text);
bool contains(const std::vector<std::string>& list, const std::string& item);

}  // namespace plat::ble::bluez
