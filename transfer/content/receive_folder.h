// The folders of one receive, held open while it runs: the destination
// (which holds the receive folder and, at the end, the final folder) and
// the receive folder inside it.
//
// Every piece is written relative to the receive folder's descriptor and
// the final move is made relative to the destination's, so another local
// user who swaps the receive folder's name for a symbolic link while a
// receive runs never has a piece written outside the destination.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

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

  // Writes one piece whole under fileName (one plain name) inside the
  // receive folder. The file is created new (what an earlier receive left
  // under that name is removed first, never written through, and a
  // symbolic link is not followed); it is not flushed to disk: the pieces
  // become visible as a whole folder through moveTo.
  Status write(const std::string& fileName, std::span<const uint8_t> bytes) const;
  Status write(const std::string& fileName, std::string_view text) const;

  // A piece written in parts as it arrives: begin creates it as write does
  // under a working name (".<fileName>.part", which no content file has),
  // append adds to it (gathered into writes of up to kPieceWriteSize
  // bytes), finish writes the rest, closes it and gives it fileName, so
  // that the name appears only with the whole piece. One piece is open at a time;
  // one that fails, or is still open at close, is removed.
  Status beginPiece(const std::string& fileName);
  Status appendToPiece(std::span<const uint8_t> bytes);
  Status finishPiece();
  bool pieceOpen() const { return pieceFd_ >= 0; }
  static constexpr size_t kPieceWriteSize = 64 * 1024;

  // Moves the receive folder to finalName inside the destination. Refused,
  // with nothing changed, when finalName is not one plain name, names the
  // receive folder itself, or when the receive folder's name no longer
  // leads to the folder opened. What finalName was stays, under another
  // name, until removeReplaced; the receive folder itself is closed.
  Status moveTo(const std::string& finalName);
  // Removes what the last moveTo replaced, if anything, and closes the
  // destination. A failure to remove it is not reported: the new content
  // is in place.
  void removeReplaced();

  // Closes the folders (removing what moveTo replaced and a piece left
  // open).
  void close();

 private:
  // Creates fileName new inside the receive folder; a descriptor or -1
  // with errno set.
  int createPiece(const std::string& fileName) const;
  Failure pieceFailure(const std::string& what, const std::string& fileName, int error) const;
  void abandonPiece();
  // Writes what appendToPiece gathered.
  Status flushPiece();
  void releaseBuffer();

  int destinationFd_ = -1;
  int folderFd_ = -1;
  int pieceFd_ = -1;
  std::string pieceName_;     // the name it gets when finished
  std::string workingName_;  // the name it is written under
  std::vector<uint8_t> pieceBuffer_;  // appended, not yet written
  std::string replaced_;  // inside the destination, left by moveTo
  std::string name_;
  std::string path_;
};

}  // namespace carrow
