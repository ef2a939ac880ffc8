// What the computer knows about its WiFi: whether it has a WiFi interface,
// whether the radio is on, and the name and security of the network it is
// connected to.
//
// The backend is chosen once per process: NetworkManager over the D-Bus
// system bus on Linux; tests install a virtual one. Every call is a fresh,
// synchronous question; nothing is cached between calls.
#pragma once

#include <memory>
#include <optional>
#include <string>

namespace plat::net {

// Security of the network the interface is connected to, as the access
// point advertises it.
enum class WifiSecurity {
  Unknown,           // not connected, or nothing this list names
  Open,              // no encryption
  WEP,               // static WEP
  WPAPersonal,       // WPA with a pre-shared key
  WPA2Personal,      // WPA2 (RSN) with a pre-shared key
  WPAPersonalMixed,  // WPA and WPA2 with a pre-shared key
  WPA3Personal,      // SAE
  WPA3Transition,    // SAE together with WPA2 pre-shared key
  Enterprise,        // 802.1X of any WPA generation, including Suite-B
  OWE,               // opportunistic wireless encryption
  OWETransition,     // open network in OWE transition mode
};

struct WifiState {
  bool hasInterface = false;         // a WiFi device exists
  bool poweredOn = false;            // and its radio is enabled
  std::optional<std::string> ssid;   // raw SSID bytes; none when not connected
  WifiSecurity security = WifiSecurity::Unknown;
};

class NetworkInfo {
 public:
  virtual ~NetworkInfo() = default;
  // Reads the state of the primary WiFi interface. A backend that cannot
  // reach its service answers "no interface".
  virtual WifiState wifiState() = 0;
};

// The process-wide backend.
NetworkInfo& networkInfo();

// Replaces the backend (tests). Pass nullptr to go back to the default.
void setNetworkInfoForTesting(std::shared_ptr<NetworkInfo> info);

}  // namespace plat::net
