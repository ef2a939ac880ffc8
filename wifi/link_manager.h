// The single WiFi link of the process: which WiFiThread runs, who started
// it, and under which id. Starting, stopping and deleting happen under one
// mutex, so racing callers start, stop and delete a link exactly once; the
// worker is joined outside that mutex, while later callers wait for the stop
// in progress to finish.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>

#include "wifi/wifi_link.h"
#include "wifi/wifi_thread.h"

namespace wifi {

class LinkManager {
 public:
  LinkManager() = default;
  ~LinkManager();

  WiFiLinkId start(const char* ipAddress, int port, unsigned int bufferSize, WiFiLinkOwner owner,
                   WiFiThreadCallback callback);
  void setCallback(WiFiLinkId link, WiFiThreadCallback callback);

  enum class Stop { Orderly, Forced };
  // Stops the link named by link; nothing when it is not the current one.
  void stop(WiFiLinkId link, Stop how);
  // Stops whatever link runs.
  void stopAny(Stop how);

  void wake();

  WiFiLinkId current() const;
  WiFiLinkOwner owner() const;

 private:
  // Stops the current link when matches(id) holds for it.
  template <typename Matches>
  void stopIf(Matches matches, Stop how, const char* operation);

  mutable std::mutex mutex_;
  std::condition_variable stopped_;
  bool stopping_ = false;
  std::unique_ptr<WiFiThread> thread_;
  WiFiLinkId id_ = 0;
  WiFiLinkOwner owner_ = WiFiLinkOwner::None;
  WiFiLinkId lastId_ = 0;
};

}  // namespace wifi
