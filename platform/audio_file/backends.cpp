// Chooses the audio-file backend of the process: libsndfile unless a test
// has installed another.
#include <atomic>
#include <mutex>

#include "platform/audio_file/audio_file.h"
#include "platform/audio_file/sndfile/sndfile_wave.h"

namespace plat::audio_file {
namespace {

// The default lives for the process; a replaced test backend stays
// referenced until the next replacement, so a late caller never sees a
// destroyed object.
class Slot {
 public:
  AudioFiles& get() {
    AudioFiles* current = current_.load(std::memory_order_acquire);
    if (current) return *current;
    std::lock_guard lock(mutex_);
    if (!fallback_) fallback_ = new SndfileAudioFiles();
    AudioFiles* expected = nullptr;
    current_.compare_exchange_strong(expected, fallback_, std::memory_order_acq_rel);
    return *current_.load(std::memory_order_acquire);
  }

  void replace(std::shared_ptr<AudioFiles> replacement) {
    std::lock_guard lock(mutex_);
    if (!fallback_) fallback_ = new SndfileAudioFiles();
    previous_ = installed_;
    installed_ = std::move(replacement);
    current_.store(installed_ ? installed_.get() : fallback_, std::memory_order_release);
  }

 private:
  std::mutex mutex_;
  std::atomic<AudioFiles*> current_{nullptr};
  AudioFiles* fallback_ = nullptr;
  std::shared_ptr<AudioFiles> installed_;
  std::shared_ptr<AudioFiles> previous_;
};

Slot& slot() {
  static auto* s = new Slot();
  return *s;
}

}  // namespace

AudioFiles& audioFiles() { return slot().get(); }
void setAudioFilesForTesting(std::shared_ptr<AudioFiles> files) { slot().replace(std::move(files)); }

}  // namespace plat::audio_file
