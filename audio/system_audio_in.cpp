/*
 * Opens a capture stream and passes its blocks on two ways: a copy to the sampling callback
 * through a process-wide serial queue, and a StereoAudioBuffer straight to the receiver on the
 * capture thread. Starting and stopping are serialised by streamMutex_, which the block path does
 * not take, so blocks can go on arriving while stopInput holds it.
 */
#include "audio/system_audio_in.h"

#include <cstring>

#include "audio/audio_log.h"
#include "platform/runtime/serial_queue.h"

namespace whistan {
namespace {

// Where sampling callbacks run; lives for the process.
plat::SerialQueue& samplingQueue() {
  // The pointer is deliberately not deleted, so the queue outlasts the destructors of static
  // objects at exit.
  static auto* queue = new std::shared_ptr<plat::SerialQueue>(plat::SerialQueue::create("Whistan: Sampling"));
  return **queue;
}

}  // namespace

// The queue is serial, so once this empty task has run, the callbacks queued before it have
// returned.
void waitForSamplingCallbacks() { samplingQueue().sync([] {}); }

SystemAudioIn::SystemAudioIn(double sampleRate, std::string deviceUid)
    : sampleRate_(sampleRate), deviceUid_(std::move(deviceUid)) {}

SystemAudioIn::~SystemAudioIn() { stopInput(); }

// Callbacks queued earlier keep the old pointer; a caller that retires it must also call
// waitForSamplingCallbacks.
void SystemAudioIn::setSamplingCallback(SamplingCallback callback) { samplingCallback_.store(callback); }

void SystemAudioIn::setAudioReceivable(std::shared_ptr<AudioReceivable> receivable) {
  std::lock_guard lock(receivableMutex_);
  receivable_ = std::move(receivable);
}

bool SystemAudioIn::startInput() {
  std::lock_guard lock(streamMutex_);
  if (stream_) {
    WHISTAN_LOG("### SystemAudioIn: the input of \"%s\" runs already", deviceUid_.c_str());
    return false;
  }
  plat::audio_in::StreamConfig config;
  config.sampleRate = static_cast<int>(sampleRate_);
  config.framesPerBlock = numberOfSamples;
  std::string error;
  std::unique_ptr<plat::audio_in::CaptureStream> stream = plat::audio_in::audioInput().open(
      deviceUid_, config,
      [this](const float* samples, std::size_t frames, double sampleTime) { inputCallback(samples, frames, sampleTime); },
      &error);
  if (!stream || !stream->start(&error)) {
    // The stream, opened or not, is released here.
    WHISTAN_LOG("### SystemAudioIn: cannot capture from \"%s\": %s", deviceUid_.empty() ? "default" : deviceUid_.c_str(),
                error.c_str());
    return false;
  }
  stream_ = std::move(stream);
  return true;
}

bool SystemAudioIn::stopInput() {
  std::lock_guard lock(streamMutex_);
  if (!stream_) return false;
  stream_->stop();
  stream_.reset();
  return true;
}

bool SystemAudioIn::isRunning() const {
  std::lock_guard lock(streamMutex_);
  return stream_ != nullptr;
}

void SystemAudioIn::inputCallback(const float* samples, std::size_t frames, double sampleTime) {
  if (SamplingCallback callback = samplingCallback_.load()) {
    // Counts floats, not frames: 4096 frames give 8192, and that is the count the callback
    // receives.
    const std::size_t count = frames * 2;
    // Freed by the queue's task once the callback has returned.
    std::shared_ptr<float[]> block(new float[count]);
    std::memcpy(block.get(), samples, count * sizeof(float));
    samplingQueue().async([callback, block = std::move(block), count, sampleTime] {
      callback(block.get(), static_cast<int>(count), sampleTime);
    });
  }
  std::shared_ptr<AudioReceivable> receivable;
  {
    std::lock_guard lock(receivableMutex_);
    // The copy keeps the receiver alive during the call and lets the mutex go first:
    // Recorder::input can wait for the disk, and setAudioReceivable should not wait with it.
    receivable = receivable_;
  }
  if (receivable) receivable->input(StereoAudioBuffer(samples, frames * 2 * sizeof(float)));
}

}  // namespace whistan
