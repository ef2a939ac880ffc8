// A look over a whole firmware file before an update touches the
// instrument: every block header is read once and every block's data is
// skipped (no data is read), so that a file the update could not finish is
// refused at the start, not after the instrument has been changed.
#pragma once

#include <cstdint>
#include <string>

namespace praxen {

struct FirmwareFileCheck {
  enum class Verdict {
    Ok,
    CannotOpen,     // no such file, no permission, a read failed
    NotRegular,     // a directory, a device, a pipe ...
    Empty,
    Malformed,      // a block name empty or unknown, a header cut short or
                    // with nothing after it, data beyond the file's end
    NothingToSend,  // no Installer block, or none of the blocks the mask asks for
  };
  Verdict verdict = Verdict::Ok;
  std::string cause;  // in words, naming the block and its offset where one is at fault
  std::uint64_t blocks = 0;  // headers read
};

// blocks: the update's mask (2 Program, 4 Wave; the Installer is always
// sent, a Boot block never).
FirmwareFileCheck checkFirmwareFile(const std::string& path, int blocks);

}  // namespace praxen
