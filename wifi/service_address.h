// Choosing the address to report from the socket addresses a resolve found.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/net/dns_sd.h"

namespace wifi {

struct IPv4Endpoint {
  std::string address;  // dotted decimal
  int port = 0;         // host order
};

// The first address that is IPv4 with the length of an IPv4 socket address
// (16); none when there is no such address.
std::optional<IPv4Endpoint> firstIPv4Endpoint(const std::vector<plat::net::SocketAddress>& addresses);

}  // namespace wifi
