// The answers of WiFiCore's network information, computed from what the
// network backend reports.
#pragma once

#include <string>

#include "platform/net/network_info.h"

namespace wifi {

// Security type code: 0 open; 4 WPA/WPA2/mixed personal; 7 WPA3 personal or
// transition; 10 WEP, enterprise, OWE, OWE transition; 8 no interface, not
// connected, or anything else.
int securityTypeAnswer(const plat::net::WifiState& state);

// An SSID's bytes as UTF-8 text: unchanged when they are valid UTF-8,
// otherwise read as Latin-1. The text ends at a NUL byte.
std::string ssidAsUtf8(const std::string& ssid);

}  // namespace wifi
