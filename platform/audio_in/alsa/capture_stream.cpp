#include <alsa/asoundlib.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/audio_in/alsa/capture_stream.h"
#include "platform/audio_in/alsa/recovery.h"
#include "platform/audio_in/audio_in_log.h"

namespace plat::audio_in {
namespace {

constexpr unsigned kPeriodsPerBuffer = 3;

std::string alsaError(const char* what, int err) { return std::string(what) + ": " + snd_strerror(err); }

// Float stereo at the rate, periods of framesPerBlock, three to a buffer.
bool configure(snd_pcm_t* pcm, const StreamConfig& config, std::string* error) {
  // The parameter objects live on this function's stack and need no free. Each set call narrows
  // the configuration space that snd_pcm_hw_params_any filled, and the first one refused names the
  // error. error must not be null here.
  snd_pcm_hw_params_t* hw = nullptr;
  snd_pcm_hw_params_alloca(&hw);
  int err = snd_pcm_hw_params_any(pcm, hw);
  if (err >= 0) err = snd_pcm_hw_params_set_access(pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED);
  if (err < 0) return *error = alsaError("interleaved access", err), false;
  if ((err = snd_pcm_hw_params_set_format(pcm, hw, SND_PCM_FORMAT_FLOAT_LE)) < 0)
    return *error = alsaError("32-bit float samples", err), false;
  if ((err = snd_pcm_hw_params_set_channels(pcm, hw, kChannels)) < 0)
    return *error = alsaError("two channels", err), false;
  // Lets ALSA convert the rate, so that the exact rate asked for next can be met on a device that
  // runs at another one.
  snd_pcm_hw_params_set_rate_resample(pcm, hw, 1);
  if ((err = snd_pcm_hw_params_set_rate(pcm, hw, static_cast<unsigned>(config.sampleRate), 0)) < 0)
    return *error = alsaError("the sample rate", err), false;
  snd_pcm_uframes_t period = config.framesPerBlock;
  int dir = 0;
  // The device may settle on another period, and ALSA writes that one back. If 4096 is asked for
  // and 1024 comes back, the buffer request is 3072 frames, and the thread fills a block from
  // several reads.
  if ((err = snd_pcm_hw_params_set_period_size_near(pcm, hw, &period, &dir)) < 0)
    return *error = alsaError("the period size", err), false;
  snd_pcm_uframes_t buffer = period * kPeriodsPerBuffer;
  if ((err = snd_pcm_hw_params_set_buffer_size_near(pcm, hw, &buffer)) < 0)
    return *error = alsaError("the buffer size", err), false;
  if ((err = snd_pcm_hw_params(pcm, hw)) < 0) return *error = alsaError("the hardware parameters", err), false;

  snd_pcm_sw_params_t* sw = nullptr;
  snd_pcm_sw_params_alloca(&sw);
  err = snd_pcm_sw_params_current(pcm, sw);
  // The PCM counts as ready for poll() once a full period is waiting, not after each frame.
  if (err >= 0) err = snd_pcm_sw_params_set_avail_min(pcm, sw, period);
  if (err >= 0) err = snd_pcm_sw_params(pcm, sw);
  if (err < 0) return *error = alsaError("the software parameters", err), false;
  return true;
}

// The ALSA PCM behind recoverCapture.
class AlsaPcmControl final : public PcmControl {
 public:
  AlsaPcmControl(snd_pcm_t* pcm, const std::atomic<bool>& stopping) : pcm_(pcm), stopping_(stopping) {}
  int resume() override { return snd_pcm_resume(pcm_); }
  int prepare() override { return snd_pcm_prepare(pcm_); }
  int start() override { return snd_pcm_start(pcm_); }
  PcmMoment moment() override {
    snd_pcm_status_t* status = nullptr;
    snd_pcm_status_alloca(&status);
    PcmMoment m;
    if (snd_pcm_status(pcm_, status) < 0) return m;
    snd_htimestamp_t trigger{};
    snd_pcm_status_get_trigger_htstamp(status, &trigger);
    m.valid = true;
    m.avail = static_cast<std::int64_t>(snd_pcm_status_get_avail(status));
    m.triggerNanoseconds = static_cast<std::int64_t>(trigger.tv_sec) * 1000000000 + trigger.tv_nsec;
    return m;
  }
  bool waitBeforeResuming() override {
    // alsa-lib waits a second between tries; a tenth keeps a stop prompt.
    for (int i = 0; i < 10 && !stopping_.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return !stopping_.load();
  }

 private:
  snd_pcm_t* const pcm_;
  const std::atomic<bool>& stopping_;
};

class AlsaCaptureStream final : public CaptureStream {
 public:
  AlsaCaptureStream(snd_pcm_t* pcm, int wake, std::string id, const StreamConfig& config, BlockHandler handler,
                    EndHandler ended)
      : pcm_(pcm), wake_(wake), id_(std::move(id)), handler_(std::move(handler)), ended_(std::move(ended)),
        block_(config.framesPerBlock * kChannels), framesPerBlock_(config.framesPerBlock),
        sampleRate_(static_cast<unsigned>(config.sampleRate)) {}

