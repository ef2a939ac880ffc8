// Any bytes as a firmware file: the reader walks it block by block the way
// the updater does (header, then the data in packets or a skip) and must
// never read past the end, accept a length the file cannot hold, or crash.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "firmware/file/firmware_check.h"
#include "firmware/file/firmware_file.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

// In the run's TMPDIR, removed again after every input.
const std::string& scratchPath() {
  static const std::string path = [] {
    const char* dir = std::getenv("TMPDIR");
    return std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/firmware_file_fuzz." +
           std::to_string(::getpid());
  }();
  return path;
}

struct RemovedAfterward {
  ~RemovedAfterward() { ::unlink(scratchPath().c_str()); }
};

}  // namespace

namespace {
void removeScratch() { ::unlink(scratchPath().c_str()); }
}  // namespace

// Also when the run ends in the middle of an input.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::atexit(removeScratch);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::FILE* out = std::fopen(scratchPath().c_str(), "wb");
  if (out == nullptr) return 0;
  if (size > 0) std::fwrite(data, 1, size, out);
  std::fclose(out);
  const RemovedAfterward removed;

  // The start's look over the file agrees with a walk of the reader: a
  // file it lets through reads to its end block by block.
  const praxen::FirmwareFileCheck look = praxen::checkFirmwareFile(scratchPath(), size > 0 ? data[0] % 8 : 2);
  if (look.verdict == praxen::FirmwareFileCheck::Verdict::Ok) {
    praxen::FirmwareFileReader walk;
    check(walk.open(scratchPath()) == praxen::FirmwareFileReader::Status::Ok);
    for (std::uint64_t block = 0; block < look.blocks; ++block) {
      praxen::BlockHeader header;
      check(walk.readHeader(header) == praxen::FirmwareFileReader::Status::Ok);
      check(header.kind() != praxen::BlockKind::Unknown);
      check(walk.skip(header.dataLength()) == praxen::FirmwareFileReader::Status::Ok);
    }
    check(walk.remaining() == 0);
  } else {
    check(!look.cause.empty());
  }

  praxen::FirmwareFileReader reader;
  if (reader.open(scratchPath()) != praxen::FirmwareFileReader::Status::Ok) return 0;
  check(reader.size() == size);
  std::vector<std::uint8_t> packet(1024);
  for (int block = 0; block < 64; ++block) {
    const std::uint64_t before = reader.position();
    praxen::BlockHeader header;
    const auto status = reader.readHeader(header);
    if (status != praxen::FirmwareFileReader::Status::Ok) {
      check(status != praxen::FirmwareFileReader::Status::HeaderWithoutData || size - before <= 128);
      break;
    }
    check(header.dataLength() <= reader.remaining());
    check(header.name().size() <= 24);
    (void)header.kind();
    if (block % 2 == 0) {
      check(reader.skip(header.dataLength()) == praxen::FirmwareFileReader::Status::Ok);
    } else {
      for (std::uint64_t left = header.dataLength(); left > 0;) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, packet.size()));
        check(reader.read(std::span<std::uint8_t>(packet.data(), n)) == praxen::FirmwareFileReader::Status::Ok);
        left -= n;
      }
    }
    check(reader.position() == before + 128 + header.dataLength());
  }
  // Past the end nothing is read.
  std::vector<std::uint8_t> tooMuch(reader.remaining() + 1);
  check(reader.read(tooMuch) == praxen::FirmwareFileReader::Status::ReadFailed);
  return 0;
}
