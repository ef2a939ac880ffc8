/*
 * Walks a resolve's socket addresses in their given order and turns the first usable IPv4 one into
 * text and a host-order port.
 */
#include "wifi/service_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

namespace wifi {

std::optional<IPv4Endpoint> firstIPv4Endpoint(const std::vector<plat::net::SocketAddress>& addresses) {
  for (const plat::net::SocketAddress& entry : addresses) {
    if (entry.storage.ss_family != AF_INET) continue;
    if (entry.length != sizeof(sockaddr_in)) continue;
    sockaddr_in sin{};
    // Copying into a real sockaddr_in reads the fields without aliasing the generic storage
    // through another type.
    std::memcpy(&sin, &entry.storage, sizeof sin);
    char text[INET_ADDRSTRLEN] = {};
    if (!inet_ntop(AF_INET, &sin.sin_addr, text, sizeof text)) continue;
    return IPv4Endpoint{text, ntohs(sin.sin_port)};
  }
  return std::nullopt;
}

}  // namespace wifi
