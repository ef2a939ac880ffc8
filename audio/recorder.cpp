/*
 * Moves blocks from the capture thread to the disk: input() counts a block in and queues it, and a
 * task on the serial queue writes it under lock_ and counts it out. The count has its own mutex,
 * so input() does not contend for the lock held during a disk write. isRecording_ is the gate that
 * a stop or a failed write closes.
 */
#include "audio/recorder.h"

#include "audio/audio_log.h"

namespace whistan {

plat::audio_file::FloatFormat recordingFormat() { return {44100, 2}; }

Recorder::Recorder() : fileWriteQueue_(plat::SerialQueue::create("Recorder: FileWrite")) {}

Recorder::~Recorder() {
  fileWriteQueue_->shutdown();
  std::lock_guard lock(lock_);
  closeFile();
}

bool Recorder::startRecord(const std::string& path, std::string* error) {
  std::lock_guard lock(lock_);
  // The file is tested as well because stopRecord clears isRecording_ before the queue is drained
  // and the file closed.
  if (isRecording_.load() || file_) {
    if (error) *error = "the recorder records already";
    return false;
  }
  file_ = plat::audio_file::audioFiles().createFloat(path, recordingFormat(), error);
  if (!file_) return false;
  destination_ = path;
  container_ = file_->container();
  frames_ = 0;
  isRecording_.store(true);
  return true;
}

void Recorder::input(StereoAudioBuffer buffer) {
  if (!isRecording_.load()) return;
  {
    std::unique_lock lock(queuedMutex_);
    if (queued_ >= kMaxQueuedBlocks) {
      // Half the queue at a time, so that a fast input and the writer do not
      // wake each other for every block.
      waiting_ = true;
      // With 64 blocks queued the capture thread sleeps here until 32 are left.
      roomInQueue_.wait(lock, [&] { return queued_ <= kMaxQueuedBlocks / 2; });
      waiting_ = false;
    }
    ++queued_;
  }
  // The shared reference keeps the recorder alive until the block is handled, so a Recorder must
  // be owned by a shared_ptr. The count drops even when write() discards the block, or a waiting
  // input would not wake after a failure.
  fileWriteQueue_->async([self = shared_from_this(), buffer = std::move(buffer)] {
    self->write(buffer);
    std::lock_guard lock(self->queuedMutex_);
    --self->queued_;
    if (self->waiting_ && self->queued_ <= kMaxQueuedBlocks / 2) self->roomInQueue_.notify_one();
  });
}

void Recorder::write(const StereoAudioBuffer& buffer) {
  std::lock_guard lock(lock_);
  if (!file_) return;
  // The block's frames are interleaved as the file takes them: written in
  // place, with no staging copy.
  const std::size_t n = buffer.sampleSize();
  if (file_->write(buffer.interleavedLR(), n)) {
    frames_ += n;
    return;
  }
  WHISTAN_LOG("### Recorder: writing %s failed after %zu frames; the recording stopped there", destination_.c_str(),
              frames_);
  failed_.store(true);
  isRecording_.store(false);
  closeFile();
}

void Recorder::stopRecord() {
  if (!isRecording_.exchange(false)) return;
  // Every block queued before the stop is written first.
  fileWriteQueue_->sync([] {});
  // Taken only after the drain: the queued writes need this lock, and holding it across sync would
  // deadlock.
  std::lock_guard lock(lock_);
  closeFile();
}

void Recorder::closeFile() {
  if (!file_) return;
  // Asked before the writer is closed and released; it decides below whether the file is removed.
  const bool empty = file_->framesWritten() == 0;
  if (!file_->close()) {
    WHISTAN_LOG("### Recorder: %s could not be completed", destination_.c_str());
    failed_.store(true);
  }
  file_.reset();
  if (empty) {
    std::string error;
    if (!plat::audio_file::audioFiles().remove(destination_, &error))
      WHISTAN_LOG("### Recorder: the empty file %s could not be removed: %s", destination_.c_str(), error.c_str());
  }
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
