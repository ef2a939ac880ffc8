/*
 * Runs one thread that alternates between posted work, sd_bus_process and poll(). A post appends
 * under the mutex and writes to the eventfd, so a sleeping poll returns and the next pass takes
 * the queue. Replies to callAsync arrive from inside sd_bus_process, hence on that same thread. To
 * stop, the flag is set before the eventfd is written, so the woken loop finds it set.
 */
#include "platform/sdbus/bus_loop.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <cstring>

namespace plat::sdbus {

bool BusLoop::start(std::string* error, Ended ended) {
  int r = sd_bus_open_system(&bus_.bus);
  if (r < 0) {
    if (error) *error = std::string("cannot open the system bus: ") + std::strerror(-r);
    return false;
  }
  wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_ < 0) {
    if (error) *error = std::string("cannot make an eventfd: ") + std::strerror(errno);
    return false;
  }
  thread_ = std::thread([this, ended = std::move(ended)] { run(ended); });
  return true;
}

void BusLoop::stop() {
  if (!thread_.joinable()) return;
  stopping_ = true;
  const std::uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wake_, &one, sizeof one);
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();
  } else {
    thread_.join();
  }
  // Under the lock that post takes: a thread that posts while the loop
  // stops never writes to the closed descriptor (or to one that has since
  // been reused); what it posts then is dropped with the loop.
  std::lock_guard lock(mutex_);
  ::close(wake_);
  wake_ = -1;
}

void BusLoop::post(Work work) {
  std::lock_guard lock(mutex_);
  if (wake_ < 0) return;
  work_.push_back(std::move(work));
  const std::uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wake_, &one, sizeof one);
}

void BusLoop::run(Ended ended) {
  while (!stopping_) {
    // Taking the whole queue in one swap lets work run without the mutex, so a work item may
    // itself post; what it adds waits for the next pass.
    std::vector<Work> work;
    {
      std::lock_guard lock(mutex_);
      work.swap(work_);
    }
    for (auto& w : work) w();
    int r = sd_bus_process(bus_.bus, nullptr);
    if (r > 0) continue;
    if (r < 0) {
      if (ended) ended(r);
      break;
    }
    std::uint64_t until = 0;
    int timeout = -1;
    if (sd_bus_get_timeout(bus_.bus, &until) >= 0 && until != UINT64_MAX) {
      timespec now{};
      clock_gettime(CLOCK_MONOTONIC, &now);
      // The deadline is absolute monotonic time in microseconds. Rounding up to milliseconds keeps
      // poll from waking early: 1500 left gives 2, a past deadline 0.
      const std::uint64_t nowUsec = static_cast<std::uint64_t>(now.tv_sec) * 1'000'000 + now.tv_nsec / 1000;
      timeout = until > nowUsec ? static_cast<int>((until - nowUsec + 999) / 1000) : 0;
    }
    pollfd fds[2] = {{sd_bus_get_fd(bus_.bus), static_cast<short>(sd_bus_get_events(bus_.bus)), 0},
                     {wake_, POLLIN, 0}};
    poll(fds, 2, timeout);
    // Reading resets the counter; otherwise poll would return at once on every pass.
    if (fds[1].revents & POLLIN) {
      std::uint64_t count;
      [[maybe_unused]] ssize_t n = ::read(wake_, &count, sizeof count);
    }
  }
}

namespace {
struct Pending {
  std::function<void(sd_bus_message*)> done;
};
}  // namespace

int BusLoop::callAsync(sd_bus_message* call, std::function<void(sd_bus_message* reply)> done) {
  auto* pending = new Pending{std::move(done)};
  sd_bus_slot* slot = nullptr;
  int r = sd_bus_call_async(
      bus_.bus, &slot, call,
      [](sd_bus_message* reply, void* userdata, sd_bus_error*) -> int {
        static_cast<Pending*>(userdata)->done(reply);
        return 0;
      },
      pending, 0);
  if (r < 0) {
    delete pending;
    return r;
  }
  // From here the slot frees pending when it is destroyed, reply or not.
  sd_bus_slot_set_destroy_callback(slot, [](void* userdata) { delete static_cast<Pending*>(userdata); });
  // A floating slot belongs to the bus; without this the unref below would cancel the call.
  sd_bus_slot_set_floating(slot, 1);
  sd_bus_slot_unref(slot);
  return r;
}

}  // namespace plat::sdbus
