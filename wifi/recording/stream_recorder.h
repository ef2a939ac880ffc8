// One recording of the instrument's audio stream: the stream parser, the
// WAVE file the audio blocks go into unchanged, and the float samples and
// block headers handed to the host.
//
// Each "WAVE" body is written with one write, whole frames only: the 1 to 3
// bytes of a body that is not a whole number of 4-byte frames are dropped
// (from the file and from the samples alike), so that every later block
// still starts on a left sample. A body cut short by a header at the start
// of a read is written and delivered at once. An end tag first delivers
// the samples that still wait, then reports its header; the recorder then
// asks for the link to be stopped, in order after "ENDW" and "WFUL", at
// once after "FAIL" and after a stream error.
//
// The first write to the file that fails (a full disk) stops the
// recording: the file is closed at once, so that its header counts the
// audio written before the failure and nothing after it; the host hears of
// it through writeFailed, no later body, sample or header is handed over,
// and the link is to be stopped at once.
//
// Knows nothing of sockets or threads: one thread (the link's worker) feeds
// it, and its owner closes it once that thread is done.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "platform/audio_file/audio_file.h"
#include "wifi/recording/sample_converter.h"
#include "wifi/recording/stream_parser.h"

namespace recording {

// The recording's file format: 44100 Hz, 2 channels, signed 16-bit.
plat::audio_file::PcmFormat recordingFormat();

class StreamRecorder final : private StreamParser::Listener, private SampleConverter::Sink {
 public:
  class Host {
   public:
    virtual void receivedHeader(int code) = 0;
    virtual void sampled(const float* samples, int count, long long timestamp) = 0;
    // The file could not be written; the recording has stopped.
    virtual void writeFailed() {}
    // The stream broke its format (a block length above the cap); the
    // recording has stopped following it.
    virtual void streamBroken() {}

   protected:
    ~Host() = default;
  };

  enum class Ending { None, Orderly, Forced };

  StreamRecorder(std::unique_ptr<plat::audio_file::AudioFileWriter> file, Host& host,
                 std::uint32_t maxBodyLength = kMaxBodyLength);
  ~StreamRecorder();

  // One read of the stream. Answers how the link is to end when this read
  // ended the stream, else None (also for every read after the end).
  Ending received(const unsigned char* data, std::size_t length);

  // Drops a body still being collected (it is not written) and closes the
  // file. Answers whether the file was complete (every write and the close
  // succeeded). Later calls do nothing and answer the same.
  bool close();

  bool isOpen() const { return file_ != nullptr; }
  // A write to the file failed and stopped the recording.
  bool writeFailed() const { return writeFailed_; }
  bool ended() const { return parser_.ended(); }
  std::size_t bytesWritten() const { return bytesWritten_; }
  std::size_t bytesDropped() const { return bytesDropped_; }
  const SampleConverter& converter() const { return converter_; }

 private:
  void onBody(const unsigned char* data, std::size_t length, bool cutShort) override;
  void onHeader(const BlockHeader& header) override;
  void onStreamError(std::uint32_t length) override;
  void deliver(const float* samples, int count, long long timestamp) override;
  void stopAfterFailedWrite();

  std::unique_ptr<plat::audio_file::AudioFileWriter> file_;
  Host& host_;
  std::uint32_t maxBodyLength_;
  StreamParser parser_;
  SampleConverter converter_;
  Ending ending_ = Ending::None;
  bool complete_ = true;
  bool writeFailed_ = false;
  std::size_t bytesWritten_ = 0;
  std::size_t bytesDropped_ = 0;
};

}  // namespace recording
