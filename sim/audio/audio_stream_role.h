// The simulated instrument's audio stream, as a role of the simulator's TCP
// server.
//
// On "STTR" the role sends "STTW" (length 0, a write of its own) and then
// "WAVE" blocks of the test signal, blockBytes long, one every interval on
// the runtime's clock (back to back when the interval is 0), until
// blockLimit blocks have gone or "ENDR" comes. On "ENDR" it stops streaming
// and answers with endAnswer ("ENDW" unless told otherwise). "FAIL", "WFUL"
// or any bytes can be sent on request. Every outgoing byte goes through the
// write cutter: with writeSizes set, the stream is written in pieces of
// those sizes in turn, regardless of where blocks begin.
//
// The role serves one connection at a time, from a serial queue of its own.
// It remembers everything it received and, unless told not to, the audio
// it sent, for tests; a long-running simulator (the C interface) keeps only
// the count, so that its memory stays flat however long it streams.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/runtime/clock.h"
#include "platform/runtime/serial_queue.h"
#include "sim/audio/stream_blocks.h"
#include "sim/tcp/tcp_server.h"

namespace sim {

class AudioStreamRole final : public Role, public std::enable_shared_from_this<AudioStreamRole> {
 public:
  struct Options {
    std::uint32_t blockBytes = 4096;        // body length of each "WAVE" block
    std::size_t blockLimit = 0;             // blocks per stream; 0: until "ENDR"
    plat::Clock::duration interval{0};      // between blocks
    std::vector<std::size_t> writeSizes;    // pieces of the outgoing stream, in turn; empty: whole units
    bool streamOnConnect = false;           // start without "STTR" (an instrument in passive mode)
    bool sendStartTag = true;               // "STTW" before the first block
    std::vector<std::uint8_t> preamble;     // bytes sent before "STTW"
    std::string endAnswer = "ENDW";         // answer to "ENDR"; empty: none
    bool keepSentAudio = true;              // sentAudio() holds every body sent; false: it stays empty
  };

  static std::shared_ptr<AudioStreamRole> create(Options options);
  ~AudioStreamRole() override;

  // Role.
  void connected(Connection& connection) override;
  void received(Connection& connection, const std::uint8_t* data, std::size_t size) override;
  void disconnected(Connection& connection) override;

  // Sends an 8-byte header with this tag and length 0 now (after what is
  // queued), and stops streaming for "FAIL", "WFUL" and "ENDW".
  void sendTag(const std::string& tag);
  // Sends bytes as they are, through the write cutter.
  void sendRaw(std::vector<std::uint8_t> bytes);
  // Streams blocks as after "STTR" (without "STTW" unless it is due).
  void startStreaming();

  // Stops streaming, closes the connection's sending side and waits for
  // the role's queue; call before the server stops.
  void shutdown();

  // --- What happened (any thread) -------------------------------------------
  std::vector<std::uint8_t> receivedBytes() const;
  std::vector<std::string> commands() const;
  std::vector<std::uint8_t> sentAudio() const;  // the "WAVE" bodies sent, one after the other (keepSentAudio)
  std::size_t blocksSent() const;
  bool isConnected() const;
  std::size_t connections() const;

  // Waits (at most timeout, real time) until condition holds; checked after
  // every change. True when it held.
  bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout) const;
  bool waitForBlocks(std::size_t count, std::chrono::milliseconds timeout) const;

 private:
  explicit AudioStreamRole(Options options);

  void onCommand(const std::string& command);
  void streamNext(std::uint64_t generation);
  void write(const std::vector<std::uint8_t>& bytes);
  void changed();

  const Options options_;
  std::shared_ptr<plat::SerialQueue> queue_;

  // The connection served. sendMutex_ is held by every send on it, so the
  // connection is not dropped under a send; mutex_ guards the copy that
  // shutdown() closes to unblock such a send.
  std::mutex sendMutex_;
  Connection* sendConnection_ = nullptr;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  Connection* connection_ = nullptr;
  bool shutDown_ = false;
  std::uint64_t changes_ = 0;
  std::size_t connections_ = 0;
  CommandReader commandReader_;       // server thread only
  std::vector<std::uint8_t> received_;
  std::vector<std::string> commands_;
  std::vector<std::uint8_t> sentAudio_;
  std::size_t blocksSent_ = 0;

  // Role queue only.
  bool streaming_ = false;
  bool startTagSent_ = false;
  std::uint64_t generation_ = 0;       // streams started; a stale scheduled step sees a newer one
  std::uint64_t nextFrame_ = 0;
  std::size_t blocksThisStream_ = 0;
  std::size_t writeIndex_ = 0;         // into writeSizes
  std::size_t writeUsed_ = 0;          // bytes of the current piece already written
};

}  // namespace sim
