// bluetoothd's properties as the BlueZ backend reads them: an a{sv} built
// with sd-bus's own message API from fuzzed names, types and values (the
// names the backend follows, others, and values of the expected and of
// unexpected types), sealed and read back with readProps. Checks: the read
// succeeds on every well-formed dictionary; a property is taken only with
// its expected type, with the value as written (UUIDs upper case); nothing
// else is set; an address of at most twelve digits reads as at most 48 bits.
//
// Input: entries of a name byte, a type byte and the value's bytes.
#include <sys/socket.h>
#include <systemd/sd-bus.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/ble/bluez/properties.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

const char* const kNames[] = {"Powered", "Connected", "ServicesResolved", "Notifying", "Address", "Name", "Alias",
                              "UUID",    "Device",    "Service",          "UUIDs",     "Flags",   "MTU",  "Value",
                              "RSSI",    "TxPower",   "ManufacturerData", "Other"};

struct Reader {
  const std::uint8_t* p;
  const std::uint8_t* end;
  std::uint8_t byte() { return p < end ? *p++ : 0; }
  std::string text() {
    std::string s;
    for (std::size_t n = byte() % 24; n > 0 && p < end; --n) {
      const char c = static_cast<char>(*p++);
      s += c ? c : 'x';  // D-Bus strings hold no NUL
    }
    return s;
  }
};

// Whether a string is valid for sd-bus as a string, or as an object path.
bool validUtf8Ascii(const std::string& s) {
  for (unsigned char c : s) {
    if (c >= 0x80) return false;
  }
  return true;
}

}  // namespace

// sd-bus makes messages only for a bus that has been started: one on a
// socket pair whose far end never answers, made once.
sd_bus* messageBus() {
  static sd_bus* bus = [] {
    int fds[2];
    sd_bus* b = nullptr;
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) < 0 || sd_bus_new(&b) < 0 ||
        sd_bus_set_fd(b, fds[0], fds[0]) < 0 || sd_bus_start(b) < 0) {
      std::abort();  // the target would test nothing
    }
    return b;
  }();
  return bus;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  sd_bus_message* m = nullptr;
  if (sd_bus_message_new_signal(messageBus(), &m, "/rav/fuzz", "org.freedesktop.DBus.Properties", "PropertiesChanged") <
      0) {
    std::abort();
  }
  Reader in{data, data + size};
  // What each name was given last with its expected type.
  plat::ble::bluez::Props expected;
  bool ok = sd_bus_message_open_container(m, 'a', "{sv}") >= 0;
  for (int entries = 0; ok && in.p < in.end && entries < 64; ++entries) {
    const std::string name = kNames[in.byte() % std::size(kNames)];
    const int type = in.byte() % 7;
    ok = sd_bus_message_open_container(m, 'e', "sv") >= 0 && sd_bus_message_append(m, "s", name.c_str()) >= 0;
    if (!ok) break;
    switch (type) {
      case 0: {
        const int b = in.byte() & 1;
        ok = sd_bus_message_append(m, "v", "b", b) >= 0;
        if (name == "Powered") expected.powered = b;
        if (name == "Connected") expected.connected = b;
        if (name == "ServicesResolved") expected.servicesResolved = b;
        if (name == "Notifying") expected.notifying = b;
        break;
      }
      case 1: {
        std::string s = in.text();
        if (!validUtf8Ascii(s)) s = "?";
        ok = sd_bus_message_append(m, "v", "s", s.c_str()) >= 0;
        if (name == "Address") expected.address = s;
        if (name == "Name") expected.name = s;
        if (name == "Alias") expected.alias = s;
        if (name == "UUID") expected.uuid = s;
        break;
      }
      case 2: {
        const std::string path = "/org/bluez/hci0/dev_" + std::to_string(in.byte());
        ok = sd_bus_message_append(m, "v", "o", path.c_str()) >= 0;
        if (name == "Device") expected.device = path;
        if (name == "Service") expected.service = path;
        break;
      }
      case 3: {
        std::vector<std::string> list;
        ok = sd_bus_message_open_container(m, 'v', "as") >= 0 && sd_bus_message_open_container(m, 'a', "s") >= 0;
        for (int n = in.byte() % 5; ok && n > 0; --n) {
          std::string s = in.text();
          if (!validUtf8Ascii(s)) s = "?";
          ok = sd_bus_message_append(m, "s", s.c_str()) >= 0;
          list.push_back(plat::ble::bluez::upper(s));
        }
        ok = ok && sd_bus_message_close_container(m) >= 0 && sd_bus_message_close_container(m) >= 0;
        if (name == "UUIDs") expected.uuids = list;
        if (name == "Flags") expected.flags = list;
        break;
      }
      case 4: {
        const std::uint16_t q = static_cast<std::uint16_t>(in.byte() << 8 | in.byte());
        ok = sd_bus_message_append(m, "v", "q", q) >= 0;
        if (name == "MTU") expected.mtu = q;
        break;
      }
      case 5: {
        std::vector<std::uint8_t> bytes;
        for (std::size_t n = in.byte(); n > 0 && in.p < in.end; --n) bytes.push_back(in.byte());
        ok = sd_bus_message_open_container(m, 'v', "ay") >= 0 &&
             sd_bus_message_append_array(m, 'y', bytes.data(), bytes.size()) >= 0 && sd_bus_message_close_container(m) >= 0;
        if (name == "Value") expected.value = bytes;
        break;
      }
      default: {
        // A type the backend never expects for any name.
        const std::int32_t i = static_cast<std::int32_t>(in.byte());
        ok = sd_bus_message_append(m, "v", "i", i) >= 0;
        break;
      }
    }
    ok = ok && sd_bus_message_close_container(m) >= 0;
  }
  ok = ok && sd_bus_message_close_container(m) >= 0 && sd_bus_message_seal(m, 1, 0) >= 0 && sd_bus_message_rewind(m, 1) >= 0;
  if (ok) {
    plat::ble::bluez::Props read;
    check(plat::ble::bluez::readProps(m, read) >= 0);
    check(read.powered == expected.powered && read.connected == expected.connected &&
          read.servicesResolved == expected.servicesResolved && read.notifying == expected.notifying);
    check(read.address == expected.address && read.name == expected.name && read.alias == expected.alias &&
          read.uuid == expected.uuid && read.device == expected.device && read.service == expected.service);
    check(read.uuids == expected.uuids && read.flags == expected.flags && read.mtu == expected.mtu &&
          read.value == expected.value);
    if (read.address) {
      const std::size_t digits = read.address->size() - std::count(read.address->begin(), read.address->end(), ':');
      if (digits <= 12) check(plat::ble::bluez::addressValue(*read.address) >> 48 == 0);
    }
  }
  sd_bus_message_unref(m);
  return 0;
}