  ~AlsaCaptureStream() override {
    stop();
    if (pcm_) snd_pcm_close(pcm_);
    ::close(wake_);
  }

  bool start(std::string* error) override {
    if (started_) return *error = "the stream has run already", false;
    int err = snd_pcm_prepare(pcm_);
    if (err >= 0) err = snd_pcm_start(pcm_);
    if (err < 0) return *error = alsaError("starting the capture", err), false;
    started_ = true;
    thread_ = std::thread([this] {
      const std::string failure = run();
      if (stopping_.load()) return;
      // A PCM that failed is closed at once: a card that goes away is
      // released by the kernel only once every file of it is closed.
      snd_pcm_close(pcm_);
      pcm_ = nullptr;
      // A stream that stopped by itself says why; a stop() says nothing.
      if (ended_) ended_(StreamEnd{true, failure});
    });
    return true;
  }

  bool stop() override {
    if (!thread_.joinable()) return false;
    stopping_.store(true);
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t ignored = ::write(wake_, &one, sizeof one);
    thread_.join();
    if (pcm_) snd_pcm_drop(pcm_);
    return true;
  }

 private:
  // Captures until stopped (answers empty) or until the PCM fails (answers
  // the cause, which is also logged).
  std::string run() {
    pthread_setname_np(pthread_self(), "audio capture");
    const int count = snd_pcm_poll_descriptors_count(pcm_);
    std::vector<pollfd> fds(static_cast<std::size_t>(count > 0 ? count : 0) + 1);
    fds[0] = {wake_, POLLIN, 0};
    if (count <= 0 || snd_pcm_poll_descriptors(pcm_, &fds[1], static_cast<unsigned>(count)) != count)
      return ended("capture from \"" + id_ + "\" ended: the PCM has no poll descriptors");
    while (true) {
      if (::poll(fds.data(), fds.size(), -1) < 0) {
        if (errno == EINTR) continue;
        return ended("capture from \"" + id_ + "\" ended: poll: " + std::strerror(errno));
      }
      if (fds[0].revents) return {};
      unsigned short revents = 0;
      const int err = snd_pcm_poll_descriptors_revents(pcm_, &fds[1], static_cast<unsigned>(count), &revents);
      if (err < 0) return ended("capture from \"" + id_ + "\" ended: " + snd_strerror(err));
      // A device that went away reports POLLERR or POLLHUP: the read then
      // says what happened.
      if (revents != 0) {
        std::string failure;
        if (!readAvailable(&failure)) return failure;
      }
    }
  }

  std::string ended(const std::string& why) {
    AUDIO_IN_LOG("### audio input: %s", why.c_str());
    return why;
  }

  // Reads until the PCM has no more frames; false when the capture ends
  // (failure set, empty for a stop).
  bool readAvailable(std::string* failure) {
    // A PCM that always has frames (a plugin without a clock) never answers
    // EAGAIN: the stop flag ends the loop.
    while (!stopping_.load(std::memory_order_relaxed)) {
      const snd_pcm_sframes_t got =
          snd_pcm_readi(pcm_, block_.data() + filled_ * kChannels, framesPerBlock_ - filled_);
      if (got == -EAGAIN) return true;
      if (got < 0) {
        if (!recover(static_cast<int>(got), failure)) return false;
        continue;
      }
      filled_ += static_cast<std::size_t>(got);
      if (filled_ == framesPerBlock_) handOn();
    }
    return false;
  }

