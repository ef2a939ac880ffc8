// Writes the blocks of a recording input into an audio file, in capture
// order, on its own serial queue "Recorder: FileWrite".
//
// A recording goes: arm() (blocks are accepted and held), the input
// starts, startRecord() creates the file and the held blocks go into it
// from the first one on. A start that fails anywhere touches no file: the
// input starts before the file is created, and cancel() drops what was
// held.
//
// The capture thread never waits for the disk: at most kMaxQueuedBlocks
// blocks (about 24 s of audio, 8 MiB) wait for the writer; a block beyond
// that is dropped and counted (droppedFrames()), with a line in the log
// when the dropping begins and one when it ends. Only an input without a
// clock of its own (the virtual input at full speed) is made to wait for
// room instead, so that it goes as fast as the file takes it.
//
// stopRecord writes every block queued before it, then closes the file; a
// file that holds no frames is removed. A block that cannot be written
// ends the recording at once: the file is closed with the frames written
// before it, later blocks are dropped, and failed() answers true. An input
// that ends by itself ends the recording after its last block: the file is
// closed with everything captured, ended() answers true, and failed() too
// when the input failed (failure() says why). A frame limit ends it the
// same way once the file holds that many frames.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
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
  static constexpr std::size_t kMaxQueuedBlocks = 256;

  Recorder();
  ~Recorder();

  // Accepts blocks from now on and holds them until startRecord or cancel.
  // frameLimit: the recording ends by itself once the file holds this many
  // frames (0: no limit).
  void arm(std::uint64_t frameLimit = 0);

  // Creates the file at path, 32-bit float stereo at 44100 Hz in the
  // container of the path's extension; the blocks held since arm() go in
  // first. False, with error set, when the file cannot be created; the
  // recorder then stops and drops what it held.
  bool startRecord(const std::string& path, std::string* error);

  // Drops what is held and stops; no file is made.
  void cancel();

  // Queues the block for writing; returns at once.
  void input(StereoAudioBuffer buffer) override;
  void inputEnded(bool failed, const std::string& cause) override;
  void inputPaced(bool paced) override { waitsForRoom_.store(!paced); }

  // Writes what is queued, closes the file (removing it when empty). Does
  // nothing when the recorder is not recording. Not from the write queue.
  void stopRecord();

  bool isRecording() const { return isRecording_.load(); }
  // A block could not be written, the file not completed, or the input
  // failed.
  bool failed() const { return failed_.load(); }
  // The recording ended by itself: the input ended, or the frame limit.
  bool ended() const { return ended_.load(); }
  // Why it failed; empty when it did not.
  std::string failure() const;
  // Frames in the file so far.
  std::size_t framesWritten() const;
  // Frames dropped because the writer fell behind.
  std::uint64_t droppedFrames() const { return dropped_.load(); }
  // The container and sample encoding of the open (or last) file.
  plat::audio_file::Container container() const;

  // Runs in every write task before it takes the recorder's lock (tests).
  void setWriteHookForTesting(std::function<void()> hook);

 private:
  enum class State { Idle, Armed, Open, Closed };

  void write(const StereoAudioBuffer& buffer);
  // Waits (on the write queue) while the recorder is armed and has no file;
  // answers whether the file is open. Under lock.
  bool waitForFile(std::unique_lock<std::mutex>& lock);
  void fail(const std::string& why);  // under lock_
  void closeFile();                   // under lock_

  std::shared_ptr<plat::SerialQueue> fileWriteQueue_;
  std::mutex queuedMutex_;
  std::condition_variable roomInQueue_;
  std::size_t queued_ = 0;  // blocks handed to the queue and not yet written
  bool waiting_ = false;    // an input waits for room
  bool dropping_ = false;   // blocks are being dropped
  std::uint64_t droppedRun_ = 0;  // frames dropped in this run of drops
  std::atomic<bool> waitsForRoom_{false};
  std::atomic<bool> isRecording_{false};
  std::atomic<bool> failed_{false};
  std::atomic<bool> ended_{false};
  std::atomic<std::uint64_t> dropped_{0};
  std::function<void()> writeHook_;  // set before the recording starts
  mutable std::mutex lock_;  // guards the members below
  std::condition_variable fileReady_;
  State state_ = State::Idle;
  std::string destination_;
  std::string failure_;
  std::unique_ptr<plat::audio_file::FloatFileWriter> file_;
  plat::audio_file::Container container_;
  std::size_t frames_ = 0;
  std::uint64_t frameLimit_ = 0;
};

// The format of every recording: 44100 Hz, 2 channels, 32-bit float.
plat::audio_file::FloatFormat recordingFormat();

}  // namespace whistan
