/*
 * Runs DNS-SD browsing and resolving against the Avahi daemon. Each call takes the shared
 * connection, opening one if needed, and returns an operation that owns its Avahi browsers and
 * frees them when destroyed. Events arrive on the connection's poll thread and go on to the
 * caller's handlers; a resolve first feeds its records to ServiceResolution and carries out the
 * step that comes back. Other threads take the poll lock before they touch Avahi objects. A
 * failure to start is reported on the calling thread before the call returns.
 */
#include "platform/net/linux/dns_sd.h"

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-common/domain.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/thread-watch.h>

#include <atomic>
#include <string>

#include "platform/net/linux/avahi_names.h"
#include "platform/net/linux/dns_records.h"
#include "platform/net/linux/service_resolution.h"

namespace plat::net {

// One client connection to the daemon with the thread that runs its poll.
// Operations hold it, so it outlives every browser created through it.
class AvahiConnection {
 public:
  // Builds the object in stages and leaves cleanup to the destructor, which frees whatever exists
  // when an early return drops the pointer. The poll thread starts last, so the client can be
  // created without the lock.
  static std::shared_ptr<AvahiConnection> open(std::string& error) {
    auto connection = std::shared_ptr<AvahiConnection>(new AvahiConnection());
    connection->poll_ = avahi_threaded_poll_new();
    if (!connection->poll_) {
      error = "cannot create the Avahi poll";
      return nullptr;
    }
    int code = 0;
    // The state callback can already run inside this call, before client_ is assigned, so it works
    // from the userdata pointer and touches only failed_.
    connection->client_ = avahi_client_new(avahi_threaded_poll_get(connection->poll_), AvahiClientFlags(0),
                                           &AvahiConnection::onClientState, connection.get(), &code);
    if (!connection->client_) {
      error = avahi_strerror(code);
      return nullptr;
    }
    if (avahi_threaded_poll_start(connection->poll_) < 0) {
      error = "cannot start the Avahi poll thread";
      return nullptr;
    }
    connection->started_ = true;
    return connection;
  }

  ~AvahiConnection() {
    // The thread has to stop before the client it serves is freed, and the client has to go before
    // the poll it is registered with.
    if (poll_ && started_) avahi_threaded_poll_stop(poll_);
    if (client_) avahi_client_free(client_);
    if (poll_) avahi_threaded_poll_free(poll_);
  }

  AvahiConnection(const AvahiConnection&) = delete;
  AvahiConnection& operator=(const AvahiConnection&) = delete;

  AvahiClient* client() const { return client_; }
  bool failed() const { return failed_.load(); }
  // A later Avahi call may overwrite the client's error code, so callers read it under the lock or
  // inside a callback.
  std::string lastError() const { return avahi_strerror(avahi_client_errno(client_)); }

  // Guards every use of Avahi objects from outside the poll thread. Handlers
  // run on the poll thread with it held.
  void lock() { avahi_threaded_poll_lock(poll_); }
  void unlock() { avahi_threaded_poll_unlock(poll_); }

 private:
  AvahiConnection() = default;

  static void onClientState(AvahiClient*, AvahiClientState state, void* userdata) {
    if (state == AVAHI_CLIENT_FAILURE) static_cast<AvahiConnection*>(userdata)->failed_.store(true);
  }

  AvahiThreadedPoll* poll_ = nullptr;
  AvahiClient* client_ = nullptr;
  bool started_ = false;
  // Atomic because the poll thread sets it while AvahiDnsSd::connection reads it without the poll
  // lock. It is not reset: a failed connection is replaced, not revived.
  std::atomic<bool> failed_{false};
};

namespace {

// Holds the poll lock for a scope. Avahi forbids taking this lock on the poll thread, so an
// operation must not be destroyed from inside a handler that runs there.
class Locked {
 public:
  explicit Locked(AvahiConnection& connection) : connection_(connection) { connection_.lock(); }
  ~Locked() { connection_.unlock(); }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

