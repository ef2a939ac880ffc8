// The built-in instrument behind its TCP servers on loopback, for the host
// programs of this folder and the examples (which see only the installed
// tree): prints "serving 127.0.0.1:PORT" (content) and then "audio
// 127.0.0.1:PORT" (its audio stream) when it listens, and ends at the end of
// its standard input.
#include <cstdio>
#include <string>

#include "sim/audio/audio_sim_c.h"
#include "sim/content/simulator.h"
#include "sim/content_tcp/content_tcp_role.h"

int main() {
  sim::content::ContentSimulator simulator;
  sim::content::ContentTcpServer server(simulator);
  std::string error;
  if (!server.start(&error)) {
    std::fprintf(stderr, "content_server: cannot start the TCP server: %s\n", error.c_str());
    return 1;
  }
  // Blocks of 4096 bytes every 20 ms, streaming when asked.
  SimAudioInstrument* audio = simAudioStart(4096, 20000, 0, 0);
  if (!audio) {
    std::fprintf(stderr, "content_server: cannot start the audio stream's server\n");
    return 1;
  }
  std::printf("serving %s:%d\naudio %s:%d\n", sim::content::ContentTcpServer::address(), server.port(),
              sim::content::ContentTcpServer::address(), simAudioPort(audio));
  std::fflush(stdout);
  while (std::getchar() != EOF) {
  }
  simAudioStop(audio);
  return 0;
}
