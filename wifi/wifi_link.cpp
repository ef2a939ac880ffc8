/*
 * Forwards the exported link operations to one LinkManager, which does the work of starting,
 * stopping and waking. Stops that carry an id reach stop, and those without one reach stopAny,
 * each marked Orderly or Forced.
 */
#include "wifi/wifi_link.h"

#include "wifi/link_manager.h"
#include "wifi/wifi_core.h"

struct WiFiLink::Impl {
  wifi::LinkManager link;
};

// WiFiCore derives from WiFiLink, so this is the same object the C functions use, and whichever
// side asks first creates it.
WiFiLink& WiFiLink::shared() { return WiFiCore::sharedInstance(); }

WiFiLink::WiFiLink() : impl_(new Impl()) {}
WiFiLink::~WiFiLink() { delete impl_; }

WiFiLinkId WiFiLink::startThreadWithIPAddress(const char* ipAddress, int port, unsigned int bufferSize,
                                              WiFiLinkOwner owner, WiFiThreadCallback callback) {
  return impl_->link.start(ipAddress, port, bufferSize, owner, callback);
}

void WiFiLink::setThreadCallback(WiFiLinkId link, WiFiThreadCallback callback) {
  impl_->link.setCallback(link, callback);
}

void WiFiLink::stopThread(WiFiLinkId link) { impl_->link.stop(link, wifi::LinkManager::Stop::Orderly); }
void WiFiLink::forceStopThread(WiFiLinkId link) { impl_->link.stop(link, wifi::LinkManager::Stop::Forced); }
void WiFiLink::stopThread() { impl_->link.stopAny(wifi::LinkManager::Stop::Orderly); }
void WiFiLink::forceStopThread() { impl_->link.stopAny(wifi::LinkManager::Stop::Forced); }
void WiFiLink::wakeThread() { impl_->link.wake(); }
WiFiLinkId WiFiLink::currentThread() const { return impl_->link.current(); }
WiFiLinkOwner WiFiLink::currentThreadOwner() const { return impl_->link.owner(); }

// No connection is tried, so false says nothing about whether the address can be reached.
bool WiFiLink::dummyStart(const char*, int) { return false; }

