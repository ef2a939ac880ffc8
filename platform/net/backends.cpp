// The network backends of the process: the first real backend of each list
// unless a test has installed another (the virtual ones in virtual/).
#include "platform/net/dns_sd.h"
#include "platform/net/linux/dns_sd.h"
#include "platform/net/linux/network_info.h"
#include "platform/net/network_info.h"
#include "platform/runtime/backend_list.h"
#include "platform/runtime/backend_slot.h"

namespace plat::net {
namespace {

const BackendEntry<NetworkInfo> kNetworkInfoBackends[] = {
    {"networkmanager", true, []() -> std::shared_ptr<NetworkInfo> { return std::make_shared<NetworkManagerInfo>(); }},
};

const BackendEntry<DnsSd> kDnsSdBackends[] = {
    {"avahi", true, []() -> std::shared_ptr<DnsSd> { return std::make_shared<AvahiDnsSd>(); }},
};

BackendSlot<NetworkInfo>& networkSlot() {
  static auto* slot = new BackendSlot<NetworkInfo>([] {
    return openBackend<NetworkInfo>(kNetworkInfoBackends, "network information", "", nullptr, nullptr);
  });
  return *slot;
}

BackendSlot<DnsSd>& dnsSdSlot() {
  static auto* slot =
      new BackendSlot<DnsSd>([] { return openBackend<DnsSd>(kDnsSdBackends, "DNS-SD", "", nullptr, nullptr); });
  return *slot;
}

}  // namespace

NetworkInfo& networkInfo() { return networkSlot().get(); }
void setNetworkInfoForTesting(std::shared_ptr<NetworkInfo> info) { networkSlot().replace(std::move(info)); }

DnsSd& dnsSd() { return dnsSdSlot().get(); }
void setDnsSdForTesting(std::shared_ptr<DnsSd> backend) { dnsSdSlot().replace(std::move(backend)); }

}  // namespace plat::net
