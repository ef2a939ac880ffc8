// The one TCP connection to the instrument, run by a worker thread of its
// own.
//
// The worker connects, raises Connected, and then runs passes: it offers the
// owner the send buffer (ReadyToSend), writes what the owner put there (Sent
// after every write call, with the bytes still to be written: 0 on the call
// that completed the message), and takes what has arrived (Received, at most
// 1024 bytes each). Between passes it does not spin: when a pass moved
// nothing and a few more passes move nothing either, it waits in poll() on
// its socket and on a wake-up descriptor (once the peer has closed its side,
// on the wake-up alone). Owners that place a message for sending call
// wake(), so the message leaves at the next pass just as if the worker had
// never stopped looking. wake() writes the descriptor only when the worker
// waits or is about to (a flag the worker sets before it waits, and a
// pending-wake flag it takes just before, both sequentially consistent, so
// no wake is lost); a running worker costs a waker two atomic accesses and
// no system call. The worker drains the descriptor only when poll() reports
// it.
//
// Bytes are written and handed over as they are; there is no framing.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "wifi/wifi_link.h"

class WiFiThread {
 public:
  WiFiThread();
  // Releases the wake-up descriptor. Owners stop the worker first; one that
  // still runs is stopped in order here.
  virtual ~WiFiThread();

  WiFiThread(const WiFiThread&) = delete;
  WiFiThread& operator=(const WiFiThread&) = delete;

  // Stores the receiver of every event; may be called while the worker runs.
  // Events raised while no callback is set are dropped.
  void setCallback(WiFiThreadCallback callback);

  // Stores address, port and send buffer size, then startThread. False when
  // the buffer size is 0 or the worker cannot be created.
  bool start(const char* ipAddress, int port, unsigned int bufferSize);

  // Clears the stop request and launches the worker. False (with a log
  // line) when a worker exists already or the thread cannot be created.
  bool startThread();

  // Orderly stop: asks the worker to end and waits for it; the worker raises
  // Disconnected before it ends. A second call does nothing.
  void stop() { stopThread(); }
  void stopThread();

  // Abortive stop: resets the connection at once, then asks the worker to
  // end and waits for it. The peer sees a reset; the callback sees
  // Disconnected and no error.
  void forceStop() { forceStopThread(); }
  void forceStopThread();

  // One-shot probe on the calling thread, without callbacks: true when a
  // connection to the address could be made (and was closed again).
  bool dummyStart(const char* ipAddress, int port);

  // Makes a waiting worker run its next pass now. Cheap; any thread.
  void wake();

  // True on the worker thread of any link.
  static bool isWorkerThread();

  // Tests: the send timeout of links connected from now on (the kernel's
  // own timer, so it runs in real time); zero goes back to 30 s.
  static void setSendTimeoutForTesting(std::chrono::milliseconds timeout);
  // Tests: the next receive of any link fails with this error number
  // instead of reading, as a broken connection's would (a local peer can
  // make a receive fail only with a reset, which the link answers by
  // connecting again).
  static void failNextReceiveForTesting(int error);
  // Tests: passes of the loop (one ReadyToSend each) run by the workers of
  // every link so far. With nothing moving, a link runs a few passes per
  // wake-up and then waits; a count that keeps growing means it spins.
  static std::uint64_t passesForTesting();
  // Tests: writes of the wake-up descriptor by the links so far (by wake()
  // only when it found the worker waiting, and by the stops).
  static std::uint64_t wakeWritesForTesting();
  // Tests: the kernel's id of the worker thread started last (0 before the
  // first), to see from outside whether it sleeps.
  static pid_t workerThreadForTesting();

 private:
  bool connectSocket();
  bool dummyConnectSocket(const std::string& ipAddress, int port);
  void runningThread();
  void invokeCallback(ThreadState state, unsigned char* data, unsigned long* length);

  bool stoppedFromCallback(const char* operation) const;
  bool sendMessage(const unsigned char* data, unsigned long length);
  bool reconnect(const unsigned char* sendBuffer, unsigned long lastSentLength);
  bool pauseUnlessStopped(int milliseconds);
  void waitForActivity(bool peerClosed);
  void drainWakeups();
  void wakeAlways();  // writes the wake-up descriptor
  void closeSocket();
  void abortSocket();  // closes with a reset (linger 0)
  void resetConnectionForStop();
  void raiseError(ThreadState state, int error);

  std::atomic<WiFiThreadCallback> callback_{nullptr};
  std::string ipAddress_;
  int port_ = INT_MAX;
  std::atomic<bool> stopRequest_{false};
  std::atomic<bool> forcedStop_{false};  // the stop request came from forceStopThread
  std::unique_ptr<std::thread> worker_;
  std::atomic<int> socket_{-1};
  unsigned int bufferSize_ = 0;
  std::recursive_mutex lock_;  // serialises startThread, stopThread, forceStopThread
  std::atomic<std::thread::id> callbackThread_{};

  // Triggered by wake() and by the stops; the worker waits on it.
  int wakeFd_ = -1;
  // The worker waits or is about to (set before it takes wakePending_).
  std::atomic<bool> sleeping_{false};
  // A wake() since the worker last took it.
  std::atomic<bool> wakePending_{false};
  // Held while the descriptor is closed by the worker and while a forced
  // stop resets it, so a stop never touches a number that has been reused.
  std::mutex socketMutex_;
};
