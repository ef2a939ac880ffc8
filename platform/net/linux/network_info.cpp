/*
 * Answers the WiFi question by asking NetworkManager over a bus connection opened for that one
 * call. It lists the devices, picks one wireless device, then reads the radio switch and the
 * details of the active access point. Each stage fills in more of the state, and a failure returns
 * what is known so far. The Session helpers turn bus errors into false, so the caller decides what
 * a missing answer means.
 */
#include "platform/net/linux/network_info.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/net/linux/ap_security.h"
#include "platform/sdbus/sd_bus_owners.h"

namespace plat::net {
namespace {

constexpr const char* kService = "org.freedesktop.NetworkManager";
constexpr const char* kManagerPath = "/org/freedesktop/NetworkManager";
constexpr const char* kManagerInterface = "org.freedesktop.NetworkManager";
constexpr const char* kDeviceInterface = "org.freedesktop.NetworkManager.Device";
constexpr const char* kWirelessInterface = "org.freedesktop.NetworkManager.Device.Wireless";
constexpr const char* kAccessPointInterface = "org.freedesktop.NetworkManager.AccessPoint";
constexpr std::uint32_t kDeviceTypeWifi = 2;
// In microseconds, so 5 seconds. It limits each method call separately, and one wifiState call
// makes several in turn.
constexpr std::uint64_t kCallTimeoutUsec = 5'000'000;

using sdbus::Bus;
using sdbus::Error;
using Reply = sdbus::Message;

class Session {
 public:
  bool open() {
    if (sd_bus_open_system(&bus_.bus) < 0) return false;
    sd_bus_set_method_call_timeout(bus_.bus, kCallTimeoutUsec);
    return true;
  }

  bool deviceList(std::vector<std::string>& out) {
    Error error;
    Reply reply;
    if (sd_bus_call_method(bus_.bus, kService, kManagerPath, kManagerInterface, "GetDevices", &error.error,
                           &reply.message, "") < 0) {
      return false;
    }
    char** paths = nullptr;
    if (sd_bus_message_read_strv(reply.message, &paths) < 0) return false;
    // The caller owns both the array and its strings, so each string is freed once copied and the
    // array afterwards. The loop also accepts a null array.
    for (char** p = paths; p && *p; ++p) {
      out.emplace_back(*p);
      std::free(*p);
    }
    std::free(paths);
    return true;
  }

  bool u32(const std::string& path, const char* interface, const char* name, std::uint32_t& out) {
    Error error;
    return sd_bus_get_property_trivial(bus_.bus, kService, path.c_str(), interface, name, &error.error, 'u', &out) >=
           0;
  }

  bool boolean(const std::string& path, const char* interface, const char* name, bool& out) {
    Error error;
    // sd-bus stores a D-Bus boolean as an int, so reading straight into a bool would write past
    // it.
    int value = 0;
    if (sd_bus_get_property_trivial(bus_.bus, kService, path.c_str(), interface, name, &error.error, 'b', &value) <
        0) {
      return false;
    }
    out = value != 0;
    return true;
  }

  bool objectPath(const std::string& path, const char* interface, const char* name, std::string& out) {
    Error error;
    Reply reply;
    if (sd_bus_get_property(bus_.bus, kService, path.c_str(), interface, name, &error.error, &reply.message, "o") <
        0) {
      return false;
    }
    const char* value = nullptr;
    if (sd_bus_message_read(reply.message, "o", &value) < 0 || !value) return false;
    // The value points into the reply's memory, so it has to be copied before reply goes out of
    // scope.
    out = value;
    return true;
  }

  bool bytes(const std::string& path, const char* interface, const char* name, std::string& out) {
    Error error;
    Reply reply;
    if (sd_bus_get_property(bus_.bus, kService, path.c_str(), interface, name, &error.error, &reply.message, "ay") <
        0) {
      return false;
    }
    const void* data = nullptr;
    size_t size = 0;
    if (sd_bus_message_read_array(reply.message, 'y', &data, &size) < 0) return false;
    // Copied by length and not as a C string, because the bytes may contain zeros.
    out.assign(static_cast<const char*>(data), size);
    return true;
  }

 private:
  Bus bus_;
};

// D-Bus has no null object path; "/" stands for "no access point".
bool isConnectedAccessPoint(const std::string& path) { return !path.empty() && path != "/"; }

}  // namespace

WifiState NetworkManagerInfo::wifiState() {
  WifiState state;
  Session session;
  if (!session.open()) return state;

  std::vector<std::string> devices;
  if (!session.deviceList(devices)) return state;

  std::string device;
  std::string accessPoint;
  for (const std::string& path : devices) {
    std::uint32_t type = 0;
    if (!session.u32(path, kDeviceInterface, "DeviceType", type) || type != kDeviceTypeWifi) continue;
    std::string active;
    // A device that has never been connected may not publish the property.
    if (!session.objectPath(path, kWirelessInterface, "ActiveAccessPoint", active)) active.clear();
    // The first wireless device is taken, and a later one replaces it only if it is connected and
    // the current choice is not. With A at "/", B at ".../AccessPoint/7" and C also connected, A
    // is chosen first, B replaces it and C changes nothing.
    if (device.empty() || (!isConnectedAccessPoint(accessPoint) && isConnectedAccessPoint(active))) {
      device = path;
      accessPoint = active;
    }
  }
  if (device.empty()) return state;
  state.hasInterface = true;

  bool enabled = false;
  // A failed read counts as the radio being off.
  state.poweredOn = session.boolean(kManagerPath, kManagerInterface, "WirelessEnabled", enabled) && enabled;
  if (!state.poweredOn || !isConnectedAccessPoint(accessPoint)) return state;

  std::string ssid;
  // An empty name leaves ssid unset, though the security is still read below.
  if (session.bytes(accessPoint, kAccessPointInterface, "Ssid", ssid) && !ssid.empty()) state.ssid = ssid;

  std::uint32_t flags = 0;
  std::uint32_t wpaFlags = 0;
  std::uint32_t rsnFlags = 0;
  // All three values are needed; if one cannot be read, security stays Unknown instead of being
  // judged from part of the flags.
  if (session.u32(accessPoint, kAccessPointInterface, "Flags", flags) &&
      session.u32(accessPoint, kAccessPointInterface, "WpaFlags", wpaFlags) &&
      session.u32(accessPoint, kAccessPointInterface, "RsnFlags", rsnFlags)) {
    state.security = securityFromAccessPointFlags(flags, wpaFlags, rsnFlags);
  }
  return state;
}

}  // namespace plat::net
