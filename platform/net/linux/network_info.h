// WiFi information from NetworkManager over the D-Bus system bus (sd-bus).
// The bus is the one DBUS_SYSTEM_BUS_ADDRESS names, or the standard one.
#pragma once

#include "platform/net/network_info.h"

namespace plat::net {

class NetworkManagerInfo final : public NetworkInfo {
 public:
  // Reads the wireless devices, WirelessEnabled, and the active access
  // point's Ssid, Flags, WpaFlags and RsnFlags. Prefers a device that is
  // connected over one that is not. Without the bus, without NetworkManager
  // or without a wireless device: no interface.
  WifiState wifiState() override;
};

}  // namespace plat::net
