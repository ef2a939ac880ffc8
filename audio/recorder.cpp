#include "audio/recorder.h"

#include <algorithm>

#include "audio/audio_log.h"

namespace whistan {

plat::audio_file::FloatFormat recordingFormat() { return {44100, 2}; }

Recorder::Recorder() : fileWriteQueue_(plat::SerialQueue::create("Recorder: FileWrite")) {}

Recorder::~Recorder() {
  cancel();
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

void Recorder::input(StereoAudioBuffer buffer) {
  if (!isRecording_.load()) return;
  {
    std::unique_lock lock(queuedMutex_);
    if (queued_ >= kMaxQueuedBlocks) {
      if (waitsForRoom_.load()) {
        // Half the queue at a time, so that a fast input and the writer do
        // not wake each other for every block.
        waiting_ = true;
        roomInQueue_.wait(lock, [&] { return queued_ <= kMaxQueuedBlocks / 2 || !isRecording_.load(); });
        waiting_ = false;
      } else {
        if (!dropping_) {
          WHISTAN_LOG("### Recorder: the disk falls behind (%zu blocks wait); captured audio is dropped", queued_);
          dropping_ = true;
        }
        droppedRun_ += buffer.sampleSize();
        dropped_.fetch_add(buffer.sampleSize());
        return;
      }
    }
    if (dropping_) {
      WHISTAN_LOG("### Recorder: %llu frames (%.3f s) were dropped while the disk fell behind",
                  static_cast<unsigned long long>(droppedRun_), static_cast<double>(droppedRun_) / 44100.0);
      dropping_ = false;
      droppedRun_ = 0;
    }
    ++queued_;
  }
  fileWriteQueue_->async([self = shared_from_this(), buffer = std::move(buffer)] {
    if (self->writeHook_) self->writeHook_();
    self->write(buffer);
    std::lock_guard lock(self->queuedMutex_);
    --self->queued_;
    if (self->waiting_ && self->queued_ <= kMaxQueuedBlocks / 2) self->roomInQueue_.notify_one();
  });
}

void Recorder::write(const StereoAudioBuffer& buffer) {
  std::unique_lock lock(lock_);
  if (!waitForFile(lock)) return;
  std::size_t n = buffer.sampleSize();
  if (frameLimit_ > 0) n = static_cast<std::size_t>(std::min<std::uint64_t>(n, frameLimit_ - frames_));
  // The block's frames are interleaved as the file takes them: written in
  // place, with no staging copy.
  if (n > 0 && !file_->write(buffer.interleavedLR(), n)) {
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
  fileWriteQueue_->async([self = shared_from_this(), failed, cause] {
    std::unique_lock lock(self->lock_);
    if (!self->waitForFile(lock)) return;
    if (failed) {
      WHISTAN_LOG("### Recorder: the input failed; %s is closed with %zu frames: %s", self->destination_.c_str(),
                  self->frames_, cause.c_str());
      self->failure_ = cause;
      self->failed_.store(true);
    }
    self->ended_.store(true);
    self->isRecording_.store(false);
    self->closeFile();
  });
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
    roomInQueue_.notify_all();
  }
  // Every block queued before the stop is written first.
  fileWriteQueue_->sync([] {});
  std::lock_guard lock(lock_);
  closeFile();
  std::lock_guard queuedLock(queuedMutex_);
  if (dropping_) {
    WHISTAN_LOG("### Recorder: %llu frames (%.3f s) were dropped while the disk fell behind",
                static_cast<unsigned long long>(droppedRun_), static_cast<double>(droppedRun_) / 44100.0);
    dropping_ = false;
  }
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
