// Writes the blocks of a recording input into an audio file, in capture
// order, on its own serial queue "Recorder: FileWrite".
//
// The file is opened by startRecord, before the input starts, so the first
// block already finds it. At most kMaxQueuedBlocks blocks (about 6 s of
// audio) wait for the disk: a block beyond that waits in input() until half
// of them are written. A disk that stalls for longer costs the device an
// overrun (which the input logs) instead of unbounded memory, and an input
// faster than real time (the virtual input at full speed) goes as fast as
// the file takes it, in memory that is re-used. stopRecord writes every block queued before it,
// then closes the file; a file that holds no frames is removed. A block
// that cannot be written ends the recording at once: the file is closed
// with the frames written before it, later blocks are dropped, and
// failed() answers true.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "audio/system_audio_in.h"
#include "platform/audio_file/audio_file.h"
#include "platform/runtime/serial_queue.h"

namespace whistan {

class Recorder final : public AudioReceivable, public std::enable_shared_from_this<Recorder> {
 public:
  static constexpr std::size_t kMaxQueuedBlocks = 64;

  Recorder();
  ~Recorder();

  // Creates the file at path, 32-bit float stereo at 44100 Hz in the
  // container of the path's extension, and starts accepting blocks. False,
  // with error set, when the file cannot be created; the recorder then stays
  // stopped.
  bool startRecord(const std::string& path, std::string* error);

  // Queues the block for writing; returns at once.
  void input(StereoAudioBuffer buffer) override;

  // Writes what is queued, closes the file (removing it when empty). Does
  // nothing when the recorder is not recording. Not from the write queue.
  void stopRecord();

  bool isRecording() const { return isRecording_.load(); }
  // A block could not be written or the file not completed.
  bool failed() const { return failed_.load(); }
  // Frames in the file so far.
  std::size_t framesWritten() const;
  // The container and sample encoding of the open (or last) file.
  plat::audio_file::Container container() const;

 private:
  void write(const StereoAudioBuffer& buffer);
  void closeFile();  // under lock_

  std::shared_ptr<plat::SerialQueue> fileWriteQueue_;
  std::mutex queuedMutex_;
  std::condition_variable roomInQueue_;
  std::size_t queued_ = 0;  // blocks handed to the queue and not yet written
  bool waiting_ = false;    // an input waits for room
  std::atomic<bool> isRecording_{false};
  std::atomic<bool> failed_{false};
  mutable std::mutex lock_;  // guards the members below
  std::string destination_;
  std::unique_ptr<plat::audio_file::FloatFileWriter> file_;
  plat::audio_file::Container container_;
  std::size_t frames_ = 0;
};

// The format of every recording: 44100 Hz, 2 channels, 32-bit float.
plat::audio_file::FloatFormat recordingFormat();

}  // namespace whistan
