/*
 * Answers questions about the current WiFi network directly from the platform's network state, and
 * passes searches on to a DeviceSearch. The two kinds of answer travel differently: an SSID
 * request calls its callback before it returns, on the caller's thread, while search results
 * arrive later through a lambda bound to the main queue. The callbacks sit in atomics, so they can
 * be replaced while another thread reads them.
 */
#include "wifi/wifi_core.h"

#include <atomic>
#include <string>

#include "platform/net/network_info.h"
#include "platform/runtime/serial_queue.h"
#include "wifi/device_search.h"
#include "wifi/network_answers.h"

namespace {

constexpr int kSSIDDelivered = 0;
constexpr int kSSIDNotConnected = 5;
constexpr int kSSIDNoInterface = 6;

// shared_from_this needs the main queue to be owned by a shared_ptr already; otherwise it throws
// std::bad_weak_ptr.
std::shared_ptr<plat::SerialQueue> mainQueueHandle() {
  return std::shared_ptr<plat::SerialQueue>(plat::mainQueue().shared_from_this());
}

}  // namespace

// Members are destroyed in reverse order, so search, declared last, goes before the callbacks its
// lambda reads through this.
struct WiFiCore::Impl {
  std::atomic<TolvaneSSIDCallback> ssidCallback{nullptr};
  std::atomic<TolvaneSecurityTypeCallback> secTypeCallback{nullptr};
  std::atomic<TolvaneIPAddressSearchCallback> ipAddressSearchCallback{nullptr};
  wifi::DeviceSearch search{mainQueueHandle(), [this](int result, const char* address, int port) {
                              // One load serves both the test and the call, so a callback cleared
                              // in between cannot become a null call. Without a callback the
                              // result is dropped.
                              if (auto callback = ipAddressSearchCallback.load()) callback(result, address, port);
                            }};
};

WiFiCore& WiFiCore::sharedInstance() {
  // Lives for the process: a running link must never meet a destroyed core
  // during static destruction.
  static WiFiCore* instance = new WiFiCore();
  return *instance;
}

WiFiCore::WiFiCore() : impl_(new Impl()) {}
WiFiCore::~WiFiCore() { delete impl_; }

// --- Network information --------------------------------------------------------

void WiFiCore::setSSIDCallback(TolvaneSSIDCallback callback) { impl_->ssidCallback.store(callback); }
void WiFiCore::setSecurityTypeCallback(TolvaneSecurityTypeCallback callback) {
  impl_->secTypeCallback.store(callback);
}
void WiFiCore::setIPAddressSearchCallback(TolvaneIPAddressSearchCallback callback) {
  impl_->ipAddressSearchCallback.store(callback);
}

int WiFiCore::requestSSID() {
  // Linux asks no location permission: the request begins with the
  // interface.
  const plat::net::WifiState state = plat::net::networkInfo().wifiState();
  // The order of the checks decides the answer: with no callback set the result is 6 even when the
  // network is also not connected, and 5 needs both an interface and a callback.
  if (!state.hasInterface) return kSSIDNoInterface;
  TolvaneSSIDCallback callback = impl_->ssidCallback.load();
  if (!callback) return kSSIDNoInterface;
  if (!state.ssid) return kSSIDNotConnected;
  // Held in a local so that c_str() stays valid during the callback; a receiver that wants the
  // name later must copy it.
  const std::string text = wifi::ssidAsUtf8(*state.ssid);
  callback(kSSIDDelivered, text.c_str());
  return kSSIDDelivered;
}

int WiFiCore::getSecurityType() { return wifi::securityTypeAnswer(plat::net::networkInfo().wifiState()); }

bool WiFiCore::isWifiPoweredOn() {
  const plat::net::WifiState state = plat::net::networkInfo().wifiState();
  return state.hasInterface && state.poweredOn;
}

// --- Discovery --------------------------------------------------------------------

void WiFiCore::searchIPAddress(const char* name) { impl_->search.search(name ? name : ""); }

WiFiCore::SearchStateForTesting WiFiCore::searchStateForTesting() { return impl_->search.stateForTesting(); }
void WiFiCore::resetSearchForTesting() { impl_->search.resetForTesting(); }

// --- Settings panes -------------------------------------------------------------------

void WiFiCore::openLocationSetting(int) {}
void WiFiCore::openWiFiSetting() {}
