#include "wifi/recording/stream_recorder.h"

#include "wifi/wifi_log.h"

namespace recording {
namespace {

constexpr std::size_t kBytesPerFrame = 4;

}  // namespace

plat::audio_file::PcmFormat recordingFormat() { return {44100, 2, 16}; }

StreamRecorder::StreamRecorder(std::unique_ptr<plat::audio_file::AudioFileWriter> file, Host& host,
                               std::uint32_t maxBodyLength)
    : file_(std::move(file)), host_(host), maxBodyLength_(maxBodyLength), parser_(*this, maxBodyLength),
      converter_(*this) {}

StreamRecorder::~StreamRecorder() { close(); }

StreamRecorder::Ending StreamRecorder::received(const unsigned char* data, std::size_t length) {
  if (parser_.ended() || writeFailed_) return Ending::None;
  parser_.feed(data, length);
  // Tested before ended(), because after a failed write the rest of the read is still parsed but
  // onHeader() ignores it, so an end tag there would leave ending_ at None.
  if (writeFailed_) return Ending::Forced;
  return parser_.ended() ? ending_ : Ending::None;
}

bool StreamRecorder::close() {
  parser_.dropHeldBody();
  if (!file_) return complete_;
  if (!file_->close()) {
    WIFI_LOG("### recording: the WAVE file could not be completed");
    complete_ = false;
  }
  // Without the file a second close() returns early with the stored result, which also lets the
  // destructor call it again.
  file_.reset();
  return complete_;
}

void StreamRecorder::onBody(const unsigned char* data, std::size_t length, bool cutShort) {
  if (writeFailed_) return;
  // A body of 4098 bytes gives 1024 frames: 4096 bytes are written and 2 are counted as dropped.
  const std::size_t frames = length / kBytesPerFrame;
  const std::size_t whole = frames * kBytesPerFrame;
  if (whole < length) bytesDropped_ += length - whole;
  if (file_ && whole > 0) {
    if (file_->write(data, whole)) {
      bytesWritten_ += whole;
    } else {
      stopAfterFailedWrite();
      return;
    }
  }
  // The full body length is passed, not the whole frames: 4094 bytes hold 4092 usable ones but do
  // not count as a short body.
  converter_.addBody(data, frames, length, cutShort);
}

void StreamRecorder::stopAfterFailedWrite() {
  WIFI_LOG("### recording: writing the WAVE file failed; the recording stops with %zu bytes of audio",
           bytesWritten_);
  // Set before the host is told, so the bodies and headers left in this read are ignored by the
  // callbacks.
  writeFailed_ = true;
  complete_ = false;
  // The header now counts what was written; the samples still waiting
  // were not written and are not delivered.
  if (!file_->close()) WIFI_LOG("### recording: the WAVE file could not be completed");
  file_.reset();
  host_.writeFailed();
}

void StreamRecorder::onHeader(const BlockHeader& header) {
  if (writeFailed_) return;
  switch (header.tag) {
    case BlockTag::Wave:
    case BlockTag::Start:
      break;
    case BlockTag::End:
    case BlockTag::Full:
      converter_.flush();
      ending_ = Ending::Orderly;
      break;
    case BlockTag::Fail:
      converter_.flush();
      ending_ = Ending::Forced;
      break;
  }
  host_.receivedHeader(static_cast<int>(header.tag));
}

void StreamRecorder::onStreamError(std::uint32_t length) {
  if (writeFailed_) return;
  WIFI_LOG("### recording: block length %u is above %u; the stream is not followed further", length,
           static_cast<unsigned>(maxBodyLength_));
  converter_.flush();
  ending_ = Ending::Forced;
  host_.streamBroken();
}

void StreamRecorder::deliver(const float* samples, int count, long long timestamp) {
  host_.sampled(samples, count, timestamp);
}

}  // namespace recording
