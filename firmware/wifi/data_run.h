// A run of block data that the link's worker reads from the firmware file
// and writes, several 1024-byte packets per write.
//
// The update queue arms a run (the file, where the run starts in it and how
// long it is: up to the next 64 MiB pause point or the block's end); the
// link's worker, on each ReadyToSend with no message waiting, reads the
// next batch of the run into the link's buffer, and on the Sent that
// completes that write takes the batch back (how many bytes, and whether
// it ended the run) to post it to the queue. The worker touches nothing of
// the update but this object; its fields are guarded by its mutex.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

namespace praxen {

class DataRun {
 public:
  // An open descriptor of the firmware file of its own, closed with the
  // last run that reads it.
  class File {
   public:
    // Duplicates descriptor; valid() is false when that failed.
    explicit File(int descriptor);
    ~File();
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    bool valid() const { return fd_ >= 0; }
    int descriptor() const { return fd_; }

   private:
    int fd_ = -1;
  };

  struct Batch {
    std::uint32_t bytes = 0;
    bool endedRun = false;
  };

  enum class Fill {
    Nothing,     // no run armed, or its bytes are all written or in flight
    Filled,      // *length bytes of the run are in the buffer
    ReadFailed,  // the file could not be read; the run is dropped
  };

  // packetSize: the unit of the stream; a batch is a whole number of
  // packets (the run's last one may be short), never longer than the
  // buffer it is read into.
  explicit DataRun(std::uint32_t packetSize) : packetSize_(packetSize) {}

  // Queue: arms a run of length bytes from position (replacing any run).
  void arm(std::shared_ptr<const File> file, std::uint64_t position, std::uint64_t length);
  // Queue: drops the run and a batch in flight.
  void disarm();

  // Worker, on ReadyToSend: reads the next batch into data (capacity
  // bytes) and stores its length.
  Fill fill(unsigned char* data, unsigned long capacity, unsigned long* length);
  // Worker, on the Sent that completes a write: the batch that write
  // carried, or nothing when the write carried none (a message, or a write
  // the link repeated after a reset).
  std::optional<Batch> sent();

 private:
  const std::uint32_t packetSize_;
  std::mutex mutex_;
  std::shared_ptr<const File> file_;
  std::uint64_t position_ = 0;  // of the next batch
  std::uint64_t end_ = 0;
  std::uint32_t inFlight_ = 0;  // bytes of the batch written, not yet taken back
};

}  // namespace praxen
