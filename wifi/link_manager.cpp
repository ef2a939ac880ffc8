/*
 * Keeps the one link behind a mutex, with stopping_ and stopped_ making starts and stops wait for
 * a stop in progress. A stop takes the thread out under the lock, ends it without the lock, then
 * clears the flag and wakes the waiters. Ids count up from 1 and are not reused, so an old id
 * cannot name a newer link.
 */
#include "wifi/link_manager.h"

#include "wifi/wifi_log.h"

namespace wifi {

LinkManager::~LinkManager() { stopAny(Stop::Orderly); }

WiFiLinkId LinkManager::start(const char* ipAddress, int port, unsigned int bufferSize, WiFiLinkOwner owner,
                              WiFiThreadCallback callback) {
  if (!ipAddress) {
    WIFI_LOG("### startThreadWithIPAddress refused: no address");
    return 0;
  }
  // The worker must not wait below: the stop it would wait for is itself waiting for the worker to
  // end.
  if (WiFiThread::isWorkerThread()) {
    WIFI_LOG("### startThreadWithIPAddress refused: called from a link callback");
    return 0;
  }
  std::unique_lock lock(mutex_);
  stopped_.wait(lock, [this] { return !stopping_; });
  if (thread_) return 0;
  auto thread = std::make_unique<WiFiThread>();
  thread->setCallback(callback);
  // On failure the local thread is destroyed and the id, owner and counter stay as they were.
  if (!thread->start(ipAddress, port, bufferSize)) return 0;
  thread_ = std::move(thread);
  id_ = ++lastId_;
  owner_ = owner;
  return id_;
}

void LinkManager::setCallback(WiFiLinkId link, WiFiThreadCallback callback) {
  std::lock_guard lock(mutex_);
  if (thread_ && link != 0 && link == id_) thread_->setCallback(callback);
}

template <typename Matches>
void LinkManager::stopIf(Matches matches, Stop how, const char* operation) {
  if (WiFiThread::isWorkerThread()) {
    WIFI_LOG("### %s refused: called from a link callback", operation);
    return;
  }
  std::unique_ptr<WiFiThread> thread;
  {
    std::unique_lock lock(mutex_);
    // A stop in progress finishes first, so that when this returns the
    // link it meant has ended whoever stopped it.
    stopped_.wait(lock, [this] { return !stopping_; });
    if (!thread_ || !matches(id_)) return;
    // With the pointer moved out, current() and wake() need not wait while the worker ends, even
    // when one of its callbacks calls them.
    thread = std::move(thread_);
    id_ = 0;
    owner_ = WiFiLinkOwner::None;
    stopping_ = true;
  }
  if (how == Stop::Forced) {
    thread->forceStop();
  } else {
    thread->stop();
  }
  // Deleted before stopping_ is cleared, so a waiting start cannot overlap the old link.
  thread.reset();
  {
    std::lock_guard lock(mutex_);
    stopping_ = false;
  }
  stopped_.notify_all();
}

void LinkManager::stop(WiFiLinkId link, Stop how) {
  if (link == 0) return;
  stopIf([link](WiFiLinkId current) { return current == link; }, how,
         how == Stop::Forced ? "forceStopThread" : "stopThread");
}

void LinkManager::stopAny(Stop how) {
  stopIf([](WiFiLinkId) { return true; }, how, how == Stop::Forced ? "forceStopThread" : "stopThread");
}

void LinkManager::wake() {
  std::lock_guard lock(mutex_);
  if (thread_) thread_->wake();
}

WiFiLinkId LinkManager::current() const {
  std::lock_guard lock(mutex_);
  return id_;
}

WiFiLinkOwner LinkManager::owner() const {
  std::lock_guard lock(mutex_);
  return owner_;
}

}  // namespace wifi
