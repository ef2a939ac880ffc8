#include "wifi/recording/recording_session.h"

#include <cstring>

namespace recording {

RecordingSession::RecordingSession(std::unique_ptr<plat::audio_file::AudioFileWriter> file, bool quorel,
                                   HostCallbacks& callbacks)
    : quorel_(quorel), callbacks_(callbacks), recorder_(std::move(file), *this) {}

void RecordingSession::placeCommand(const char tag[4]) {
  unsigned char bytes[kCommandSize] = {};
  std::memcpy(bytes, tag, 4);
  command_.place(bytes, sizeof bytes);
}

// The mutex stays locked while the recorder calls the host, so nothing reached from a host
// callback may call close() on this thread: std::mutex is not recursive.
StreamRecorder::Ending RecordingSession::received(const unsigned char* data, std::size_t length) {
  std::lock_guard lock(mutex_);
  if (!recorder_.isOpen()) return StreamRecorder::Ending::None;
  return recorder_.received(data, length);
}

void RecordingSession::close() {
  command_.clear();
  std::lock_guard lock(mutex_);
  // After a failed write the recorder has already let go of its file, but open_ stays true until
  // this line.
  open_.store(false);
  recorder_.close();
}

void RecordingSession::receivedHeader(int code) {
  if (auto callback = callbacks_.receivedHeader.load()) callback(code);
}

void RecordingSession::writeFailed() {
  if (auto callback = callbacks_.receiving.load()) callback(kReceivingStateWriteFailed, kReceivingValueWriteFailed);
}

void RecordingSession::streamBroken() {
  if (auto callback = callbacks_.receiving.load()) callback(kReceivingStateWriteFailed, kReceivingValueStreamBroken);
}

void RecordingSession::sampled(const float* samples, int count, long long timestamp) {
  if (auto callback = callbacks_.sampling.load()) callback(samples, count, timestamp);
}

}  // namespace recording
