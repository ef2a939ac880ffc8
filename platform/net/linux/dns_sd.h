// DNS-SD through Avahi's client library on a threaded poll.
//
// Browsing uses Avahi's service browser. Resolving does not use Avahi's
// service resolver, which refuses service types whose second label is not
// _tcp or _udp; it looks up the instance's SRV record and then the host's A
// and AAAA records with record browsers instead.
#pragma once

#include <memory>
#include <mutex>

#include "platform/net/dns_sd.h"

namespace plat::net {

class AvahiConnection;

class AvahiDnsSd final : public DnsSd {
 public:
  AvahiDnsSd();
  ~AvahiDnsSd() override;

  std::unique_ptr<DnsSdOperation> browse(const std::string& type, const std::string& domain,
                                         BrowseHandlers handlers) override;
  std::unique_ptr<DnsSdOperation> resolve(const ServiceInstance& service, ResolveHandlers handlers) override;

 private:
  // The current connection to the daemon, opened on first use and opened
  // again after the daemon went away. Null (with error set) when the daemon
  // cannot be reached.
  std::shared_ptr<AvahiConnection> connection(std::string& error);

  std::mutex mutex_;
  std::shared_ptr<AvahiConnection> connection_;
};

}  // namespace plat::net
