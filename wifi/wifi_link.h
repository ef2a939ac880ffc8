// The WiFi link as libcarrow and libpraxen (and the recording) use it: the
// link operations, the one waiting message of a link user, and the link's
// callback with the states it reports. Exported from libtolvane; nothing
// else of libtolvane's C++ is.
//
// The link. There is one WiFi link (one worker thread) for the whole
// process, owned by libtolvane's WiFiCore; WiFiLink::shared() answers it.
// Every start names its owner and answers a link id (0 when it was refused).
// Ends and cancels pass their id, so they stop only the link their own start
// opened: a stale or repeated stop, or a cancel with nothing running (id 0),
// touches no other user's link. The id-less stops stop whatever link runs; a
// user calls them before its own start. All link operations may be called
// from any thread except the link's worker (its callbacks), where they are
// refused with a log line; a start, a stop and the deletion of the worker
// happen exactly once whoever races, and a stop returns only when the
// worker has ended.
//
// Sending is pull-based: the user keeps its one waiting message and copies
// it into the link's buffer on ReadyToSend (see WiFiWaitingMessage, which
// also wakes the link through the wake-up its owner gave it). The worker
// waits while nothing moves, so a message placed without a wake-up may wait
// for the next received bytes.
#pragma once

#include <tolvane.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

// --- The callback --------------------------------------------------------------

// The one callback of the link and the states it reports.
//
//   state           data                          length
//   Connected       null                          null
//   ReadyToSend     the link's send buffer        points to 0; the callback
//                                                 stores how many bytes it
//                                                 copied in (at most the
//                                                 buffer size)
//   Sent            null                          points to the count of the
//                                                 message's bytes still to be
//                                                 written: raised after every
//                                                 write call, 0 on the one that
//                                                 wrote the message's last byte
//                                                 (only that one completes it)
//   Received        the bytes received            points to their count
//                                                 (1 to 1024)
//   Disconnected    null                          null
//   SetupError,     one byte: the low 8 bits of   points to 1
//   SendingError,   the system error number
//   ReceivingError
//
// Buffers are lent for the duration of the call. Every event is raised on
// the link's worker thread.
extern "C" {
typedef void (*WiFiThreadCallback)(int state, unsigned char* data, unsigned long* length);
}

enum class ThreadState : int {
  Connected = 0,
  ReadyToSend = 1,
  Sent = 2,
  Received = 3,
  Disconnected = 4,
  SetupError = 5,
  SendingError = 6,
  ReceivingError = 7,
};

// Who started a link.
enum class WiFiLinkOwner : int {
  None = 0,
  FileSender,
  FileReceiver,
  FirmwareUpdater,
  Recording,
};

// Names one started link; 0 names none.
using WiFiLinkId = std::uint64_t;

// --- The link operations -----------------------------------------------------------

class TOLVANE_API WiFiLink {
 public:
  // The one link of the process.
  static WiFiLink& shared();

  WiFiLink(const WiFiLink&) = delete;
  WiFiLink& operator=(const WiFiLink&) = delete;

  // Starts a link to ipAddress (dotted IPv4) and port with a send buffer of
  // bufferSize bytes. The callback is set before the worker starts, so it
  // sees the first event (Connected or SetupError). Answers 0, changing
  // nothing, when a link exists (also one whose worker has ended by itself)
  // or when ipAddress is null or bufferSize is 0.
  WiFiLinkId startThreadWithIPAddress(const char* ipAddress, int port, unsigned int bufferSize, WiFiLinkOwner owner,
                                      WiFiThreadCallback callback);

  // Replaces the callback of the link named by link (null: events are
  // dropped from now on). Does nothing when that link is not the current one.
  void setThreadCallback(WiFiLinkId link, WiFiThreadCallback callback);

  // Orderly / abortive stop of the link named by link; nothing when that
  // link is not the current one (already stopped, or id 0).
  void stopThread(WiFiLinkId link);
  void forceStopThread(WiFiLinkId link);

  // Orderly / abortive stop of whatever link runs.
  void stopThread();
  void forceStopThread();

  // Makes the current link run its next pass now (a message was placed).
  void wakeThread();

  // The current link and its owner (0 and None without a link).
  WiFiLinkId currentThread() const;
  WiFiLinkOwner currentThreadOwner() const;

  // Does nothing and answers false.
  bool dummyStart(const char* ipAddress, int port);

 protected:
  WiFiLink();
  ~WiFiLink();

 private:
  struct Impl;
  Impl* impl_;
};

// --- The waiting message -------------------------------------------------------------

// The one message a user of the WiFi link keeps waiting for the link.
//
// The user's own queue places a message; on ReadyToSend the link's worker
// copies it into the link's buffer; on Sent it is cleared. Each copy
// remembers which message it took, and Sent clears only that one: a message
// placed between the copy and its Sent, or a Sent raised again by the resend
// after a reconnect, leaves the newer message waiting. The worker never sees
// a message half written.
//
// Shared by every user of the link (transfers, firmware updater, recording).
class TOLVANE_API WiFiWaitingMessage {
 public:
  // capacity: the link's send buffer size, the longest message that fits.
  // wakeLink: called after each place, so that the link runs its next pass
  // (the link's owner passes WiFiLink::wakeThread of its link).
  WiFiWaitingMessage(std::size_t capacity, std::function<void()> wakeLink);

  enum class Placed {
    Placed,    // waiting now; nothing was waiting before
    Replaced,  // waiting now, in place of a message that had not been sent
    TooLong,   // longer than the capacity; nothing changed
  };

  // Copies the message in as the one waiting and wakes the link, so that it
  // leaves at the link's next pass.
  Placed place(const unsigned char* data, std::size_t length);

  // For ReadyToSend: copies the waiting message into the link's buffer
  // (capacity bytes) and stores its length; leaves *length alone when
  // nothing waits. The message stays waiting until its Sent.
  void copyForSending(unsigned char* data, unsigned long* length);

  // For the Sent that completes a message (its length points to 0): clears
  // the waiting message if it is the one the last copy took. Answers
  // whether it cleared it.
  bool sent();

  // Drops the waiting message.
  void clear();

  bool isWaiting() const;
  std::size_t waitingLength() const;

 private:
  const std::function<void()> wakeLink_;
  mutable std::mutex mutex_;
  std::vector<unsigned char> buffer_;
  std::size_t length_ = 0;
  std::uint64_t serial_ = 0;        // of the waiting message
  std::uint64_t copiedSerial_ = 0;  // of the message the last copy took
};
