// What the WiFi firmware updater needs of the WiFi link: starting one link
// to the instrument with a handler for its events, and stopping it.
//
// WiFiLinkPort is the real one, over libtolvane's link (WiFiLink); tests drive
// the events of a port of their own.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace praxen {

// The send buffer of the update's link: every message of the update fits,
// and a run of block data goes out 16 packets per write.
inline constexpr unsigned int kLinkSendBufferSize = 16 * 1024;

class LinkPort {
 public:
  // The link's events (WiFiThreadCallback's states and arguments), on the
  // link's thread. ReadyToSend lends a buffer of kLinkSendBufferSize bytes.
  using EventHandler = std::function<void(int state, unsigned char* data, unsigned long* length)>;

  virtual ~LinkPort() = default;

  // Starts a link; answers its id, or 0 when none was started (another link
  // exists). The handler sees every event of that link.
  virtual std::uint64_t start(const std::string& address, int port, EventHandler handler) = 0;
  // Stops the link of that id in order; when it returns its worker has
  // ended and the handler is not called again. Nothing for another id.
  virtual void stop(std::uint64_t link) = 0;
  // Makes the running link take a message just placed at once.
  virtual void wake() = 0;
};

class WiFiLinkPort final : public LinkPort {
 public:
  std::uint64_t start(const std::string& address, int port, EventHandler handler) override;
  void stop(std::uint64_t link) override;
  void wake() override;
};

}  // namespace praxen