  // Hands on the frames of the block filled so far, at the device position
  // of its first frame.
  void handOn() {
    if (filled_ == 0) return;
    handler_(block_.data(), filled_, static_cast<double>(position_));
    position_ += filled_;
    filled_ = 0;
  }

  bool recover(int err, std::string* failure) {
    const char* what = err == -EPIPE ? "overrun" : err == -ESTRPIPE ? "suspend" : nullptr;
    // The frames before the gap go on as a shorter block of their own.
    handOn();
    AlsaPcmControl control(pcm_, stopping_);
    const Recovery recovery = recoverCapture(control, err, sampleRate_);
    if (!recovery.recovered) {
      *failure = ended("capture from \"" + id_ + "\" ended" + (what ? std::string(" after a ") + what : "") + ": " +
                       recovery.failure);
      return false;
    }
    position_ += recovery.lostFrames;
    if (err == -EPIPE) ++overruns_;
    AUDIO_IN_LOG("### audio input: %s on \"%s\" (%u overruns so far): %llu frames (%.3f s) lost; capture goes on",
                 what, id_.c_str(), overruns_, static_cast<unsigned long long>(recovery.lostFrames),
                 static_cast<double>(recovery.lostFrames) / sampleRate_);
    return true;
  }

  snd_pcm_t* pcm_;  // closed by the capture thread when the PCM fails
  const int wake_;
  const std::string id_;
  const BlockHandler handler_;
  const EndHandler ended_;
  std::vector<float> block_;
  const std::size_t framesPerBlock_;
  const unsigned sampleRate_;
  std::size_t filled_ = 0;
  std::uint64_t position_ = 0;  // the device's frame position of block_'s first frame
  unsigned overruns_ = 0;
  bool started_ = false;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace

std::string convertingPcmName(const std::string& name) {
  return name.rfind("hw:", 0) == 0 ? "plug" + name : name;
}

void routeAlsaErrorsToLog() {
  // Once: a host that installs its own handler afterwards keeps it.
  static std::once_flag once;
  std::call_once(once, [] { snd_lib_error_set_handler(&plat::log::alsaLibLine); });
}

bool canCapture(const std::string& name, const StreamConfig& config, std::string* error) {
  routeAlsaErrorsToLog();
  snd_pcm_t* pcm = nullptr;
  int err = snd_pcm_open(&pcm, convertingPcmName(name).c_str(), SND_PCM_STREAM_CAPTURE, SND_PCM_NONBLOCK);
  if (err < 0) {
    if (error) *error = alsaError(("opening \"" + name + "\"").c_str(), err);
    return false;
  }
  std::string ignored;
  const bool ok = configure(pcm, config, error ? error : &ignored);
  snd_pcm_close(pcm);
  return ok;
}

std::unique_ptr<CaptureStream> openAlsaCapture(const std::string& id, const StreamConfig& config,
                                               BlockHandler handler, EndHandler ended, std::string* error) {
  std::string ignored;
  if (!error) error = &ignored;
  routeAlsaErrorsToLog();
  const std::string pcmName = id.empty() ? "default" : id;
  snd_pcm_t* pcm = nullptr;
  int err = snd_pcm_open(&pcm, convertingPcmName(pcmName).c_str(), SND_PCM_STREAM_CAPTURE, SND_PCM_NONBLOCK);
  if (err < 0) {
    *error = alsaError(("opening \"" + pcmName + "\"").c_str(), err);
    return nullptr;
  }
  if (!configure(pcm, config, error)) {
    snd_pcm_close(pcm);
    return nullptr;
  }
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    snd_pcm_close(pcm);
    *error = "no eventfd for the capture thread";
    return nullptr;
  }
  return std::make_unique<AlsaCaptureStream>(pcm, wake, pcmName, config, std::move(handler), std::move(ended));
}

}  // namespace plat::audio_in
