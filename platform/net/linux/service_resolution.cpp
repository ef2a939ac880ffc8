/*
 * Collects the records of one resolve and tells the caller what to do next. The SRV record must
 * come first, since address entries take their port from it; addresses that arrive earlier are
 * dropped. After Report, further input answers Wait and leaves the result unchanged.
 */
#include "platform/net/linux/service_resolution.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

namespace plat::net {

ServiceResolution::Step ServiceResolution::serviceRecord(const SrvRecord& record) {
  if (reported_ || haveService_) return Step::Wait;
  haveService_ = true;
  host_ = record.target;
  result_.port = record.port;
  result_.hostName.clear();
  for (const std::string& label : host_) {
    // Labels "printer" and "local" give "printer.local", with no trailing dot.
    if (!result_.hostName.empty()) result_.hostName += '.';
    result_.hostName += label;
  }
  return Step::LookUpAddresses;
}

ServiceResolution::Step ServiceResolution::ipv4Address(const std::array<std::uint8_t, 4>& address) {
  if (reported_ || !haveService_) return Step::Wait;
  SocketAddress entry;
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(result_.port);
  // The record's bytes are already in network order, so only the port needs converting.
  std::memcpy(&sin.sin_addr, address.data(), address.size());
  std::memcpy(&entry.storage, &sin, sizeof sin);
  entry.length = sizeof sin;
  result_.addresses.push_back(entry);
  haveIPv4_ = true;
  return reportIfComplete();
}

ServiceResolution::Step ServiceResolution::ipv6Address(const std::array<std::uint8_t, 16>& address) {
  if (reported_ || !haveService_) return Step::Wait;
  SocketAddress entry;
  sockaddr_in6 sin6{};
  sin6.sin6_family = AF_INET6;
  sin6.sin6_port = htons(result_.port);
  std::memcpy(&sin6.sin6_addr, address.data(), address.size());
  std::memcpy(&entry.storage, &sin6, sizeof sin6);
  entry.length = sizeof sin6;
  result_.addresses.push_back(entry);
  haveIPv6_ = true;
  return reportIfComplete();
}

ServiceResolution::Step ServiceResolution::ipv4AllForNow() {
  if (reported_ || !haveService_) return Step::Wait;
  ipv4AllForNow_ = true;
  return reportIfComplete();
}

ServiceResolution::Step ServiceResolution::reportIfComplete() {
  // If an AAAA record comes first, the answer is Wait; an A record then reports both addresses,
  // while the end of the A lookup reports the IPv6 one alone.
  if (haveIPv4_ || (haveIPv6_ && ipv4AllForNow_)) {
    reported_ = true;
    return Step::Report;
  }
  return Step::Wait;
}

}  // namespace plat::net
