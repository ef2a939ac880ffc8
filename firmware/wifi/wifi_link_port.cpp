#include <mutex>

#include "firmware/wifi/link_port.h"
#include "wifi/wifi_link.h"

namespace praxen {
namespace {

constexpr unsigned int kLinkBufferSize = kLinkSendBufferSize;

// The handler of the updater's link. The worker calls the C function below;
// a stop first ends the worker and only then drops the handler, so the lock
// is never held by a stop that waits for the worker.
struct LinkHandler {
  std::mutex mutex;
  LinkPort::EventHandler handler;
};

LinkHandler& linkHandler() {
  static LinkHandler* const instance = new LinkHandler();  // a worker may report while the process exits
  return *instance;
}

extern "C" void onThreadCallbackFirmwareUpdater(int state, unsigned char* data, unsigned long* length) {
  LinkHandler& h = linkHandler();
  std::lock_guard lock(h.mutex);
  if (h.handler) h.handler(state, data, length);
}

}  // namespace

std::uint64_t WiFiLinkPort::start(const std::string& address, int port, EventHandler handler) {
  WiFiLink& core = WiFiLink::shared();
  if (core.currentThread() != 0) return 0;  // another user's link: not ours to stop
  {
    LinkHandler& h = linkHandler();
    std::lock_guard lock(h.mutex);
    h.handler = std::move(handler);
  }
  const std::uint64_t link = core.startThreadWithIPAddress(address.c_str(), port, kLinkBufferSize,
                                                           WiFiLinkOwner::FirmwareUpdater,
                                                           &onThreadCallbackFirmwareUpdater);
  if (link == 0) {
    LinkHandler& h = linkHandler();
    std::lock_guard lock(h.mutex);
    h.handler = nullptr;
  }
  return link;
}

void WiFiLinkPort::stop(std::uint64_t link) {
  if (link == 0) return;
  WiFiLink::shared().stopThread(link);
  // Our worker has ended; a link started since belongs to another user,
  // with a callback of its own.
  LinkHandler& h = linkHandler();
  std::lock_guard lock(h.mutex);
  h.handler = nullptr;
}

}  // namespace praxen

namespace praxen {

void WiFiLinkPort::wake() { WiFiLink::shared().wakeThread(); }

}  // namespace praxen
