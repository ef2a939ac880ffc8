/*
 * Turns the a{sv} dictionaries of bluetoothd's D-Bus messages into Props, and holds a few small
 * string and address helpers. readProps walks the dictionary entry by entry and picks a reader by
 * both the key and the type found inside the variant. An entry that matches no known pair is
 * skipped whole, so the read position stays right for the next one. An sd-bus error ends the walk
 * and is returned as it is.
 */
#include "platform/ble/bluez/properties.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <string>

namespace plat::ble::bluez {

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// "AA:BB:CC:DD:EE:FF" as a 48-bit number.
std::uint64_t addressValue(const std::string& text) {
  std::uint64_t value = 0;
  for (char c : text) {
    if (c == ':') continue;
    const int u = std::toupper(static_cast<unsigned char>(c));
    const int digit = std::isdigit(u) ? u - '0' : u >= 'A' && u <= 'F' ? u - 'A' + 10 : 0;
    // Each hex digit pushes the value up four bits, so twelve digits fill 48: "5A:00:00:00:00:01"
    // gives 0x5A0000000001. A stray character still takes up a digit's place, so "1G" gives 0x10.
    value = (value << 4) | static_cast<std::uint64_t>(digit);
  }
  return value;
}

bool contains(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}


namespace {

// sd-bus hands over an allocated array of allocated strings, so each string and then the array is
// freed here. Flags pass through this as well as UUIDs, so they too come out in upper case.
int readStrings(sd_bus_message* m, std::vector<std::string>& out) {
  char** strv = nullptr;
  int r = sd_bus_message_read_strv(m, &strv);
  if (r < 0) return r;
  for (char** p = strv; p && *p; ++p) {
    out.emplace_back(upper(*p));
    std::free(*p);
  }
  std::free(strv);
  return 0;
}

}  // namespace

// Fields the message does not mention keep what p already held. After an error p may hold the
// entries read before it.
int readProps(sd_bus_message* m, Props& p) {
  int r = sd_bus_message_enter_container(m, 'a', "{sv}");
  if (r < 0) return r;
  // A positive result means another entry was entered, zero the end of the array, and a negative
  // one an error, which is told apart after the loop.
  while ((r = sd_bus_message_enter_container(m, 'e', "sv")) > 0) {
    const char* key = nullptr;
    if ((r = sd_bus_message_read(m, "s", &key)) < 0) return r;
    const std::string k = key;
    char type = 0;
    const char* contents = nullptr;
    // Peeking leaves the read position where it is, so the variant can still be entered or skipped
    // once its type is known.
    if ((r = sd_bus_message_peek_type(m, &type, &contents)) < 0) return r;
    const std::string c = contents ? contents : "";
    auto enter = [&] { return sd_bus_message_enter_container(m, 'v', contents); };
    // The readers leave their result in the shared r, checked once below, and set the output only
    // after the value itself was read.
    auto readBool = [&](std::optional<bool>& out) {
      int v = 0;
      if ((r = enter()) < 0 || (r = sd_bus_message_read(m, "b", &v)) < 0) return;
      out = v != 0;
      r = sd_bus_message_exit_container(m);
    };
    auto readText = [&](std::optional<std::string>& out, const char* t) {
      const char* v = nullptr;
      if ((r = enter()) < 0 || (r = sd_bus_message_read(m, t, &v)) < 0) return;
      out = v ? v : "";
      r = sd_bus_message_exit_container(m);
    };
    auto readList = [&](std::optional<std::vector<std::string>>& out) {
      std::vector<std::string> list;
      if ((r = enter()) < 0 || (r = readStrings(m, list)) < 0) return;
      out = std::move(list);
      r = sd_bus_message_exit_container(m);
    };
    if ((k == "Powered" || k == "Connected" || k == "ServicesResolved" || k == "Notifying") && c == "b") {
      readBool(k == "Powered" ? p.powered : k == "Connected" ? p.connected
                                        : k == "ServicesResolved" ? p.servicesResolved : p.notifying);
    } else if ((k == "Address" || k == "Name" || k == "Alias" || k == "UUID") && c == "s") {
      readText(k == "Address" ? p.address : k == "Name" ? p.name : k == "Alias" ? p.alias : p.uuid, "s");
    } else if ((k == "Device" || k == "Service") && c == "o") {
      readText(k == "Device" ? p.device : p.service, "o");
    } else if ((k == "UUIDs" || k == "Flags") && c == "as") {
      readList(k == "UUIDs" ? p.uuids : p.flags);
    } else if (k == "MTU" && c == "q") {
      std::uint16_t v = 0;
      if ((r = enter()) >= 0 && (r = sd_bus_message_read(m, "q", &v)) >= 0) {
        p.mtu = v;
        r = sd_bus_message_exit_container(m);
      }
    } else if (k == "Value" && c == "ay") {
      const void* data = nullptr;
      std::size_t size = 0;
      if ((r = enter()) >= 0 && (r = sd_bus_message_read_array(m, 'y', &data, &size)) >= 0) {
        const auto* bytes = static_cast<const std::uint8_t*>(data);
        p.value = std::vector<std::uint8_t>(bytes, bytes + size);
        r = sd_bus_message_exit_container(m);
      }
    } else {
      // For these keys their presence alone matters: the flag is set and the value is skipped like
      // that of an unknown key.
      p.advertised |= k == "RSSI" || k == "ManufacturerData" || k == "ServiceData" || k == "TxPower";
      r = sd_bus_message_skip(m, "v");
    }
    if (r < 0) return r;
    // Leaves the dictionary entry; the variant inside was already left by its reader or skipped.
    if ((r = sd_bus_message_exit_container(m)) < 0) return r;
  }
  if (r < 0) return r;
  return sd_bus_message_exit_container(m);
}

}  // namespace plat::ble::bluez
