#include "audio/recorder.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <new>

#include "audio/audio_log.h"

namespace whistan {

plat::audio_file::FloatFormat recordingFormat() { return {44100, 2}; }

Recorder::Recorder() : fileWriteQueue_(plat::SerialQueue::create("Recorder: FileWrite")) {
  spare_.reserve(kMaxQueuedBlocks);
  // The writer runs for the recorder's life; the destructor ends it before
  // any member goes.
  fileWriteQueue_->async([this] { writeLoop(); });
}

Recorder::~Recorder() {
  cancel();
  {
    std::lock_guard lock(queuedMutex_);
    finishing_ = true;
    writerWake_.notify_one();
    roomInQueue_.notify_all();
  }
  fileWriteQueue_->shutdown();
  std::lock_guard lock(lock_);
  closeFile();
}

void Recorder::setWriteHookForTesting(std::function<void()> hook) { writeHook_ = std::move(hook); }

void Recorder::arm(std::uint64_t frameLimit) {
  std::lock_guard lock(lock_);
  if (state_ != State::Idle) return;
  state_ = State::Armed;
  frameLimit_ = frameLimit;
  isRecording_.store(true);
}

bool Recorder::startRecord(const std::string& path, std::string* error) {
  std::lock_guard lock(lock_);
  if (state_ == State::Idle) {
    state_ = State::Armed;
    isRecording_.store(true);
  }
  if (state_ != State::Armed) {
    if (error) *error = "the recorder has recorded already";
    return false;
  }
  file_ = plat::audio_file::audioFiles().createFloat(path, recordingFormat(), error);
  if (!file_) {
    state_ = State::Closed;
    isRecording_.store(false);
    fileReady_.notify_all();
    return false;
  }
  destination_ = path;
  container_ = file_->container();
  frames_ = 0;
  state_ = State::Open;
  fileReady_.notify_all();
  return true;
}

void Recorder::cancel() {
  isRecording_.store(false);
  std::lock_guard lock(lock_);
  if (state_ == State::Armed || state_ == State::Idle) state_ = State::Closed;
  fileReady_.notify_all();
}

bool Recorder::waitForFile(std::unique_lock<std::mutex>& lock) {
  fileReady_.wait(lock, [&] { return state_ != State::Armed; });
  return state_ == State::Open && file_ != nullptr;
}

void Recorder::input(const float* interleavedLR, std::size_t frames) {
  if (frames == 0 || !isRecording_.load()) return;
  Block block;
  {
    std::unique_lock lock(queuedMutex_);
    // A block that passed the check above as the recording stopped: the
    // writer may be gone already, so it is not queued.
    if (finishing_ || !isRecording_.load()) return;
    const bool holds = waitsForRoom_.load();
    if (queued_ >= (holds ? kHeldBlocks : kMaxQueuedBlocks)) {
      if (holds) {
        // Half of them at a time, so that a fast input and the writer do
        // not wake each other for every block.
        waiting_ = true;
        roomInQueue_.wait(lock, [&] { return queued_ <= kHeldBlocks / 2 || !isRecording_.load(); });
        waiting_ = false;
        if (queued_ >= kHeldBlocks) return;  // stopped while it waited
      } else {
        if (!dropping_) {
          WHISTAN_LOG("### Recorder: the disk falls behind (%zu blocks wait); captured audio is dropped", queued_);
          dropping_ = true;
        }
        droppedRun_ += frames;
        dropped_.fetch_add(frames);
        return;
      }
    }
    reportDroppedRunLocked();
    ++queued_;  // the slot is this block's from here on
    if (!spare_.empty()) {
      block = std::move(spare_.back());
      spare_.pop_back();
    }
  }
  // The copy, and the pool's growth, outside the lock: the writer goes on
  // meanwhile.
  const bool made = block.capacity < frames;
  const bool replaced = made && block.samples != nullptr;
  if (made) {
    block.samples.reset(new (std::nothrow) float[2 * frames]);
    block.capacity = block.samples ? frames : 0;
  }
  if (block.samples) {
    std::memcpy(block.samples.get(), interleavedLR, frames * 2 * sizeof(float));
    block.frames = frames;
  }
  std::lock_guard lock(queuedMutex_);
  if (replaced) ++buffersReleased_;
  if (!block.samples) {  // no memory for it: dropped and counted like a block the disk had no room for
    --queued_;
    dropped_.fetch_add(frames);
    return;
  }
  if (made) ++buffersMade_;
  ring_[(ringHead_ + ringCount_) % kMaxQueuedBlocks] = std::move(block);
  ++ringCount_;
  if (writerSleeping_) writerWake_.notify_one();
}

void Recorder::writeLoop() {
  std::vector<Block> released;  // spare buffers beyond what is kept, freed outside the lock
  std::unique_lock lock(queuedMutex_);
  for (;;) {
    if (ringCount_ > 0) {
      Block block = std::move(ring_[ringHead_]);
      ringHead_ = (ringHead_ + 1) % kMaxQueuedBlocks;
      --ringCount_;
      lock.unlock();
      if (writeHook_) writeHook_();
      write(block.samples.get(), block.frames);
      lock.lock();
      spare_.push_back(std::move(block));
      --queued_;
      if (waiting_ && queued_ <= kHeldBlocks / 2) roomInQueue_.notify_one();
      continue;
    }
    if (spare_.size() > kKeptSpareBlocks && !waitsForRoom_.load()) {
      // A device's recording caught up after a stall: the buffers it needed
      // go again. (An input without a clock is held at kHeldBlocks whenever
      // the disk is slower than it: its pool of as many stays.)
      released.assign(std::make_move_iterator(spare_.begin() + kKeptSpareBlocks),
                      std::make_move_iterator(spare_.end()));
      spare_.resize(kKeptSpareBlocks);
      buffersReleased_ += released.size();
      lock.unlock();
      released.clear();
      lock.lock();
      continue;
    }
    if (endPending_) {
      endPending_ = false;
      const bool failed = endFailed_;
      const std::string cause = std::move(endCause_);
      lock.unlock();
      finishInput(failed, cause);
      lock.lock();
      continue;
    }
    if (finishing_) return;
    writerSleeping_ = true;
    writerWake_.wait(lock);
    writerSleeping_ = false;
  }
}

void Recorder::write(const float* interleavedLR, std::size_t frames) {
  std::unique_lock lock(lock_);
  if (!waitForFile(lock)) return;
  std::size_t n = frames;
  if (frameLimit_ > 0) n = static_cast<std::size_t>(std::min<std::uint64_t>(n, frameLimit_ - frames_));
  // The block's frames are interleaved as the file takes them: written in
  // place, with no staging copy.
  if (n > 0 && !file_->write(interleavedLR, n)) {
    WHISTAN_LOG("### Recorder: writing %s failed after %zu frames; the recording stopped there", destination_.c_str(),
                frames_);
    fail("writing " + destination_ + " failed after " + std::to_string(frames_) +
         " frames (the disk may be full); the file holds the audio before");
    return;
  }
  frames_ += n;
  if (frameLimit_ > 0 && frames_ >= frameLimit_) {
    ended_.store(true);
    isRecording_.store(false);
    closeFile();
  }
}

void Recorder::inputEnded(bool failed, const std::string& cause) {
  // After the blocks queued before it, so the file keeps everything
  // captured.
  std::lock_guard lock(queuedMutex_);
  endPending_ = true;
  endFailed_ = failed;
  endCause_ = cause;
  if (writerSleeping_) writerWake_.notify_one();
}

void Recorder::finishInput(bool failed, const std::string& cause) {
  std::unique_lock lock(lock_);
  if (!waitForFile(lock)) return;
  if (failed) {
    WHISTAN_LOG("### Recorder: the input failed; %s is closed with %zu frames: %s", destination_.c_str(), frames_,
                cause.c_str());
    failure_ = cause;
    failed_.store(true);
  }
  ended_.store(true);
  isRecording_.store(false);
  closeFile();
}

void Recorder::fail(const std::string& why) {
  if (failure_.empty()) failure_ = why;
  failed_.store(true);
  isRecording_.store(false);
  closeFile();
}

void Recorder::stopRecord() {
  if (!isRecording_.exchange(false)) return;
  {
    std::lock_guard lock(lock_);
    if (state_ == State::Armed) state_ = State::Closed;  // never opened: what is held goes
    fileReady_.notify_all();
  }
  {
    std::lock_guard lock(queuedMutex_);
    finishing_ = true;
    roomInQueue_.notify_all();
    writerWake_.notify_one();
  }
  // Every block queued before the stop is written first: the writer task
  // returns once the ring is empty.
  fileWriteQueue_->sync([] {});
  std::lock_guard lock(lock_);
  closeFile();
  std::lock_guard queuedLock(queuedMutex_);
  reportDroppedRunLocked();
}

void Recorder::reportDroppedRunLocked() {
  if (!dropping_) return;
  WHISTAN_LOG("### Recorder: %llu frames (%.3f s) were dropped while the disk fell behind",
              static_cast<unsigned long long>(droppedRun_), static_cast<double>(droppedRun_) / 44100.0);
  dropping_ = false;
  droppedRun_ = 0;
}

void Recorder::closeFile() {
  if (state_ == State::Open) state_ = State::Closed;
  if (!file_) return;
  const bool empty = file_->framesWritten() == 0;
  if (!file_->close()) {
    WHISTAN_LOG("### Recorder: %s could not be completed", destination_.c_str());
    if (failure_.empty()) failure_ = destination_ + " could not be completed";
    failed_.store(true);
  }
  file_.reset();
  if (empty) {
    std::string error;
    if (!plat::audio_file::audioFiles().remove(destination_, &error))
      WHISTAN_LOG("### Recorder: the empty file %s could not be removed: %s", destination_.c_str(), error.c_str());
  }
}

std::size_t Recorder::queuedBlocks() const {
  std::lock_guard lock(queuedMutex_);
  return queued_;
}

std::size_t Recorder::blockBuffersMade() const {
  std::lock_guard lock(queuedMutex_);
  return buffersMade_;
}

std::size_t Recorder::blockBuffersHeld() const {
  std::lock_guard lock(queuedMutex_);
  return buffersMade_ - buffersReleased_;
}

std::string Recorder::failure() const {
  std::lock_guard lock(lock_);
  return failure_;
}

std::size_t Recorder::framesWritten() const {
  std::lock_guard lock(lock_);
  return frames_;
}

plat::audio_file::Container Recorder::container() const {
  std::lock_guard lock(lock_);
  return container_;
}

}  // namespace whistan
