// The one swappable backend of a platform facility (network information,
// DNS-SD, audio files, the clock): the facility's default backend unless a
// test has installed another.
//
// Readers get a reference without taking a lock and may still use it after
// a replacement (an idle queue's worker reads the clock while it spins), so
// no backend the slot ever held is destroyed: the default (usually the
// first real backend of the facility's list, see backend_list.h) is created
// on first use and lives for the process, and a replaced test backend is
// kept to the end too (tests replace a backend a few hundred times at most).
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace plat {

template <typename Interface>
class BackendSlot {
 public:
  using MakeDefault = std::shared_ptr<Interface> (*)();

  explicit BackendSlot(MakeDefault makeDefault) : makeDefault_(makeDefault) {}

  BackendSlot(const BackendSlot&) = delete;
  BackendSlot& operator=(const BackendSlot&) = delete;

  Interface& get() {
    if (Interface* current = current_.load(std::memory_order_acquire)) return *current;
    std::lock_guard lock(mutex_);
    if (Interface* current = current_.load(std::memory_order_acquire)) return *current;
    current_.store(fallback(), std::memory_order_release);
    return *current_.load(std::memory_order_relaxed);
  }

  // Installs replacement; null goes back to the default.
  void replace(std::shared_ptr<Interface> replacement) {
    std::lock_guard lock(mutex_);
    if (installed_) retired_.push_back(std::move(installed_));
    installed_ = std::move(replacement);
    current_.store(installed_ ? installed_.get() : fallback(), std::memory_order_release);
  }

 private:
  Interface* fallback() {  // under mutex_
    if (!fallback_) fallback_ = makeDefault_();
    return fallback_.get();
  }

  const MakeDefault makeDefault_;
  std::mutex mutex_;
  std::atomic<Interface*> current_{nullptr};
  std::shared_ptr<Interface> fallback_;  // the slot lives for the process, so does it
  std::shared_ptr<Interface> installed_;
  std::vector<std::shared_ptr<Interface>> retired_;
};

}  // namespace plat
