// DNS service discovery: browse for the instances of a service type, and
// resolve one instance to its host, port and socket addresses.
//
// The backend is chosen once per process: Avahi's client library on Linux;
// tests install a virtual one. Handlers run on a thread of the backend, one
// at a time; they should only copy what they need and hand it on.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace plat::net {

inline constexpr int kAnyInterface = -1;

enum class IpProtocol { Any, IPv4, IPv6 };

// One service instance as a browse reports it.
struct ServiceInstance {
  std::string name;    // instance name as the user sees it (UTF-8, unescaped)
  std::string type;    // for example "_vizud._ure"
  std::string domain;  // for example "local"
  int interfaceIndex = kAnyInterface;  // where it was seen
  IpProtocol protocol = IpProtocol::Any;
};

// One socket address of a resolved service (IPv4 or IPv6), port included.
struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;
};

struct ResolvedService {
  std::string hostName;
  std::uint16_t port = 0;
  std::vector<SocketAddress> addresses;  // in the order found; may hold no IPv4 address
};

// A running browse or resolve. Destroying it stops it: once the destructor
// has returned none of its handlers runs any more. It must not be destroyed
// from inside one of its own handlers.
class DnsSdOperation {
 public:
  virtual ~DnsSdOperation() = default;
};

struct BrowseHandlers {
  std::function<void(const ServiceInstance&)> found;
  // Every instance known at this moment has been reported through found.
  std::function<void()> allForNow;
  // The browse could not start or broke off; error is a readable reason.
  std::function<void(const std::string& error)> failed;
};

struct ResolveHandlers {
  std::function<void(const ResolvedService&)> resolved;
  std::function<void(const std::string& error)> failed;
};

class DnsSd {
 public:
  virtual ~DnsSd() = default;

  // Starts a browse. A browse that cannot start reports failed (possibly
  // before this returns) and still answers an operation to destroy.
  virtual std::unique_ptr<DnsSdOperation> browse(const std::string& type, const std::string& domain,
                                                 BrowseHandlers handlers) = 0;

  // Starts resolving one instance; it runs until it has resolved or failed,
  // or until it is destroyed (there is no time-out of its own).
  virtual std::unique_ptr<DnsSdOperation> resolve(const ServiceInstance& service, ResolveHandlers handlers) = 0;
};

// The process-wide backend.
DnsSd& dnsSd();

// Replaces the backend (tests). Pass nullptr to go back to the default.
void setDnsSdForTesting(std::shared_ptr<DnsSd> backend);

}  // namespace plat::net
