/*
 * Captures stereo float blocks from one input device and hands each to a sampling callback and to
 * a receiver. startInput opens a stream whose blocks arrive in inputCallback and whose own end
 * arrives in streamEnded. The sampling callback gets a copy later, on one serial queue shared by
 * every input, while the receiver gets the lent samples within the call. Separate mutexes guard
 * the stream, the callback, the receiver and the failure text.
 */
#include "audio/system_audio_in.h"

#include <cstring>

#include "audio/audio_log.h"
#include "platform/runtime/serial_queue.h"

namespace whistan {
namespace {

// Where sampling callbacks run; lives for the process.
plat::SerialQueue& samplingQueue() {
  // The pointer is never deleted, so the queue is not destroyed at exit while an input may still
  // hand it blocks.
  static auto* queue = new std::shared_ptr<plat::SerialQueue>(plat::SerialQueue::create("Whistan: Sampling"));
  return **queue;
}

// Sampling blocks queued and not yet called back, over every input.
std::atomic<std::size_t> samplingWaiting{0};

}  // namespace

// The queue is serial, so the empty task runs only after every callback queued before it.
void waitForSamplingCallbacks() { samplingQueue().sync([] {}); }

SystemAudioIn::SystemAudioIn(double sampleRate, std::string deviceUid)
    : sampleRate_(sampleRate), deviceUid_(std::move(deviceUid)) {}

SystemAudioIn::~SystemAudioIn() { stopInput(); }

void SystemAudioIn::setSamplingCallback(SamplingCallback callback) {
  std::lock_guard lock(samplingMutex_);
  samplingCallback_ = callback;
}

void SystemAudioIn::setAudioReceivable(std::shared_ptr<AudioReceivable> receivable) {
  std::lock_guard lock(receivableMutex_);
  receivable_ = std::move(receivable);
}

std::string SystemAudioIn::failure() const {
  std::lock_guard lock(failureMutex_);
  return failure_;
}

bool SystemAudioIn::startInput(std::string* error) {
  std::lock_guard lock(streamMutex_);
  const std::string device = deviceUid_.empty() ? "the default input" : "\"" + deviceUid_ + "\"";
  // An input that ended by itself leaves stream_ set, so ended_ is what tells a running one from a
  // finished one.
  if (stream_ && !ended_.load()) {
    WHISTAN_LOG("### SystemAudioIn: the input of %s runs already", device.c_str());
    if (error) *error = "the input of " + device + " runs already";
    return false;
  }
  if (stream_) {  // ended by itself: its thread is done, the device is released here
    stream_->stop();
    stream_.reset();
  }
  nextSampleTime_ = 0;
  ended_.store(false);
  lostFrames_.store(0);
  samplingDropped_.store(0);
  {
    std::lock_guard failureLock(failureMutex_);
    failure_.clear();
  }
  plat::audio_in::StreamConfig config;
  config.sampleRate = static_cast<int>(sampleRate_);
  config.framesPerBlock = numberOfSamples;
  std::string why;
  std::unique_ptr<plat::audio_in::CaptureStream> stream = plat::audio_in::audioInput().open(
      deviceUid_, config,
      [this](const float* samples, std::size_t frames, double sampleTime) { inputCallback(samples, frames, sampleTime); },
      [this](const plat::audio_in::StreamEnd& end) { streamEnded(end); }, &why);
  // Told before start(), so that the receiver knows whether to hold the input or drop blocks when
  // the first one comes.
  if (stream) {
    std::shared_ptr<AudioReceivable> receivable;
    {
      std::lock_guard receivableLock(receivableMutex_);
      receivable = receivable_;
    }
    if (receivable) receivable->inputPaced(stream->paced());
  }
  if (!stream || !stream->start(&why)) {
    // The stream, opened or not, is released here.
    WHISTAN_LOG("### SystemAudioIn: cannot capture from %s: %s", device.c_str(), why.c_str());
    if (error) *error = "cannot capture from " + device + ": " + why;
    return false;
  }
  stream_ = std::move(stream);
  return true;
}

bool SystemAudioIn::stopInput() {
  std::lock_guard lock(streamMutex_);
  if (!stream_) return false;
  const bool wasRunning = !ended_.load();
  // Runs under streamMutex_, which neither inputCallback nor streamEnded takes, so a block in
  // progress can still finish.
  stream_->stop();
  stream_.reset();
  return wasRunning;
}

bool SystemAudioIn::isRunning() const {
  std::lock_guard lock(streamMutex_);
  return stream_ != nullptr && !ended_.load();
}

void SystemAudioIn::inputCallback(const float* samples, std::size_t frames, double sampleTime) {
  const auto at = static_cast<std::uint64_t>(sampleTime);
  // With 1024 expected, a block of 512 frames at 1536 counts 512 as lost and makes 2048 the next
  // expected time.
  if (at > nextSampleTime_) {
    const std::uint64_t lost = at - nextSampleTime_;
    lostFrames_.fetch_add(lost);
    WHISTAN_LOG("### SystemAudioIn: %llu frames (%.3f s) of %s were lost before frame %llu",
                static_cast<unsigned long long>(lost), static_cast<double>(lost) / sampleRate_,
                deviceUid_.empty() ? "the default input" : deviceUid_.c_str(), static_cast<unsigned long long>(at));
  }
  nextSampleTime_ = at + frames;
  {
    std::lock_guard lock(samplingMutex_);
    if (SamplingCallback callback = samplingCallback_) {
      // A slow callback loses sampling blocks instead of growing the queue; the receiver still
      // gets them.
      if (samplingWaiting.load() >= kMaxSamplingBlocks) {
        samplingDropped_.fetch_add(frames);
      } else {
        const std::size_t count = frames * 2;
        // Freed by the queue's task once the callback has returned.
        std::shared_ptr<float[]> block(new float[count]);
        std::memcpy(block.get(), samples, count * sizeof(float));
        samplingWaiting.fetch_add(1);
        // The task captures nothing of this object, so it may run after the input is gone.
        samplingQueue().async([callback, block = std::move(block), count, sampleTime] {
          callback(block.get(), static_cast<int>(count), sampleTime);
          samplingWaiting.fetch_sub(1);
        });
      }
    }
  }
  // Called through a copied pointer, outside the lock: input() may wait for room, and
  // setAudioReceivable must not wait with it.
  std::shared_ptr<AudioReceivable> receivable;
  {
    std::lock_guard lock(receivableMutex_);
    receivable = receivable_;
  }
  if (receivable) receivable->input(samples, frames);
}

void SystemAudioIn::streamEnded(const plat::audio_in::StreamEnd& end) {
  // The cause is stored before ended_ is set, so whoever sees the end can already read why.
  if (end.failed) {
    std::lock_guard lock(failureMutex_);
    failure_ = end.cause.empty() ? "the input failed" : end.cause;
  }
  ended_.store(true);
  std::shared_ptr<AudioReceivable> receivable;
  {
    std::lock_guard lock(receivableMutex_);
    receivable = receivable_;
  }
  if (receivable) receivable->inputEnded(end.failed, failure());
}

}  // namespace whistan
