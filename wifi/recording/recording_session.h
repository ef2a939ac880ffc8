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
// The receiving callback's report of a WAVE write that failed: state 7
// (ReceivingError) with value 2, told apart from the link's own errors
// (value 1).
inline constexpr int kReceivingStateWriteFailed = 7;
inline constexpr int kReceivingValueWriteFailed = 2;
// A stream that breaks its format (a block length above the cap): state 7
// with value 3.
inline constexpr int kReceivingValueStreamBroken = 3;

class RecordingSession final : private StreamRecorder::Host {
 public:
  // The host's callbacks; read at every call.
  struct HostCallbacks {
    std::atomic<void (*)(int state, int value)> receiving{nullptr};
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
  void writeFailed() override;
  void streamBroken() override;

  const bool quorel_;
  HostCallbacks& callbacks_;
  WiFiWaitingMessage command_{kLinkBufferSize, [] { WiFiLink::shared().wakeThread(); }};
  std::atomic<WiFiLinkId> link_{0};
  std::atomic<bool> open_{true};
  mutable std::mutex mutex_;  // guards recorder_
  StreamRecorder recorder_;
};

}  // namespace recording
