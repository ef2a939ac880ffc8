// Chooses the network backends of the process: the Linux ones unless a test
// has installed others.
#include <atomic>
#include <mutex>

#include "platform/net/dns_sd.h"
#include "platform/net/linux/dns_sd.h"
#include "platform/net/linux/network_info.h"
#include "platform/net/network_info.h"

namespace plat::net {
namespace {

// One replaceable backend. The default is created on first use and lives for
// the process; a replaced test backend stays referenced until the next
// replacement, so a late caller never sees a destroyed object.
template <typename Interface, typename Default>
class Slot {
 public:
  Interface& get() {
    Interface* current = current_.load(std::memory_order_acquire);
    if (current) return *current;
    std::lock_guard lock(mutex_);
    if (!fallback_) fallback_ = new Default();
    Interface* expected = nullptr;
    current_.compare_exchange_strong(expected, fallback_, std::memory_order_acq_rel);
    return *current_.load(std::memory_order_acquire);
  }

  void replace(std::shared_ptr<Interface> replacement) {
    std::lock_guard lock(mutex_);
    previous_ = installed_;
    installed_ = std::move(replacement);
    current_.store(installed_ ? installed_.get() : fallback_, std::memory_order_release);
  }

 private:
  std::mutex mutex_;
  std::atomic<Interface*> current_{nullptr};
  Interface* fallback_ = nullptr;
  std::shared_ptr<Interface> installed_;
  std::shared_ptr<Interface> previous_;
};

Slot<NetworkInfo, NetworkManagerInfo>& networkSlot() {
  static auto* slot = new Slot<NetworkInfo, NetworkManagerInfo>();
  return *slot;
}

Slot<DnsSd, AvahiDnsSd>& dnsSdSlot() {
  static auto* slot = new Slot<DnsSd, AvahiDnsSd>();
  return *slot;
}

}  // namespace

NetworkInfo& networkInfo() { return networkSlot().get(); }
void setNetworkInfoForTesting(std::shared_ptr<NetworkInfo> info) { networkSlot().replace(std::move(info)); }

DnsSd& dnsSd() { return dnsSdSlot().get(); }
void setDnsSdForTesting(std::shared_ptr<DnsSd> backend) { dnsSdSlot().replace(std::move(backend)); }

}  // namespace plat::net
