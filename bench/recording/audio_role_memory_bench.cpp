// The simulator's audio role over a long stream: the C interface's
// simulator (which keeps only a count of what it sent) streams back-to-back
// "WAVE" blocks to a plain socket reader for 5 and for 40 minutes of audio.
// The program prints the process's resident memory growth after each
// (goal: flat, the 40-minute growth at most that of 5 minutes plus 4 MiB).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>

#include "sim/audio/audio_sim_c.h"

namespace {

constexpr unsigned kBlockBytes = 4096;
constexpr std::uint64_t kBytesPerMinute = 60ULL * 44100 * 4;

double residentMiB() {
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / 1048576.0;
}

// Reads minutes of audio from a fresh simulator; false when it cannot.
bool stream(unsigned minutes) {
  const unsigned blocks = static_cast<unsigned>(minutes * kBytesPerMinute / kBlockBytes);
  SimAudioInstrument* instrument = simAudioStart(kBlockBytes, 0, blocks, 1);
  if (!instrument) return false;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(simAudioPort(instrument)));
  bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  // Each block is an 8-byte header and its body.
  const std::uint64_t expected = static_cast<std::uint64_t>(blocks) * (kBlockBytes + 8) + 8;  // and "STTW"
  std::uint64_t total = 0;
  static char buffer[1 << 16];
  while (ok && total < expected) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    total += static_cast<std::uint64_t>(n);
  }
  ::close(fd);
  simAudioStop(instrument);
  return ok && total >= expected;
}

}  // namespace

int main() {
  const double before = residentMiB();
  if (!stream(5)) return std::fprintf(stderr, "the 5-minute stream failed\n"), 1;
  const double after5 = residentMiB();
  if (!stream(40)) return std::fprintf(stderr, "the 40-minute stream failed\n"), 1;
  const double after40 = residentMiB();
  const double growth5 = after5 - before;
  const double growth40 = after40 - before;
  std::printf("simulator audio role, resident growth: %.1f MiB after 5 minutes of audio, %.1f MiB after 40 minutes\n",
              growth5, growth40);
  std::printf("memory flat with the stream's length (goal: 40-minute growth at most the 5-minute one + 4 MiB): %s\n",
              growth40 <= growth5 + 4 ? "met" : "NOT MET");
  return 0;
}
