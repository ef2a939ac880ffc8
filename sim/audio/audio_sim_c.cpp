/*
 * Wraps the C++ audio simulator in an opaque handle for C callers: a successful start returns a
 * handle the caller owns, which serves port queries until the stop call deletes it.
 */
#include "sim/audio/audio_sim_c.h"

#include <chrono>
#include <exception>

#include "sim/audio/audio_simulator.h"

struct SimAudioInstrument {
  explicit SimAudioInstrument(sim::AudioStreamRole::Options options) : simulator(std::move(options)) {}
  sim::AudioSimulator simulator;
};

extern "C" {

SimAudioInstrument* simAudioStart(unsigned blockBytes, unsigned intervalMicroseconds, unsigned blockLimit,
                                  int streamOnConnect) {
  // A std::exception must not cross into C, so it becomes the same null as a failed start.
  try {
    sim::AudioStreamRole::Options options;
    options.blockBytes = blockBytes;
    options.interval = std::chrono::microseconds(intervalMicroseconds);
    options.blockLimit = blockLimit;
    options.streamOnConnect = streamOnConnect != 0;
    options.keepSentAudio = false;  // a tool may stream for hours
    auto* instrument = new SimAudioInstrument(std::move(options));
    if (!instrument->simulator.start()) {
      delete instrument;
      return nullptr;
    }
    return instrument;
  } catch (const std::exception&) {
    return nullptr;
  }
}

int simAudioPort(const SimAudioInstrument* instrument) {
  return instrument ? instrument->simulator.port() : 0;
}

// Deleting null does nothing, so a failed start's result may be passed here.
void simAudioStop(SimAudioInstrument* instrument) { delete instrument; }

}  // extern "C"
