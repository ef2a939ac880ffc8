// One recording on the WiFi link: its stream recorder with the open WAVE
// file, the command waiting for the link ("STTR", "ENDR"), and the id of the
// link it runs on.
//
// The link's worker feeds it; the stop on the main queue closes it once the
// worker has ended. A mutex guards the recorder between the two, so a stop
// that races a late read still finds the file whole.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>

#include "wifi/wifi_core.h"
#include "wifi/wifi_link.h"
#include "wifi/recording/stream_recorder.h"

namespace recording {

// The link's send buffer: room for one 8-byte command.
inline constexpr unsigned int kLinkBufferSize = 16;
inline constexpr std::size_t kCommandSize = 8;

class RecordingSession final : private StreamRecorder::Host {
 public:
  // Receivers of the recording's headers and samples; read at every call.
  struct HostCallbacks {
    std::atomic<void (*)(int header)> receivedHeader{nullptr};
    std::atomic<void (*)(const float* samples, int count, long long timestamp)> sampling{nullptr};
  };

  RecordingSession(std::unique_ptr<plat::audio_file::AudioFileWriter> file, bool quorel, HostCallbacks& callbacks);

  bool quorel() const { return quorel_; }

  // The command waiting for the link.
  WiFiWaitingMessage& command() { return command_; }
  // Places "STTR" / "ENDR" and four zero bytes.
  void placeCommand(const char tag[4]);

  void setLink(WiFiLinkId link) { link_.store(link); }
  WiFiLinkId link() const { return link_.load(); }

  // One Received chunk, on the worker.
  StreamRecorder::Ending received(const unsigned char* data, std::size_t length);

  // Closes the file and drops the waiting command. Later calls do nothing.
  void close();
  // Takes no lock, so a host callback may ask.
  bool isOpen() const { return open_.load(); }

 private:
  void receivedHeader(int code) override;
  void sampled(const float* samples, int count, long long timestamp) override;

  const bool quorel_;
  HostCallbacks& callbacks_;
  WiFiWaitingMessage command_{kLinkBufferSize, [] { WiFiLink::shared().wakeThread(); }};
  std::atomic<WiFiLinkId> link_{0};
  std::atomic<bool> open_{true};
  mutable std::mutex mutex_;  // guards recorder_
  StreamRecorder recorder_;
};

}  // namespace recording