 private:
  AvahiConnection& connection_;
};

AvahiIfIndex toAvahi(int interfaceIndex) {
  return interfaceIndex == kAnyInterface ? AVAHI_IF_UNSPEC : AvahiIfIndex(interfaceIndex);
}

AvahiProtocol toAvahi(IpProtocol protocol) {
  switch (protocol) {
    case IpProtocol::IPv4:
      return AVAHI_PROTO_INET;
    case IpProtocol::IPv6:
      return AVAHI_PROTO_INET6;
    case IpProtocol::Any:
      break;
  }
  return AVAHI_PROTO_UNSPEC;
}

IpProtocol fromAvahi(AvahiProtocol protocol) {
  if (protocol == AVAHI_PROTO_INET) return IpProtocol::IPv4;
  if (protocol == AVAHI_PROTO_INET6) return IpProtocol::IPv6;
  return IpProtocol::Any;
}

class AvahiBrowse final : public DnsSdOperation {
 public:
  AvahiBrowse(std::shared_ptr<AvahiConnection> connection, const std::string& type, const std::string& domain,
              BrowseHandlers handlers)
      : connection_(std::move(connection)), handlers_(std::move(handlers)) {
    std::string error;
    {
      // With the lock held, no event can arrive before browser_ is set. The scope ends early so
      // that the failure handler below runs without the lock.
      Locked lock(*connection_);
      browser_ = avahi_service_browser_new(connection_->client(), AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
                                           type.c_str(), domain.c_str(), AvahiLookupFlags(0),
                                           &AvahiBrowse::onEvent, this);
      if (!browser_) error = connection_->lastError();
    }
    if (!browser_ && handlers_.failed) handlers_.failed(error);
  }

  ~AvahiBrowse() override {
    // After the browser is freed under the lock, no event can reach this object. The lock is
    // released at the end of this body, before the connection_ member goes; if this was the last
    // owner, the connection then stops its thread, which must not happen with the lock held.
    Locked lock(*connection_);
    if (browser_) avahi_service_browser_free(browser_);
  }

 private:
  static void onEvent(AvahiServiceBrowser*, AvahiIfIndex interface, AvahiProtocol protocol, AvahiBrowserEvent event,
                      const char* name, const char* type, const char* domain, AvahiLookupResultFlags,
                      void* userdata) {
    auto* self = static_cast<AvahiBrowse*>(userdata);
    switch (event) {
      case AVAHI_BROWSER_NEW:
        if (self->handlers_.found && name && type && domain) {
          // Interface and protocol are kept so that a later resolve can ask on the same link. A
          // service seen on two interfaces is therefore reported once for each.
          self->handlers_.found(ServiceInstance{name, type, domain, interface, fromAvahi(protocol)});
        }
        break;
      case AVAHI_BROWSER_ALL_FOR_NOW:
        if (self->handlers_.allForNow) self->handlers_.allForNow();
        break;
      case AVAHI_BROWSER_FAILURE:
        if (self->handlers_.failed) self->handlers_.failed(self->connection_->lastError());
        break;
      case AVAHI_BROWSER_REMOVE:
      case AVAHI_BROWSER_CACHE_EXHAUSTED:
        break;
    }
  }

  std::shared_ptr<AvahiConnection> connection_;
  BrowseHandlers handlers_;
  AvahiServiceBrowser* browser_ = nullptr;
};

// Runs up to three record browsers: SRV first, then A and AAAA once the host is known. Through
// finished_, at most one handler is called, and only once.
class AvahiResolve final : public DnsSdOperation {
 public:
  AvahiResolve(std::shared_ptr<AvahiConnection> connection, const ServiceInstance& service,
               ResolveHandlers handlers)
      : connection_(std::move(connection)),
        handlers_(std::move(handlers)),
        interface_(toAvahi(service.interfaceIndex)),
        protocol_(toAvahi(service.protocol)) {
    std::string error;
    {
      Locked lock(*connection_);
      char fullName[AVAHI_DOMAIN_NAME_MAX];
      // Escapes and joins the parts: "My Printer", "_ipp._tcp" and "local" become
      // "My\032Printer._ipp._tcp.local". A negative result means the parts do not form a valid
      // name.
      if (avahi_service_name_join(fullName, sizeof fullName, service.name.c_str(), service.type.c_str(),
                                  service.domain.c_str()) < 0) {
        error = "Invalid service name";
      } else {
        service_ = browseRecord(fullName, kDnsTypeSrv);
        if (!service_) error = connection_->lastError();
      }
    }
    if (!error.empty()) fail(error);
  }

  ~AvahiResolve() override {
    Locked lock(*connection_);
    for (AvahiRecordBrowser* browser : {service_, ipv4_, ipv6_}) {
      if (browser) avahi_record_browser_free(browser);
    }
  }

 private:
  AvahiRecordBrowser* browseRecord(const std::string& name, std::uint16_t type) {
    return avahi_record_browser_new(connection_->client(), interface_, protocol_, name.c_str(), kDnsClassIn, type,
                                    AvahiLookupFlags(0), &AvahiResolve::onRecord, this);
  }

  void fail(const std::string& error) {
    if (finished_) return;
    // Set before the handler runs, so that events arriving later are ignored.
    finished_ = true;
    if (handlers_.failed) handlers_.failed(error);
  }

