/*
 * Forwards start and stop to the role and its server; the started flag lets the destructor repeat
 * an explicit stop without effect.
 */
#include "sim/audio/audio_simulator.h"

namespace sim {

AudioSimulator::AudioSimulator(AudioStreamRole::Options options)
    : role_(AudioStreamRole::create(std::move(options))), server_(role_) {}

AudioSimulator::~AudioSimulator() { stop(); }

bool AudioSimulator::start(std::string* error) {
  started_ = server_.start(error);
  return started_;
}

void AudioSimulator::stop() {
  if (!started_) return;
  started_ = false;
  role_->shutdown();
  server_.stop();
}

}  // namespace sim
