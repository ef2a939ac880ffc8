#include "firmware/file/firmware_check.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "firmware/file/firmware_file.h"

namespace praxen {
namespace {

// A block name as it may be shown: printable ASCII, anything else as '?'.
std::string shownName(const BlockHeader& header) {
  std::string name = header.name();
  for (char& c : name) {
    if (c < 0x20 || c > 0x7E) c = '?';
  }
  return name;
}

FirmwareFileCheck refuse(FirmwareFileCheck::Verdict verdict, std::string cause, std::uint64_t blocks = 0) {
  return FirmwareFileCheck{verdict, std::move(cause), blocks};
}

}  // namespace

FirmwareFileCheck checkFirmwareFile(const std::string& path, int blocks) {
  using Verdict = FirmwareFileCheck::Verdict;
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return refuse(Verdict::CannotOpen, std::strerror(errno));
  if (S_ISDIR(info.st_mode)) return refuse(Verdict::NotRegular, "a directory, not a firmware file");
  if (!S_ISREG(info.st_mode)) return refuse(Verdict::NotRegular, "not a regular file");
  if (info.st_size == 0) return refuse(Verdict::Empty, "the file is empty");

  FirmwareFileReader reader;
  errno = 0;
  if (reader.open(path) != FirmwareFileReader::Status::Ok) {
    return refuse(Verdict::CannotOpen, errno != 0 ? std::strerror(errno) : "it cannot be opened");
  }
  if (reader.size() == 0) return refuse(Verdict::Empty, "the file is empty");

  bool installer = false;
  bool selected = false;
  std::uint64_t index = 0;
  while (reader.remaining() > 0) {
    const std::uint64_t offset = reader.position();
    const std::string where = "block " + std::to_string(index + 1) + " at offset " + std::to_string(offset);
    if (reader.remaining() < kBlockHeaderSize) {
      return refuse(Verdict::Malformed,
                    "the file ends inside the header of " + where + " (" + std::to_string(reader.remaining()) +
                        " of " + std::to_string(kBlockHeaderSize) + " bytes)",
                    index);
    }
    BlockHeader header;
    switch (reader.readHeader(header)) {
      case FirmwareFileReader::Status::Ok:
        break;
      case FirmwareFileReader::Status::HeaderWithoutData:
        return refuse(Verdict::Malformed, "the header of " + where + " has nothing after it", index);
      case FirmwareFileReader::Status::DataBeyondEnd:
        return refuse(Verdict::Malformed,
                      where + " (\"" + shownName(header) + "\") announces " + std::to_string(header.dataLength()) +
                          " bytes of data; the file holds " + std::to_string(reader.remaining()) + " after its header",
                      index + 1);
      case FirmwareFileReader::Status::CannotOpen:
      case FirmwareFileReader::Status::ReadFailed:
        return refuse(Verdict::CannotOpen, "reading the header of " + where + " failed", index);
    }
    ++index;
    switch (header.kind()) {
      case BlockKind::Installer:
        installer = true;
        break;
      case BlockKind::Program:
        selected = selected || (blocks & 2) != 0;
        break;
      case BlockKind::Wave:
        selected = selected || (blocks & 4) != 0;
        break;
      case BlockKind::Boot:
        break;
      case BlockKind::Unknown:
        if (header.name().empty()) return refuse(Verdict::Malformed, where + " has an empty name", index);
        return refuse(Verdict::Malformed, where + " is named \"" + shownName(header) + "\", which is not a known block",
                      index);
    }
    if (reader.skip(header.dataLength()) != FirmwareFileReader::Status::Ok) {
      return refuse(Verdict::CannotOpen, "moving over the data of " + where + " failed", index);
    }
  }
  if (!installer) return refuse(Verdict::NothingToSend, "the file holds no Installer block", index);
  if ((blocks & 6) != 0 && !selected) {
    const char* asked = (blocks & 6) == 6 ? "no Program and no Wave block" : (blocks & 2) ? "no Program block" : "no Wave block";
    return refuse(Verdict::NothingToSend, std::string("the file holds ") + asked + ", which the block mask asks for",
                  index);
  }
  return FirmwareFileCheck{Verdict::Ok, {}, index};
}

}  // namespace praxen