  void follow(ServiceResolution::Step step) {
    if (finished_) return;
    switch (step) {
      case ServiceResolution::Step::Wait:
        break;
      case ServiceResolution::Step::LookUpAddresses: {
        const std::string host = toAvahiName(steps_.host());
        if (host.empty()) {
          fail("Invalid host name");
          break;
        }
        // This runs inside the SRV event on the poll thread, so the lock is already held and no
        // address event can come before both pointers are stored. If only one lookup starts, the
        // resolve fails and the destructor frees that one.
        ipv4_ = browseRecord(host, kDnsTypeA);
        ipv6_ = browseRecord(host, kDnsTypeAaaa);
        if (!ipv4_ || !ipv6_) fail(connection_->lastError());
        break;
      }
      case ServiceResolution::Step::Report:
        finished_ = true;
        if (handlers_.resolved) handlers_.resolved(steps_.result());
        break;
    }
  }

  static void onRecord(AvahiRecordBrowser* browser, AvahiIfIndex, AvahiProtocol, AvahiBrowserEvent event,
                       const char*, uint16_t, uint16_t type, const void* rdata, size_t size, AvahiLookupResultFlags,
                       void* userdata) {
    auto* self = static_cast<AvahiResolve*>(userdata);
    // The browsers keep running after the outcome is reported, until the destructor frees them, so
    // late events end here.
    if (self->finished_) return;
    const auto* bytes = static_cast<const std::uint8_t*>(rdata);
    switch (event) {
      case AVAHI_BROWSER_NEW:
        if (type == kDnsTypeSrv) {
          if (auto record = parseSrvRecord(bytes, size)) self->follow(self->steps_.serviceRecord(*record));
        } else if (type == kDnsTypeA) {
          if (auto address = parseARecord(bytes, size)) self->follow(self->steps_.ipv4Address(*address));
        } else if (type == kDnsTypeAaaa) {
          if (auto address = parseAaaaRecord(bytes, size)) self->follow(self->steps_.ipv6Address(*address));
        }
        break;
      case AVAHI_BROWSER_ALL_FOR_NOW:
        // Only the end of the A lookup matters, because it allows IPv6 addresses alone to complete
        // the resolve. The same event from the SRV or AAAA browser is ignored.
        if (browser == self->ipv4_) self->follow(self->steps_.ipv4AllForNow());
        break;
      case AVAHI_BROWSER_FAILURE:
        self->fail(self->connection_->lastError());
        break;
      case AVAHI_BROWSER_REMOVE:
      case AVAHI_BROWSER_CACHE_EXHAUSTED:
        break;
    }
  }

  std::shared_ptr<AvahiConnection> connection_;
  ResolveHandlers handlers_;
  AvahiIfIndex interface_;
  AvahiProtocol protocol_;
  ServiceResolution steps_;
  bool finished_ = false;  // reported or failed; touched under the poll lock
  AvahiRecordBrowser* service_ = nullptr;
  AvahiRecordBrowser* ipv4_ = nullptr;
  AvahiRecordBrowser* ipv6_ = nullptr;
};

// An operation that failed before it began.
class FailedOperation final : public DnsSdOperation {};

}  // namespace

AvahiDnsSd::AvahiDnsSd() = default;
AvahiDnsSd::~AvahiDnsSd() = default;

std::shared_ptr<AvahiConnection> AvahiDnsSd::connection(std::string& error) {
  std::lock_guard lock(mutex_);
  // A failed connection is let go here but lives on while operations hold it. If opening fails,
  // connection_ becomes null and the next call tries again. Holding the mutex throughout keeps two
  // callers from opening a connection each.
  if (!connection_ || connection_->failed()) connection_ = AvahiConnection::open(error);
  return connection_;
}

std::unique_ptr<DnsSdOperation> AvahiDnsSd::browse(const std::string& type, const std::string& domain,
                                                   BrowseHandlers handlers) {
  std::string error;
  auto connection = this->connection(error);
  if (!connection) {
    if (handlers.failed) handlers.failed(error);
    return std::make_unique<FailedOperation>();
  }
  return std::make_unique<AvahiBrowse>(std::move(connection), type, domain, std::move(handlers));
}

std::unique_ptr<DnsSdOperation> AvahiDnsSd::resolve(const ServiceInstance& service, ResolveHandlers handlers) {
  std::string error;
  auto connection = this->connection(error);
  if (!connection) {
    if (handlers.failed) handlers.failed(error);
    return std::make_unique<FailedOperation>();
  }
  return std::make_unique<AvahiResolve>(std::move(connection), service, std::move(handlers));
}

}  // namespace plat::net
