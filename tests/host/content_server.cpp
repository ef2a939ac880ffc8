// The built-in instrument behind its TCP server on loopback, for the host
// programs of this folder (which see only the installed tree): prints
// "serving 127.0.0.1:PORT" when it listens and ends at the end of its
// standard input.
#include <cstdio>
#include <string>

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
  std::printf("serving %s:%d\n", sim::content::ContentTcpServer::address(), server.port());
  std::fflush(stdout);
  while (std::getchar() != EOF) {
  }
  return 0;
}
