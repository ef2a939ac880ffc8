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
constexpr int kTcpCloseWait = 0x08;

// The state of the TCP connection on 127.0.0.1 from localPort to
// remotePort (0 stands for any port), or -1 when the kernel lists none (a
// connection that a reset has ended is no longer listed). Connections that
// have ended in order and wait out their time (TIME_WAIT) are not looked
// at: the same local port may serve a new connection meanwhile.
inline int tcpState(std::uint16_t localPort, std::uint16_t remotePort) {
  constexpr int kTcpTimeWait = 0x06;
  const auto address = [](std::uint16_t port) {
    char text[16];
    std::snprintf(text, sizeof text, "0100007F:%04X", port);
    return std::string(text);
  };
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the column names
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, stateText;
    fields >> slot >> local >> remote >> stateText;
    const int state = std::stoi(stateText, nullptr, 16);
    if (state == kTcpTimeWait) continue;
    if (localPort != 0 && local != address(localPort)) continue;
    if (remotePort != 0 && remote != address(remotePort)) continue;
    return state;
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
