// A DnsSd whose services a test declares. A browse reports every declared
// instance of its type at once, then "all for now"; instances declared later
// reach the browses that run at that moment. A resolve answers at once as the
// instance was declared: resolved, failed, or never.
//
// Handlers run on the thread that starts the operation or declares the
// instance, never while the backend's lock is held.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/net/dns_sd.h"

namespace plat::net {

class VirtualDnsSd final : public DnsSd {
 public:
  struct Instance {
    ServiceInstance service;
    // Resolved: the answer. Without one the resolve fails with failError,
    // or, when silent, never answers.
    std::optional<ResolvedService> resolution;
    std::string failError = "not found";
    bool silent = false;
  };

  // Declares (or replaces) an instance and reports it to running browses.
  void add(Instance instance);
  // Makes every browse started from now on fail with error (empty: succeed).
  void setBrowseError(std::string error);

  std::size_t runningBrowses() const;
  std::size_t runningResolves() const;

  std::unique_ptr<DnsSdOperation> browse(const std::string& type, const std::string& domain,
                                         BrowseHandlers handlers) override;
  std::unique_ptr<DnsSdOperation> resolve(const ServiceInstance& service, ResolveHandlers handlers) override;

  // Handy constructors.
  static ResolvedService resolvedAt(const std::string& host, std::uint16_t port,
                                    const std::vector<std::string>& addresses);

 private:
  class Browse;
  class Resolve;
  struct BrowseEntry {
    std::string type;
    std::string domain;
    BrowseHandlers handlers;
  };

  // Shared with the operations, which may outlive the backend.
  struct State {
    std::mutex mutex;
    std::vector<Instance> instances;
    std::string browseError;
    std::uint64_t nextId = 1;
    std::map<std::uint64_t, BrowseEntry> browses;
    std::size_t resolves = 0;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace plat::net
