/*
 * Answers a search by resolving one named instance or by browsing and resolving what the browse
 * finds. Both paths start their resolves in startResolving and end in didResolve or didNotResolve,
 * which use the id to tell the named service from a browsed one. Browses and services draw their
 * ids from one counter, lastId_, so no two operations share one. An event that comes too late is
 * recognised by an id that no longer matches or by a resolve that is already gone.
 */
#include "wifi/device_search.h"

#include <algorithm>
#include <chrono>

#include "wifi/service_address.h"
#include "wifi/wifi_log.h"

namespace wifi {
namespace {

constexpr auto kSearchTimeout = std::chrono::seconds(3);
// The result codes given to report_. Only kResolved comes with an address and port; the other two
// pass null and 0. A resolve by name that runs out of time reports kNotResolved, since
// kSearchTimedOut belongs to browses.
constexpr int kResolved = 0;
constexpr int kNotResolved = 1;
constexpr int kSearchTimedOut = 2;

}  // namespace

DeviceSearch::DeviceSearch(std::shared_ptr<plat::SerialQueue> queue, Report report)
    : queue_(std::move(queue)), report_(std::move(report)) {}

void DeviceSearch::post(std::function<void()> work) { queue_->async(std::move(work)); }

// The two kinds of search keep separate state: a new name replaces only the previous resolve by
// name, and a new browse only the previous browse, so one of each can run side by side.
void DeviceSearch::search(std::string name) {
  post([this, name = std::move(name)] {
    if (name.empty()) {
      browse();
    } else {
      resolveByName(name);
    }
  });
}

void DeviceSearch::stopNetService() {
  netServiceTimer_.reset();
  netService_.reset();
}

void DeviceSearch::stopBrowser() { netServiceBrowser_.reset(); }

void DeviceSearch::resolveByName(const std::string& name) {
  stopNetService();
  netService_.emplace();
  netService_->id = ++lastId_;
  netService_->instance.name = name;
  netService_->instance.type = kServiceType;
  netService_->instance.domain = kServiceDomain;
  const std::uint64_t id = netService_->id;
  startResolving(*netService_);
  // The id is compared when the timer fires, so a time-out left over from an earlier name cannot
  // end the resolve of a newer one.
  netServiceTimer_ = std::make_unique<plat::Timer>(queue_, kSearchTimeout, false, [this, id] {
    if (netService_ && netService_->id == id) didNotResolve(id, "Timeout reached");
  });
  netServiceTimer_->start();
}

// The handlers capture the id and not the Service, because browsed services live in a vector that
// moves its elements when it grows or shrinks. Posting also settles the order: this method runs on
// the queue, so even an answer that arrives at once is looked at only after service.resolve has
// been set.
void DeviceSearch::startResolving(Service& service) {
  const std::uint64_t id = service.id;
  plat::net::ResolveHandlers handlers;
  handlers.resolved = [this, id](const plat::net::ResolvedService& resolved) {
    post([this, id, resolved] { didResolve(id, resolved); });
  };
  handlers.failed = [this, id](const std::string& error) {
    post([this, id, error] { didNotResolve(id, error); });
  };
  service.resolve = plat::net::dnsSd().resolve(service.instance, std::move(handlers));
}

void DeviceSearch::browse() {
  if (!resolvingServices_) resolvingServices_.emplace();
  stopBrowser();
  searviceSearchingTimer_.reset();
  // Destroys the previous browse's services together with their resolves, including failed ones
  // that had stayed in the list.
  resolvingServices_->clear();

  const std::uint64_t id = ++lastId_;
  browseId_ = id;
  browseFoundService_ = false;
  browseSeenNames_.clear();

  plat::net::BrowseHandlers handlers;
  handlers.found = [this, id](const plat::net::ServiceInstance& instance) {
    post([this, id, instance] { didFindService(id, instance); });
  };
  handlers.allForNow = [this, id] { post([this, id] { didFinishBrowsing(id); }); };
  handlers.failed = [this, id](const std::string& error) { post([this, id, error] { didNotSearch(id, error); }); };
  netServiceBrowser_ = plat::net::dnsSd().browse(kServiceType, kServiceDomain, std::move(handlers));

  searviceSearchingTimer_ =
      std::make_unique<plat::Timer>(queue_, kSearchTimeout, false, [this] { onServiceSearchingTimeout(); });
  searviceSearchingTimer_->start();
}

void DeviceSearch::didFindService(std::uint64_t browse, const plat::net::ServiceInstance& instance) {
  if (browse != browseId_ || !netServiceBrowser_ || !resolvingServices_) return;
  // The same instance seen on another interface or protocol is one device.
  if (std::find(browseSeenNames_.begin(), browseSeenNames_.end(), instance.name) != browseSeenNames_.end()) return;
  // The name stays here after its service has resolved and left the list, so a later sighting in
  // the same browse does not resolve and report it again.
  browseSeenNames_.push_back(instance.name);
  browseFoundService_ = true;
  Service& service = resolvingServices_->emplace_back();
  service.id = ++lastId_;
  service.instance = instance;
  startResolving(service);
}

void DeviceSearch::didFinishBrowsing(std::uint64_t browse) {
  // Everything known has been found: like a browser told that no more
  // results are coming, it stops (the time-out keeps running). Before it
  // found anything it keeps looking.
  if (browse == browseId_ && browseFoundService_) stopBrowser();
}

// Only logs. The time-out stays armed, so a browse that found nothing still ends with its report
// unless it is replaced first.
void DeviceSearch::didNotSearch(std::uint64_t browse, const std::string& error) {
  if (browse != browseId_) return;
  WIFI_LOG("### netServiceBrowser:didNotSearch: %s", error.c_str());
}

// The pointer is good only until resolvingServices_ next changes.
DeviceSearch::Service* DeviceSearch::resolvingService(std::uint64_t id) {
  if (!resolvingServices_) return nullptr;
  for (Service& service : *resolvingServices_) {
    if (service.id == id) return &service;
  }
  return nullptr;
}

void DeviceSearch::didResolve(std::uint64_t id, const plat::net::ResolvedService& resolved) {
  const bool byName = netService_ && netService_->id == id && netService_->resolve;
  Service* browsed = byName ? nullptr : resolvingService(id);
  if (!byName && (!browsed || !browsed->resolve)) return;  // stopped meanwhile

  const std::optional<IPv4Endpoint> endpoint = firstIPv4Endpoint(resolved.addresses);
  if (byName) {
    stopNetService();
  } else {
    // The pointer's distance from data() is the index to erase: the third entry gives 2. After
    // this line browsed must not be used.
    resolvingServices_->erase(resolvingServices_->begin() + (browsed - resolvingServices_->data()));
    // With two services found, the time-out is dropped when the second one resolves. Had one
    // failed, its entry would remain, and kSearchTimedOut would still follow the earlier
    // kNotResolved.
    if (resolvingServices_->empty()) searviceSearchingTimer_.reset();
  }
  if (endpoint) report_(kResolved, endpoint->address.c_str(), endpoint->port);
}

void DeviceSearch::didNotResolve(std::uint64_t id, const std::string& error) {
  const bool byName = netService_ && netService_->id == id && netService_->resolve;
  Service* browsed = byName ? nullptr : resolvingService(id);
  if (!byName && (!browsed || !browsed->resolve)) return;

  WIFI_LOG("### netService:didNotResolve: %s", error.c_str());
  if (byName) {
    stopNetService();
  } else {
    browsed->resolve.reset();  // stays in the list until the next browse
  }
  report_(kNotResolved, nullptr, 0);
}

// Ends the resolves but keeps their entries, so answers already queued find no resolve and are
// dropped. The report comes even if some services resolved: three found and one resolved gives one
// kResolved, then kSearchTimedOut.
void DeviceSearch::onServiceSearchingTimeout() {
  if (resolvingServices_) {
    for (Service& service : *resolvingServices_) service.resolve.reset();
  }
  stopBrowser();
  searviceSearchingTimer_.reset();
  report_(kSearchTimedOut, nullptr, 0);
}

WiFiCore::SearchStateForTesting DeviceSearch::stateForTesting() {
  WiFiCore::SearchStateForTesting state;
  queue_->sync([&] {
    state.browsing = netServiceBrowser_ != nullptr;
    state.resolvingByName = netService_.has_value();
    state.resolvingServices = resolvingServices_ ? static_cast<int>(resolvingServices_->size()) : -1;
    if (resolvingServices_) {
      state.servicesStillResolving = static_cast<int>(std::count_if(
          resolvingServices_->begin(), resolvingServices_->end(), [](const Service& s) { return s.resolve != nullptr; }));
    }
    state.timeoutPending = searviceSearchingTimer_ && searviceSearchingTimer_->isRunning();
  });
  return state;
}

void DeviceSearch::resetForTesting() {
  queue_->sync([&] {
    stopNetService();
    stopBrowser();
    searviceSearchingTimer_.reset();
    resolvingServices_.reset();
    // A fresh id makes events still queued from the last browse fail their check.
    browseId_ = ++lastId_;
    browseFoundService_ = false;
    browseSeenNames_.clear();
  });
}

}  // namespace wifi
