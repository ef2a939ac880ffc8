// Recovering an ALSA capture PCM from an overrun or a suspend, and how many
// frames the device lost meanwhile.
//
// The steps are alsa-lib's own (snd_pcm_recover): after an overrun
// (-EPIPE) prepare and start again; after a suspend (-ESTRPIPE) resume,
// trying again while the PCM answers -EAGAIN, and only when the resume
// fails prepare and start (a resumed PCM runs already: a second start is
// refused). The frames lost are the ones the PCM held when it stopped
// (prepare drops them) and the ones the device captured between that stop
// and the restart, from the two trigger time stamps.
//
// The PCM is reached through PcmControl so that tests can replace it.
#pragma once

#include <cstdint>
#include <string>

namespace plat::audio_in {

// Where the PCM stands: the frames ready to read, and the time of its last
// trigger (start, stop at an overrun, suspend, resume), on the monotonic
// clock.
struct PcmMoment {
  bool valid = false;
  std::int64_t avail = 0;
  std::int64_t triggerNanoseconds = 0;
};

class PcmControl {
 public:
  virtual int resume() = 0;
  virtual int prepare() = 0;
  virtual int start() = 0;
  virtual PcmMoment moment() = 0;
  // Between resumes that answered -EAGAIN; false gives up (the stream is
  // being stopped).
  virtual bool waitBeforeResuming() = 0;

 protected:
  ~PcmControl() = default;
};

struct Recovery {
  bool recovered = false;
  std::uint64_t lostFrames = 0;
  std::string failure;  // what failed, when not recovered
};

// error: what snd_pcm_readi answered. Anything but -EPIPE and -ESTRPIPE is
// not recovered from.
Recovery recoverCapture(PcmControl& pcm, int error, unsigned sampleRate);

}  // namespace plat::audio_in
