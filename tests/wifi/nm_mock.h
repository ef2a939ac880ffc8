// Drives python3-dbusmock's NetworkManager template on the private system
// bus that scripts/with-test-services.sh starts.
#pragma once

#include <cstdint>
#include <string>

struct sd_bus;

namespace wifitest {

class NetworkManagerMock {
 public:
  NetworkManagerMock();
  ~NetworkManagerMock();
  NetworkManagerMock(const NetworkManagerMock&) = delete;
  NetworkManagerMock& operator=(const NetworkManagerMock&) = delete;

  bool connected() const { return bus_ != nullptr; }
  const std::string& lastError() const { return error_; }

  // Back to the template's initial state: no devices.
  bool reset();
  // Adds a WiFi device; answers its object path (empty on failure).
  std::string addWifiDevice(const std::string& name);
  // Adds an access point to the device with the given flags and makes it
  // the device's active access point. Answers its path.
  std::string connect(const std::string& device, const std::string& apName, const std::string& ssid,
                      std::uint32_t flags, std::uint32_t wpaFlags, std::uint32_t rsnFlags);
  bool setWirelessEnabled(bool enabled);

 private:
  bool call(const char* path, const char* member, const char* signature, ...);
  bool updateUint32Properties(const std::string& path, const char* interface, std::uint32_t flags,
                              std::uint32_t wpaFlags, std::uint32_t rsnFlags);

  sd_bus* bus_ = nullptr;
  std::string error_;
};

}  // namespace wifitest
