// A simulated instrument that streams audio: the TCP server on loopback
// with the audio role, started and stopped together (the role's queue is
// drained before the server lets its connections go).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "sim/audio/audio_stream_role.h"
#include "sim/tcp/tcp_server.h"

namespace sim {

class AudioSimulator {
 public:
  explicit AudioSimulator(AudioStreamRole::Options options = {});
  ~AudioSimulator();
  AudioSimulator(const AudioSimulator&) = delete;
  AudioSimulator& operator=(const AudioSimulator&) = delete;

  // Listens on 127.0.0.1 at a port the system chooses.
  bool start(std::string* error = nullptr);
  void stop();

  std::uint16_t port() const { return server_.port(); }
  AudioStreamRole& role() { return *role_; }

 private:
  std::shared_ptr<AudioStreamRole> role_;
  TcpServer server_;
  bool started_ = false;
};

}  // namespace sim
