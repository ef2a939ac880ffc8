// The steps of resolving one service instance through plain record lookups:
// its SRV record gives host and port, then the host's A and AAAA records give
// its addresses. Knows nothing of the daemon that delivers the records; the
// caller performs the step that each answer names.
#pragma once

#include <array>
#include <cstdint>

#include "platform/net/dns_sd.h"
#include "platform/net/linux/dns_records.h"

namespace plat::net {

class ServiceResolution {
 public:
  enum class Step {
    Wait,             // nothing to do yet
    LookUpAddresses,  // start the A and AAAA lookups for host()
    Report,           // result() is complete: report it (happens once)
  };

  // The first SRV record fixes host and port; later ones are ignored.
  Step serviceRecord(const SrvRecord& record);
  // An IPv4 address of the host completes the resolution.
  Step ipv4Address(const std::array<std::uint8_t, 4>& address);
  // IPv6 addresses are kept; alone they complete the resolution only once
  // the IPv4 lookup has answered everything it knows (with nothing).
  Step ipv6Address(const std::array<std::uint8_t, 16>& address);
  Step ipv4AllForNow();

  const DnsName& host() const { return host_; }
  const ResolvedService& result() const { return result_; }
  bool reported() const { return reported_; }

 private:
  Step reportIfComplete();

  bool haveService_ = false;
  bool haveIPv4_ = false;
  bool haveIPv6_ = false;
  bool ipv4AllForNow_ = false;
  bool reported_ = false;
  DnsName host_;
  ResolvedService result_;
};

}  // namespace plat::net
