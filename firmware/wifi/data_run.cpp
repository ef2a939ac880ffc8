/*
 * Hands out an armed byte range of a file batch by batch: fill reads one and marks it in flight,
 * and sent must take it back before fill reads another.
 */
#include "firmware/wifi/data_run.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace praxen {

DataRun::File::File(int descriptor) {
  // The duplicate shares its file offset with the original descriptor; fill therefore reads with
  // pread, which leaves that offset alone.
  if (descriptor >= 0) fd_ = ::fcntl(descriptor, F_DUPFD_CLOEXEC, 0);
}

DataRun::File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

void DataRun::arm(std::shared_ptr<const File> file, std::uint64_t position, std::uint64_t length) {
  std::lock_guard lock(mutex_);
  file_ = std::move(file);
  position_ = position;
  end_ = position + length;
  inFlight_ = 0;
}

void DataRun::disarm() {
  std::lock_guard lock(mutex_);
  file_.reset();
  position_ = end_ = 0;
  // With nothing in flight, a late sent returns nothing for the dropped batch.
  inFlight_ = 0;
}

DataRun::Fill DataRun::fill(unsigned char* data, unsigned long capacity, unsigned long* length) {
  std::lock_guard lock(mutex_);
  if (!file_ || inFlight_ != 0 || position_ >= end_) return Fill::Nothing;
  const std::uint64_t packets = std::max<std::uint64_t>(1, capacity / packetSize_);
  // With 1024-byte packets and a 16384-byte buffer, 20000 remaining bytes go out as 16384, then
  // 3616.
  const std::uint64_t size = std::min<std::uint64_t>({end_ - position_, packets * packetSize_, capacity});
  std::uint64_t done = 0;
  while (done < size) {
    const ssize_t n = ::pread(file_->descriptor(), data + done, size - done, static_cast<off_t>(position_ + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Unreadable, or the file ended early (it was cut under the update).
      file_.reset();
      position_ = end_ = 0;
      return Fill::ReadFailed;
    }
    done += static_cast<std::uint64_t>(n);
  }
  position_ += size;
  inFlight_ = static_cast<std::uint32_t>(size);
  *length = static_cast<unsigned long>(size);
  return Fill::Filled;
}

std::optional<DataRun::Batch> DataRun::sent() {
  std::lock_guard lock(mutex_);
  if (inFlight_ == 0) return std::nullopt;
  // fill has already moved position_ past this batch, so reaching end_ means it was the last.
  Batch batch{inFlight_, position_ >= end_};
  inFlight_ = 0;
  if (batch.endedRun) file_.reset();
  return batch;
}

}  // namespace praxen
