// A system-bus connection served by one thread: the thread waits in poll()
// on the bus and an eventfd (which wakes it for posted work and stops it),
// and every sd-bus call on the connection runs there.
#pragma once

#include <systemd/sd-bus.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/sdbus/sd_bus_owners.h"

namespace plat::sdbus {

class BusLoop {
 public:
  using Work = std::function<void()>;
  // Called on the loop's thread when the connection ends (sd-bus's error).
  using Ended = std::function<void(int error)>;

  BusLoop() = default;
  ~BusLoop() { stop(); }
  BusLoop(const BusLoop&) = delete;
  BusLoop& operator=(const BusLoop&) = delete;

  // Opens the system bus and starts the thread; false with the cause.
  bool start(std::string* error, Ended ended = nullptr);
  // Stops the thread (from the thread itself: lets it end on its own).
  // Posted work not yet run is dropped.
  void stop();
  // Runs work on the loop's thread.
  void post(Work work);
  // The connection: for the loop's thread (and before start's thread runs).
  sd_bus* bus() const { return bus_.bus; }

  // Sends a method call; done gets the reply (an error reply too) on the
  // loop's thread. Loop thread only. Returns sd-bus's result of sending.
  int callAsync(sd_bus_message* call, std::function<void(sd_bus_message* reply)> done);

 private:
  void run(Ended ended);

  Bus bus_;
  int wake_ = -1;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::vector<Work> work_;
};

}  // namespace plat::sdbus
