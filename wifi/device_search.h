// Finding the instrument on the local network: browsing for its DNS-SD
// type, or resolving one instance by name, and reporting IPv4 address and
// port.
//
// All of its state lives on one serial queue (the library's main queue): the
// backend's handlers and the 3-second time-outs only hand their events to
// that queue, where each is checked against the operation it belongs to, so
// an event of a replaced browse or an ended resolve changes nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/net/dns_sd.h"
#include "platform/runtime/serial_queue.h"
#include "platform/runtime/timer.h"
#include "wifi/wifi_core.h"

namespace wifi {

inline constexpr const char* kServiceType = "_vizud._ure";
inline constexpr const char* kServiceDomain = "local";

// One service instance being resolved, by name or found by a browse.
struct SearchedService {
  std::uint64_t id = 0;
  plat::net::ServiceInstance instance;
  std::unique_ptr<plat::net::DnsSdOperation> resolve;  // none once stopped
};

class DeviceSearch {
 public:
  // report(result, address or null, port) runs on the queue.
  using Report = std::function<void(int result, const char* address, int port)>;

  DeviceSearch(std::shared_ptr<plat::SerialQueue> queue, Report report);

  // A non-empty name resolves that instance; an empty one browses.
  // Returns at once; the work runs on the queue.
  void search(std::string name);

  WiFiCore::SearchStateForTesting stateForTesting();
  void resetForTesting();

 private:
  using Service = SearchedService;

  // All of these run on the queue.
  void resolveByName(const std::string& name);
  void browse();
  void startResolving(Service& service);
  void didFindService(std::uint64_t browse, const plat::net::ServiceInstance& instance);
  void didFinishBrowsing(std::uint64_t browse);
  void didNotSearch(std::uint64_t browse, const std::string& error);
  void didResolve(std::uint64_t service, const plat::net::ResolvedService& resolved);
  void didNotResolve(std::uint64_t service, const std::string& error);
  void onServiceSearchingTimeout();
  void stopBrowser();
  void stopNetService();
  Service* resolvingService(std::uint64_t id);

  // Hands work to the queue.
  void post(std::function<void()> work);

  std::shared_ptr<plat::SerialQueue> queue_;
  Report report_;
  std::uint64_t lastId_ = 0;

  std::optional<Service> netService_;                   // the resolve by name
  std::unique_ptr<plat::Timer> netServiceTimer_;        // its 3 seconds
  std::unique_ptr<plat::net::DnsSdOperation> netServiceBrowser_;
  std::uint64_t browseId_ = 0;
  bool browseFoundService_ = false;
  std::vector<std::string> browseSeenNames_;            // one report per instance and browse
  std::optional<std::vector<Service>> resolvingServices_;
  std::unique_ptr<plat::Timer> searviceSearchingTimer_;  // the browse's 3 seconds
};

}  // namespace wifi
