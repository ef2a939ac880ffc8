/*
 * Captures interleaved float stereo from an ALSA PCM and delivers it in blocks of a fixed size.
 * openAlsaCapture opens and configures the PCM, creates an eventfd and gives both to a stream
 * object that closes them at its end. start() sets the PCM running and launches a thread that
 * polls the PCM and the eventfd, gathers frames into one block and calls the handler whenever it
 * is full. stop() sets a flag, writes to the eventfd and joins the thread, so the PCM is dropped
 * and closed only after the thread is done with it.
 */
#include <alsa/asoundlib.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include "platform/audio_in/alsa/capture_stream.h"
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

class AlsaCaptureStream final : public CaptureStream {
 public:
  // Takes over pcm and wake; the destructor closes both.
  AlsaCaptureStream(snd_pcm_t* pcm, int wake, std::string id, const StreamConfig& config, BlockHandler handler)
      : pcm_(pcm), wake_(wake), id_(std::move(id)), handler_(std::move(handler)),
        block_(config.framesPerBlock * kChannels), framesPerBlock_(config.framesPerBlock) {}

  ~AlsaCaptureStream() override {
    // The thread uses both handles, so it must have ended before they are closed.
    stop();
    snd_pcm_close(pcm_);
    ::close(wake_);
  }

  bool start(std::string* error) override {
    if (started_) return *error = "the stream has run already", false;
    int err = snd_pcm_prepare(pcm_);
    if (err >= 0) err = snd_pcm_start(pcm_);
    if (err < 0) return *error = alsaError("starting the capture", err), false;
    // Set only after the PCM has started, so a failed start may be tried again. It stays set after
    // stop(), which rules out a second run.
    started_ = true;
    thread_ = std::thread([this] { run(); });
    return true;
  }

  // Returns true also when the thread has already ended by itself after an error, since it still
  // has to be joined. The handler must not call this: the capture thread would be joining itself.
  bool stop() override {
    if (!thread_.joinable()) return false;
    // The flag ends a read loop that never runs dry, and the eventfd ends a sleep in poll(). Both
    // are needed because the thread can be in either place.
    stopping_.store(true);
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t ignored = ::write(wake_, &one, sizeof one);
    thread_.join();
    snd_pcm_drop(pcm_);
    return true;
  }

 private:
  void run() {
    pthread_setname_np(pthread_self(), "audio capture");
    const int count = snd_pcm_poll_descriptors_count(pcm_);
    // Slot 0 holds the eventfd and the PCM's descriptors follow, which is why the ALSA calls get
    // &fds[1].
    std::vector<pollfd> fds(static_cast<std::size_t>(count > 0 ? count : 0) + 1);
    fds[0] = {wake_, POLLIN, 0};
    if (count <= 0 || snd_pcm_poll_descriptors(pcm_, &fds[1], static_cast<unsigned>(count)) != count) {
      AUDIO_IN_LOG("### audio input: no poll descriptors for \"%s\"; capture ended", id_.c_str());
      return;
    }
    while (true) {
      if (::poll(fds.data(), fds.size(), -1) < 0) {
        if (errno == EINTR) continue;
        AUDIO_IN_LOG("### audio input: poll failed for \"%s\"; capture ended", id_.c_str());
        return;
      }
      if (fds[0].revents) return;
      unsigned short revents = 0;
      // The raw events on the descriptors need not match the PCM's state, so ALSA translates them.
      // POLLERR leads to a read too, because the read returns the error code that recover() needs.
      snd_pcm_poll_descriptors_revents(pcm_, &fds[1], static_cast<unsigned>(count), &revents);
      if (revents & (POLLIN | POLLERR)) {
        if (!readAvailable()) return;
      }
    }
  }

  // Reads until the PCM has no more frames; false when the capture ends.
  bool readAvailable() {
    // A PCM that always has frames (a plugin without a clock) never answers
    // EAGAIN: the stop flag ends the loop.
    while (!stopping_.load(std::memory_order_relaxed)) {
      const snd_pcm_sframes_t got =
          snd_pcm_readi(pcm_, block_.data() + filled_ * kChannels, framesPerBlock_ - filled_);
      // A partly filled block stays in block_ until the next wake-up.
      if (got == -EAGAIN) return true;
      if (got < 0) {
        if (!recover(static_cast<int>(got))) return false;
        continue;
      }
      filled_ += static_cast<std::size_t>(got);
      if (filled_ == framesPerBlock_) {
        // captured_ is raised after the call, so blocks of 4096 frames get the times 0, 4096,
        // 8192. The same buffer is then filled again, so the samples are valid only during the
        // call.
        handler_(block_.data(), filled_, static_cast<double>(captured_));
        captured_ += filled_;
        filled_ = 0;
      }
    }
    return false;
  }

  // Returns true when reading may go on. filled_ and captured_ are left alone, so frames lost in
  // an overrun do not show in the sample times. err takes the result of each step, so the last log
  // line names the step that failed.
  bool recover(int err) {
    if (err == -EPIPE) {
      ++overruns_;
      AUDIO_IN_LOG("### audio input: overrun on \"%s\" (%u so far); capture restarted", id_.c_str(), overruns_);
      // After an overrun the PCM must be prepared before it can start again.
      err = snd_pcm_prepare(pcm_);
      if (err >= 0) err = snd_pcm_start(pcm_);
      if (err >= 0) return true;
    } else if (err == -ESTRPIPE) {
      AUDIO_IN_LOG("### audio input: \"%s\" was suspended; capture resumed", id_.c_str());
      err = snd_pcm_resume(pcm_);
      if (err < 0) err = snd_pcm_prepare(pcm_);
      if (err >= 0) err = snd_pcm_start(pcm_);
      if (err >= 0) return true;
    }
    AUDIO_IN_LOG("### audio input: capture from \"%s\" ended: %s", id_.c_str(), snd_strerror(err));
    return false;
  }

  snd_pcm_t* const pcm_;
  const int wake_;
  const std::string id_;
  const BlockHandler handler_;
  std::vector<float> block_;
  const std::size_t framesPerBlock_;
  std::size_t filled_ = 0;
  std::uint64_t captured_ = 0;
  unsigned overruns_ = 0;
  bool started_ = false;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace

std::unique_ptr<CaptureStream> openAlsaCapture(const std::string& id, const StreamConfig& config,
                                               BlockHandler handler, std::string* error) {
  // Gives the code below a place to write its message when the caller passes no error.
  std::string ignored;
  if (!error) error = &ignored;
  const std::string pcmName = id.empty() ? "default" : id;
  snd_pcm_t* pcm = nullptr;
  int err = snd_pcm_open(&pcm, pcmName.c_str(), SND_PCM_STREAM_CAPTURE, SND_PCM_NONBLOCK);
  if (err < 0) {
    *error = alsaError(("opening \"" + pcmName + "\"").c_str(), err);
    return nullptr;
  }
  if (!configure(pcm, config, error)) {
    // No stream object owns the PCM yet, so each failure from here on has to close it.
    snd_pcm_close(pcm);
    return nullptr;
  }
  // The counter starts at 0, so poll() sees nothing on it until stop() writes.
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    snd_pcm_close(pcm);
    *error = "no eventfd for the capture thread";
    return nullptr;
  }
  return std::make_unique<AlsaCaptureStream>(pcm, wake, pcmName, config, std::move(handler));
}

}  // namespace plat::audio_in
