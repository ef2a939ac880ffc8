// The folders of one receive, held open while it runs: the destination
// (which holds the receive folder and, at the end, the final folder) and
// the receive folder inside it.
//
// Every piece is written relative to the receive folder's descriptor and
// the final move is made relative to the destination's, so another local
// user who swaps the receive folder's name for a symbolic link while a
// receive runs never has a piece written outside the destination.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "transfer/content/result.h"

namespace carrow {

class ReceiveFolder {
 public:
  ReceiveFolder() = default;
  ~ReceiveFolder();
  ReceiveFolder(ReceiveFolder&& other) noexcept;
  ReceiveFolder& operator=(ReceiveFolder&& other) noexcept;
  ReceiveFolder(const ReceiveFolder&) = delete;
  ReceiveFolder& operator=(const ReceiveFolder&) = delete;

  // Creates the destination (and missing parents) if need be, opens it,
  // creates the folder name inside it if missing and opens that too; a
  // symbolic link (or anything but a directory) at name is refused.
  static Result<ReceiveFolder> open(const std::string& destination, const std::string& name);

  // Removes what an earlier receive left at destination/name. Succeeds when
  // the destination or name is missing; a symbolic link there is removed,
  // not followed.
  static Status removeLeftover(const std::string& destination, const std::string& name);

  bool isOpen() const { return folderFd_ >= 0; }
  // destination/name, for messages.
  const std::string& path() const { return path_; }

  // Writes one piece atomically under fileName (one plain name) inside the
  // receive folder. Not flushed to disk: the pieces become visible as a
  // whole folder through moveTo.
  Status write(const std::string& fileName, std::span<const uint8_t> bytes) const;
  Status write(const std::string& fileName, std::string_view text) const;

  // Moves the receive folder to finalName inside the destination,
  // replacing what was there. Refused, with nothing changed, when finalName
  // is not one plain name, names the receive folder itself, or when the
  // receive folder's name no longer leads to the folder opened. Closes the
  // folders on success.
  Status moveTo(const std::string& finalName);

  void close();

 private:
  int destinationFd_ = -1;
  int folderFd_ = -1;
  std::string name_;
  std::string path_;
};

}  // namespace carrow
