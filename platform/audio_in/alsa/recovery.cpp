/*
 * Turns a failed read into either a running PCM with a count of lost frames or a failure text. Two
 * snapshots bracket the restart, and the loss is worked out from them. Errors other than the two
 * recoverable ones return before the PCM is touched.
 */
#include "platform/audio_in/alsa/recovery.h"

#include <alsa/asoundlib.h>

#include <cerrno>
#include <cmath>

namespace plat::audio_in {
namespace {

std::uint64_t framesBetween(const PcmMoment& stopped, const PcmMoment& restarted, unsigned sampleRate) {
  std::uint64_t lost = stopped.valid && stopped.avail > 0 ? static_cast<std::uint64_t>(stopped.avail) : 0;
  // Without two valid, increasing time stamps, the frames held at the stop are the whole count.
  // With 3072 held and 50 ms between triggers at 44100 Hz, the loss is 3072 + 2205 = 5277.
  if (stopped.valid && restarted.valid && restarted.triggerNanoseconds > stopped.triggerNanoseconds) {
    const double seconds = static_cast<double>(restarted.triggerNanoseconds - stopped.triggerNanoseconds) / 1e9;
    lost += static_cast<std::uint64_t>(std::llround(seconds * sampleRate));
  }
  return lost;
}

std::string failed(const char* step, int err) { return std::string(step) + ": " + snd_strerror(err); }

}  // namespace

Recovery recoverCapture(PcmControl& pcm, int error, unsigned sampleRate) {
  Recovery result;
  if (error != -EPIPE && error != -ESTRPIPE) {
    result.failure = snd_strerror(error);
    return result;
  }
  // Taken before any step, since preparing and restarting change both values it reads.
  const PcmMoment stopped = pcm.moment();
  bool running = false;
  if (error == -ESTRPIPE) {
    int err;
    while ((err = pcm.resume()) == -EAGAIN) {
      if (!pcm.waitBeforeResuming()) {
        result.failure = "stopped while the device was suspended";
        return result;
      }
    }
    running = err >= 0;  // else the device cannot resume: prepared and started below
  }
  if (!running) {
    int err = pcm.prepare();
    if (err < 0) {
      result.failure = failed("preparing it again", err);
      return result;
    }
    if ((err = pcm.start()) < 0) {
      result.failure = failed("starting it again", err);
      return result;
    }
  }
  result.recovered = true;
  result.lostFrames = framesBetween(stopped, pcm.moment(), sampleRate);
  return result;
}

}  // namespace plat::audio_in
