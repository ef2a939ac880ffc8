/*
 * Plays the part of a DNS-SD service from a list held in memory. Browses, resolves and
 * declarations meet in one State behind a mutex: each method copies what it needs under the lock,
 * releases it and then calls the handlers. Handlers may therefore call back into the backend
 * without deadlock. Operations share ownership of the State and undo their own registration when
 * destroyed.
 */
#include "platform/net/virtual/dns_sd.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

namespace plat::net {

class VirtualDnsSd::Browse final : public DnsSdOperation {
 public:
  Browse(std::shared_ptr<State> state, std::uint64_t id) : state_(std::move(state)), id_(id) {}
  ~Browse() override {
    // Removing the entry stops later add calls from reporting to this browse.
    std::lock_guard lock(state_->mutex);
    state_->browses.erase(id_);
  }

 private:
  std::shared_ptr<State> state_;
  std::uint64_t id_;
};

class VirtualDnsSd::Resolve final : public DnsSdOperation {
 public:
  explicit Resolve(std::shared_ptr<State> state) : state_(std::move(state)) {}
  ~Resolve() override {
    std::lock_guard lock(state_->mutex);
    // Matches the increment in VirtualDnsSd::resolve. An answered or failed resolve thus still
    // counts as running until its operation is destroyed.
    --state_->resolves;
  }

 private:
  std::shared_ptr<State> state_;
};

namespace {
class NoOperation final : public DnsSdOperation {};

// Interface and protocol are left out, so instances that differ only in those count as the same
// one.
bool sameInstance(const ServiceInstance& a, const ServiceInstance& b) {
  return a.name == b.name && a.type == b.type && a.domain == b.domain;
}
}  // namespace

void VirtualDnsSd::add(Instance instance) {
  std::vector<BrowseHandlers> toTell;
  {
    std::lock_guard lock(state_->mutex);
    bool replaced = false;
    for (Instance& existing : state_->instances) {
      if (sameInstance(existing.service, instance.service)) {
        existing = instance;
        replaced = true;
      }
    }
    if (!replaced) state_->instances.push_back(instance);
    for (auto& [id, browse] : state_->browses) {
      if (browse.type == instance.service.type && browse.domain == instance.service.domain) {
        // The handlers are copied because the entry may be erased once the lock is released. A
        // replaced instance is reported again, just like a new one.
        toTell.push_back(browse.handlers);
      }
    }
  }
  for (const BrowseHandlers& handlers : toTell) {
    if (handlers.found) handlers.found(instance.service);
  }
}

void VirtualDnsSd::setBrowseError(std::string error) {
  std::lock_guard lock(state_->mutex);
  state_->browseError = std::move(error);
}

std::size_t VirtualDnsSd::runningBrowses() const {
  std::lock_guard lock(state_->mutex);
  return state_->browses.size();
}

std::size_t VirtualDnsSd::runningResolves() const {
  std::lock_guard lock(state_->mutex);
  return state_->resolves;
}

std::unique_ptr<DnsSdOperation> VirtualDnsSd::browse(const std::string& type, const std::string& domain,
                                                     BrowseHandlers handlers) {
  std::vector<ServiceInstance> found;
  std::string error;
  std::unique_ptr<DnsSdOperation> operation;
  {
    std::lock_guard lock(state_->mutex);
    error = state_->browseError;
    if (error.empty()) {
      const std::uint64_t id = state_->nextId++;
      // Registering and collecting the matches happen under one lock, so an instance added from
      // another thread is either in found or reported by add, and is not missed between the two.
      state_->browses[id] = BrowseEntry{type, domain, handlers};
      operation = std::make_unique<Browse>(state_, id);
      for (const Instance& instance : state_->instances) {
        if (instance.service.type == type && instance.service.domain == domain) found.push_back(instance.service);
      }
    }
  }
  if (!error.empty()) {
    if (handlers.failed) handlers.failed(error);
    return std::make_unique<NoOperation>();
  }
  for (const ServiceInstance& service : found) {
    if (handlers.found) handlers.found(service);
  }
  if (handlers.allForNow) handlers.allForNow();
  return operation;
}

std::unique_ptr<DnsSdOperation> VirtualDnsSd::resolve(const ServiceInstance& service, ResolveHandlers handlers) {
  std::optional<Instance> match;
  {
    std::lock_guard lock(state_->mutex);
    ++state_->resolves;
    for (const Instance& instance : state_->instances) {
      // Copied so that the answer can be given after the lock is released, even if add replaces
      // the instance meanwhile.
      if (sameInstance(instance.service, service)) match = instance;
    }
  }
  auto operation = std::make_unique<Resolve>(state_);
  if (!match) {
    if (handlers.failed) handlers.failed("not found");
  } else if (match->resolution) {
    if (handlers.resolved) handlers.resolved(*match->resolution);
  } else if (!match->silent) {
    // A silent instance without a resolution calls no handler, which lets a test exercise a
    // resolve that gets no answer.
    if (handlers.failed) handlers.failed(match->failError);
  }
  return operation;
}

ResolvedService VirtualDnsSd::resolvedAt(const std::string& host, std::uint16_t port,
                                         const std::vector<std::string>& addresses) {
  ResolvedService resolved;
  resolved.hostName = host;
  resolved.port = port;
  for (const std::string& text : addresses) {
    SocketAddress entry;
    sockaddr_in sin{};
    sockaddr_in6 sin6{};
    if (inet_pton(AF_INET, text.c_str(), &sin.sin_addr) == 1) {
      sin.sin_family = AF_INET;
      sin.sin_port = htons(port);
      std::memcpy(&entry.storage, &sin, sizeof sin);
      entry.length = sizeof sin;
    } else if (inet_pton(AF_INET6, text.c_str(), &sin6.sin6_addr) == 1) {
      sin6.sin6_family = AF_INET6;
      sin6.sin6_port = htons(port);
      std::memcpy(&entry.storage, &sin6, sizeof sin6);
      entry.length = sizeof sin6;
    } else {
      continue;
    }
    resolved.addresses.push_back(entry);
  }
  return resolved;
}

}  // namespace plat::net
