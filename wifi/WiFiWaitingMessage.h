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
#pragma once

#include <tolvane.h>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

class TOLVANE_API WiFiWaitingMessage {
 public:
  // capacity: the link's send buffer size, the longest message that fits.
  explicit WiFiWaitingMessage(std::size_t capacity);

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

  // For Sent: clears the waiting message if it is the one the last copy
  // took. Answers whether it cleared it.
  bool sent();

  // Drops the waiting message.
  void clear();

  bool isWaiting() const;
  std::size_t waitingLength() const;

 private:
  mutable std::mutex mutex_;
  std::vector<unsigned char> buffer_;
  std::size_t length_ = 0;
  std::uint64_t serial_ = 0;        // of the waiting message
  std::uint64_t copiedSerial_ = 0;  // of the message the last copy took
};
