// The baseline: a link worker whose loop never waits. Each pass offers the
// send buffer (ReadyToSend), writes what was put there (Sent per write
// call), and receives without waiting (Received), then starts the next pass
// at once. Same events and callback as WiFiThread; it only differs in never
// sleeping between passes.
#pragma once

#include <atomic>
#include <string>
#include <thread>

#include "wifi/wifi_link.h"

class SpinningLink {
 public:
  ~SpinningLink() { stop(); }
  bool start(const std::string& ipAddress, int port, unsigned bufferSize, WiFiThreadCallback callback);
  void stop();

 private:
  void run(std::string ipAddress, int port, unsigned bufferSize);

  WiFiThreadCallback callback_ = nullptr;
  std::atomic<bool> stop_{false};
  std::thread worker_;
};
