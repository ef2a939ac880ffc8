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
// room instead, once kHeldBlocks blocks wait, until half of them are
// written: it goes as fast as the file takes it.
//
// A block is copied once, on the capture thread, into a block buffer of the
// recorder's pool, and written from there. The pool holds at most as many
// buffers as the queue holds blocks; a buffer that comes back from the
// writer is kept for the next block, so that a running recording allocates
// nothing per block once its pool has grown to what the queue needed (one
// or two buffers for a device that the disk keeps up with, kHeldBlocks for
// an input without a clock). When the writer of a device's recording has
// caught up after a stall, buffers beyond kKeptSpareBlocks go again, on the
// writer; an input without a clock keeps its pool for the recording.
//
// The blocks wait in a ring in capture order; one writer task, running for
// the recorder's life on its queue, takes them and sleeps when the ring is
// empty, and the capture thread wakes it only then.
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

class Recorder final : public AudioReceivable {
 public:
  static constexpr std::size_t kMaxQueuedBlocks = 256;
  // Blocks of an input without a clock that wait for the writer before the
  // input is held (1 MiB: enough to keep the writer busy, small enough to
  // stay in the processors' caches).
  static constexpr std::size_t kHeldBlocks = 32;
  // Spare block buffers kept once the writer has caught up with the input.
  static constexpr std::size_t kKeptSpareBlocks = 8;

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

  // Copies the block into a buffer of the pool and queues it for writing;
  // returns at once (unless the input has no clock and the queue is full).
  void input(const float* interleavedLR, std::size_t frames) override;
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

  // Blocks taken from the input and not yet written (or dropped).
  std::size_t queuedBlocks() const;
  // Block buffers the pool has made since the recorder was made, and the
  // ones it holds now (free, queued or being written).
  std::size_t blockBuffersMade() const;
  std::size_t blockBuffersHeld() const;

  // Runs before each block is written, before the writer takes the
  // recorder's lock (tests). Set before the recording starts.
  void setWriteHookForTesting(std::function<void()> hook);

 private:
  enum class State { Idle, Armed, Open, Closed };

  // A block buffer of the pool: room for capacity frames, frames of them
  // captured.
  struct Block {
    std::unique_ptr<float[]> samples;
    std::size_t capacity = 0;
    std::size_t frames = 0;
  };

  // The writer task: writes the ring's blocks in order, then the input's
  // end, and returns once the recorder finishes and the ring is empty.
  void writeLoop();
  void write(const float* interleavedLR, std::size_t frames);
  void finishInput(bool failed, const std::string& cause);
  // Waits (on the write queue) while the recorder is armed and has no file;
  // answers whether the file is open. Under lock.
  bool waitForFile(std::unique_lock<std::mutex>& lock);
  void fail(const std::string& why);  // under lock_
  void closeFile();                   // under lock_
  // The line for a run of dropped blocks that has ended; under queuedMutex_.
  void reportDroppedRunLocked();

  std::shared_ptr<plat::SerialQueue> fileWriteQueue_;
  mutable std::mutex queuedMutex_;  // guards the members down to droppedRun_
  std::condition_variable roomInQueue_;
  std::condition_variable writerWake_;
  std::size_t queued_ = 0;  // blocks taken from the input and not yet written
  bool waiting_ = false;    // an input waits for room
  bool writerSleeping_ = false;
  bool finishing_ = false;  // the writer task returns once the ring is empty
  bool endPending_ = false; // the input ended; the writer closes the file after the ring
  bool endFailed_ = false;
  std::string endCause_;
  Block ring_[kMaxQueuedBlocks];  // queued blocks, oldest at ringHead_
  std::size_t ringHead_ = 0;
  std::size_t ringCount_ = 0;
  std::vector<Block> spare_;  // the pool's free buffers (capacity reserved: never reallocated)
  std::size_t buffersMade_ = 0;
  std::size_t buffersReleased_ = 0;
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
