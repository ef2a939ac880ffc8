// A NetworkInfo whose answers a test sets.
#pragma once

#include <mutex>

#include "platform/net/network_info.h"

namespace plat::net {

class VirtualNetworkInfo final : public NetworkInfo {
 public:
  void setWifiState(WifiState state) {
    std::lock_guard lock(mutex_);
    state_ = std::move(state);
  }

  WifiState wifiState() override {
    std::lock_guard lock(mutex_);
    return state_;
  }

 private:
  std::mutex mutex_;
  WifiState state_;
};

}  // namespace plat::net
