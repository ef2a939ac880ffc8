// What the kernel shows of a link under test: the state of a loopback TCP
// socket and whether a thread sleeps in poll(). Both are states a test can
// wait for instead of waiting for time to pass.
#pragma once

#include <sys/syscall.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include <poll.h>

namespace wifitest {

// TCP states as /proc/net/tcp numbers them.
constexpr int kTcpEstablished = 0x01;
constexpr int kTcpCloseWait = 0x08;

// The state of the first TCP socket on 127.0.0.1 whose local (or, with
// remote true, remote) port is this one, or -1 when the kernel lists none
// (a connection that a reset has ended is no longer listed).
inline int tcpState(std::uint16_t port, bool remote = false) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the column names
  char wanted[16];
  std::snprintf(wanted, sizeof wanted, "0100007F:%04X", port);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, peer, state;
    fields >> slot >> local >> peer >> state;
    if ((remote ? peer : local) == wanted) return std::stoi(state, nullptr, 16);
  }
  return -1;
}

// True while the thread of this process with kernel id tid is asleep in
// poll(): it waits for a descriptor or a wake-up and uses no processor.
// A thread whose poll() answers at once never shows this.
inline bool asleepInPoll(pid_t tid) {
  const std::string task = "/proc/self/task/" + std::to_string(tid);
  std::ifstream statFile(task + "/stat");
  std::string stat;
  std::getline(statFile, stat);
  const auto name = stat.rfind(')');
  if (name == std::string::npos || name + 2 >= stat.size() || stat[name + 2] != 'S') return false;
  std::ifstream syscallFile(task + "/syscall");
  long number = -1;
  if (!(syscallFile >> number)) return false;  // "running"
#ifdef SYS_poll
  if (number == SYS_poll) return true;
#endif
  return number == SYS_ppoll;
}

// Looks again every millisecond until the condition holds or the guard
// (against a hang only) has passed.
inline bool waitForState(const std::function<bool()>& condition,
                         std::chrono::milliseconds guard = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + guard;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    ::poll(nullptr, 0, 1);
  }
  return true;
}

}  // namespace wifitest
