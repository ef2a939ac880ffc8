#include "platform/runtime/serial_queue.h"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <string>
#include <thread>

#include "platform/runtime/log.h"

namespace plat {
namespace {

thread_local SerialQueue* tlsCurrent = nullptr;

// A task that throws is dropped with one line; the queue goes on with the
// next task. (A throw on a worker thread would otherwise end the process.)
void runCaught(const SerialQueue::Task& task, const std::string& label) noexcept {
  try {
    task();
  } catch (const std::exception& e) {
    log::platformf("rav.runtime", "SerialQueue", "### a task on queue %s failed: %s", label.c_str(), e.what());
  } catch (...) {
    log::platformf("rav.runtime", "SerialQueue", "### a task on queue %s failed", label.c_str());
  }
}

}  // namespace

// Shared between the queue object and its worker, so that a queue released
// from inside one of its own tasks can finish that task safely.
struct SerialQueue::Impl {
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<Task> tasks;
  std::atomic<std::size_t> queued{0};  // tasks.size(), readable without the lock
  bool sleeping = false;               // the worker waits on cv
  bool stopping = false;
  SerialQueue* owner = nullptr;
  std::thread worker;
  std::thread::id workerId;

  void run(std::string label) {
    // Thread names are at most 15 characters.
    pthread_setname_np(pthread_self(), label.substr(0, 15).c_str());
    std::unique_lock lock(mutex);
    for (;;) {
      if (tasks.empty() && !stopping) {
        lock.unlock();
        spinBriefly();
        lock.lock();
      }
      sleeping = true;
      cv.wait(lock, [&] { return stopping || !tasks.empty(); });
      sleeping = false;
      if (tasks.empty()) return;  // stopping and drained
      Task task = std::move(tasks.front());
      tasks.pop_front();
      queued.fetch_sub(1, std::memory_order_relaxed);
      SerialQueue* self = owner;
      lock.unlock();
      tlsCurrent = self;
      runCaught(task, label);
      task = nullptr;  // release captures before the next task
      tlsCurrent = nullptr;
      lock.lock();
    }
  }

  // Protocol work comes in bursts of hand-offs between queues and threads:
  // a worker that keeps looking for a short while after its last task
  // takes the next one without the cost of falling asleep and being woken.
  // The time comes from the runtime's clock. A clock that stands still (a
  // test's ManualClock) ends the spin after a few looks, and so does time
  // that goes back (a test installing or removing its clock meanwhile).
  void spinBriefly() {
    constexpr auto kSpin = std::chrono::microseconds(50);
    constexpr int kLooksAtAStillClock = 64;
    Clock::time_point last = clock().now();
    const Clock::time_point until = last + kSpin;
    int still = 0;
    while (queued.load(std::memory_order_relaxed) == 0) {
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
      const Clock::time_point now = clock().now();
      if (now >= until || now < last) return;
      if (now != last) {
        last = now;
        still = 0;
      } else if (++still == kLooksAtAStillClock) {
        return;
      }
    }
  }

};

std::shared_ptr<SerialQueue> SerialQueue::create(std::string label) {
  return std::shared_ptr<SerialQueue>(new SerialQueue(std::move(label)));
}

SerialQueue::SerialQueue(std::string label) : label_(std::move(label)), impl_(std::make_shared<Impl>()) {
  impl_->owner = this;
  // The worker keeps the shared state alive for as long as it runs.
  impl_->worker = std::thread([impl = impl_, l = label_] { impl->run(l); });
  impl_->workerId = impl_->worker.get_id();
}

SerialQueue::~SerialQueue() { shutdown(); }

void SerialQueue::shutdown() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
    impl_->cv.notify_all();
  }
  if (!impl_->worker.joinable()) return;
  if (std::this_thread::get_id() == impl_->workerId) {
    // Released from one of its own tasks: the worker finishes the queued
    // tasks and ends by itself; it must not find a dangling owner.
    std::lock_guard lock(impl_->mutex);
    impl_->owner = nullptr;
    tlsCurrent = nullptr;
    impl_->worker.detach();
    return;
  }
  impl_->worker.join();
}

void SerialQueue::async(Task task) {
  if (!impl_) return;
  bool wake;
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->stopping) return;
    impl_->tasks.push_back(std::move(task));
    impl_->queued.fetch_add(1, std::memory_order_relaxed);
    wake = impl_->sleeping;
  }
  if (wake) impl_->cv.notify_one();
}

bool SerialQueue::sync(const Task& task) {
  if (isCurrent() || !impl_) return false;
  std::mutex doneMutex;
  std::condition_variable doneCv;
  bool done = false;
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->stopping) return false;
    impl_->tasks.push_back([&] {
      // Marks the wait done also when task throws (the run loop logs it).
      struct Done {
        std::mutex& mutex;
        std::condition_variable& cv;
        bool& done;
        ~Done() {
          std::lock_guard doneLock(mutex);
          done = true;
          cv.notify_one();
        }
      } markDone{doneMutex, doneCv, done};
      task();
    });
    impl_->queued.fetch_add(1, std::memory_order_relaxed);
  }
  impl_->cv.notify_one();
  std::unique_lock doneLock(doneMutex);
  doneCv.wait(doneLock, [&] { return done; });
  return true;
}

void SerialQueue::after(Clock::duration delay, Task task) {
  std::weak_ptr<SerialQueue> weak = weak_from_this();
  clock().schedule(clock().now() + delay, [weak, task = std::move(task)]() mutable {
    if (auto queue = weak.lock()) queue->async(std::move(task));
  });
}

bool SerialQueue::isCurrent() const { return tlsCurrent == this; }

SerialQueue* SerialQueue::current() { return tlsCurrent; }

SerialQueue& mainQueue() {
  // Lives for the process, like a platform's main loop.
  static auto* queue = new std::shared_ptr<SerialQueue>(SerialQueue::create("main"));
  return **queue;
}

}  // namespace plat
