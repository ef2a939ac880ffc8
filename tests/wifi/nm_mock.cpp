/*
 * Steers a mocked NetworkManager by calling the mock's control interface on the system bus, so
 * that code under test then reads the prepared state from the bus. One connection, opened on
 * construction, serves all calls. The usual order is reset, add a device, then connect an access
 * point using the device path that was answered. Failure shows as false or an empty string, and a
 * failed bus call leaves its text in error_, which later successes do not clear.
 */
#include "tests/wifi/nm_mock.h"

#include <systemd/sd-bus.h>

#include <cstdarg>

namespace wifitest {
namespace {

constexpr const char* kService = "org.freedesktop.NetworkManager";
constexpr const char* kMockInterface = "org.freedesktop.DBus.Mock";
constexpr const char* kMainObject = "/org/freedesktop";
constexpr const char* kManagerPath = "/org/freedesktop/NetworkManager";
constexpr const char* kManagerInterface = "org.freedesktop.NetworkManager";
constexpr const char* kWirelessInterface = "org.freedesktop.NetworkManager.Device.Wireless";
constexpr const char* kAccessPointInterface = "org.freedesktop.NetworkManager.AccessPoint";
constexpr std::uint32_t kDeviceActivated = 100;
constexpr std::uint32_t kModeInfrastructure = 2;
// The template accepts only these when it builds an access point; the real
// flags are set afterwards.
constexpr std::uint32_t kTemplateSecurity = 0x100;

// Drops the message reference on every return path; unref accepts null, so a message that was
// never filled in is fine. Strings read from a message point into it and must be copied before it
// goes.
struct Message {
  sd_bus_message* m = nullptr;
  ~Message() { sd_bus_message_unref(m); }
};
struct Error {
  sd_bus_error e = SD_BUS_ERROR_NULL;
  ~Error() { sd_bus_error_free(&e); }
};

}  // namespace

NetworkManagerMock::NetworkManagerMock() {
  // A null bus_ is what connected() reports as no connection; check that before using the other
  // methods.
  if (sd_bus_open_system(&bus_) < 0) bus_ = nullptr;
}

NetworkManagerMock::~NetworkManagerMock() { sd_bus_flush_close_unref(bus_); }

// The signature tells sd-bus how to read the variadic arguments, and the compiler does not check
// them against it. A variant "v" takes two arguments, its content type and then the value, so
// "ssv" is followed by two strings, "o" and a path.
bool NetworkManagerMock::call(const char* path, const char* member, const char* signature, ...) {
  Error error;
  Message reply;
  va_list args;
  va_start(args, signature);
  Message request;
  int r = sd_bus_message_new_method_call(bus_, &request.m, kService, path, kMockInterface, member);
  if (r >= 0) r = sd_bus_message_appendv(request.m, signature, args);
  va_end(args);
  // A timeout of 0 selects the default sd-bus timeout.
  if (r >= 0) r = sd_bus_call(bus_, request.m, 0, &error.e, &reply.m);
  if (r < 0) {
    error_ = std::string(member) + ": " + (error.e.message ? error.e.message : "call failed");
    return false;
  }
  return true;
}

bool NetworkManagerMock::reset() { return call(kMainObject, "Reset", ""); }

std::string NetworkManagerMock::addWifiDevice(const std::string& name) {
  Error error;
  Message reply;
  // For the name "wlan0" the strings sent are "wlan0" and "wlwlan0". The temporary behind the
  // second lives until the end of this full expression, so its c_str() stays valid during the
  // call.
  if (sd_bus_call_method(bus_, kService, kMainObject, kMockInterface, "AddWiFiDevice", &error.e, &reply.m, "ssi",
                         name.c_str(), ("wl" + name).c_str(), int(kDeviceActivated)) < 0) {
    error_ = error.e.message ? error.e.message : "AddWiFiDevice failed";
    return {};
  }
  const char* path = nullptr;
  if (sd_bus_message_read(reply.m, "s", &path) < 0 || !path) return {};
  // Returning std::string copies the path before reply releases the memory it points to.
  return path;
}

// Works in three steps: create the access point, set its real flags, then name it as the device's
// active one. The flags come before the link, so a reader following ActiveAccessPoint does not
// meet the template's values. If a later step fails, the access point already created stays until
// a reset.
std::string NetworkManagerMock::connect(const std::string& device, const std::string& apName, const std::string& ssid,
                                        std::uint32_t flags, std::uint32_t wpaFlags, std::uint32_t rsnFlags) {
  Error error;
  Message reply;
  if (sd_bus_call_method(bus_, kService, kMainObject, kMockInterface, "AddAccessPoint", &error.e, &reply.m,
                         "ssssuuuyu", device.c_str(), apName.c_str(), ssid.c_str(), "00:11:22:33:44:55",
                         kModeInfrastructure, std::uint32_t(2437), std::uint32_t(54000), std::uint8_t(80),
                         kTemplateSecurity) < 0) {
    error_ = error.e.message ? error.e.message : "AddAccessPoint failed";
    return {};
  }
  const char* ap = nullptr;
  if (sd_bus_message_read(reply.m, "s", &ap) < 0 || !ap) return {};
  const std::string apPath = ap;
  if (!updateUint32Properties(apPath, kAccessPointInterface, flags, wpaFlags, rsnFlags)) return {};
  // The template's WiFi device has no ActiveAccessPoint of its own.
  if (!call(device.c_str(), "AddProperty", "ssv", kWirelessInterface, "ActiveAccessPoint", "o", apPath.c_str())) {
    return {};
  }
  return apPath;
}

bool NetworkManagerMock::updateUint32Properties(const std::string& path, const char* interface, std::uint32_t flags,
                                                std::uint32_t wpaFlags, std::uint32_t rsnFlags) {
  Error error;
  Message request;
  Message reply;
  int r = sd_bus_message_new_method_call(bus_, &request.m, kService, path.c_str(), kMockInterface,
                                         "UpdateProperties");
  if (r >= 0) {
    // The 3 is the number of dictionary entries that follow, each a key, a content type and a
    // value; it must change with them.
    r = sd_bus_message_append(request.m, "sa{sv}", interface, 3, "Flags", "u", flags, "WpaFlags", "u", wpaFlags,
                              "RsnFlags", "u", rsnFlags);
  }
  if (r >= 0) r = sd_bus_call(bus_, request.m, 0, &error.e, &reply.m);
  if (r < 0) {
    error_ = std::string("UpdateProperties: ") + (error.e.message ? error.e.message : "call failed");
    return false;
  }
  return true;
}

bool NetworkManagerMock::setWirelessEnabled(bool enabled) {
  // sd-bus reads a "b" argument as an int, hence the cast.
  return call(kMainObject, "SetProperty", "sssv", kManagerPath, kManagerInterface, "WirelessEnabled", "b",
              int(enabled));
}

}  // namespace wifitest
