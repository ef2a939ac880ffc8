// The folders of one receive, held open while it runs: the destination
// (which holds the receive folder and, at the end, the final folder) and
// the receive folder inside it.
//
// Every piece is written relative to the receive folder's descriptor and
// the final move is made relative to the destination's, so another local
// user who swaps the receive folder's name for a symbolic link while a
// receive runs never has a piece written outside the destination.
#pragma once

#include <sys/types.h>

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

  // Before a request's receive begins (its dump header has come), what an
  // earlier receive or a person left at destination/name: a folder holding
  // only plain files of a receive that did not get to its end (content
  // file names and their working names, without the data file of the item
  // that ends a receive) is removed, those files through the folder opened
  // and the folder itself only when nothing came in meanwhile. Anything else is moved aside whole, under
  // "<name>.kept-<12 hex digits>" beside it, and never removed: the
  // complete content that a receive's end left there (its final move
  // failed or was undone), files of other names, anything but a folder.
  // Answers that name, or empty when nothing was moved aside. Succeeds
  // when the destination or name is missing.
  static Result<std::string> clearLeftover(const std::string& destination, const std::string& name);

  bool isOpen() const { return folderFd_ >= 0; }
  // destination/name, for messages.
  const std::string& path() const { return path_; }

  // Writes one piece whole under fileName (one plain name) inside the
  // receive folder, never through what is there (a symbolic link is not
  // followed). A new name is created and written; a name that exists (a
  // push into a folder that holds content) is replaced atomically: the
  // piece is written under a temporary name beside it and renamed over it
  // when whole, so a failed write leaves the earlier file as it was. It is
  // not flushed to disk: the pieces become visible as a whole folder
  // through moveTo.
  Status write(const std::string& fileName, std::span<const uint8_t> bytes) const;
  Status write(const std::string& fileName, std::string_view text) const;

  // A piece written in parts as it arrives: begin creates it new under a
  // working name (".<fileName>.part", which no content file has; one an
  // earlier receive left is removed first), append adds to it (gathered
  // into writes of up to kPieceWriteSize bytes), finish writes the rest,
  // closes it and renames it to fileName (replacing a file of that name
  // in one step), so that the name appears only with the whole piece. One
  // piece is open at a time; one that fails, or is still open at close, is
  // removed.
  Status beginPiece(const std::string& fileName);
  Status appendToPiece(std::span<const uint8_t> bytes);
  Status finishPiece();
  bool pieceOpen() const { return pieceFd_ >= 0; }
  static constexpr size_t kPieceWriteSize = 64 * 1024;

  // What an earlier final move into finalName may have left set aside on a
  // file system without the exchange of names (settleSetAsideAt): put back
  // under finalName when that is missing, else removed. Answers what was
  // done, in words, or empty.
  Result<std::string> settleEarlierCopies(const std::string& finalName);

  // Moves the receive folder to finalName inside the destination. Refused,
  // with nothing changed, when finalName is not one plain name, names the
  // receive folder itself, or when the receive folder's name no longer
  // leads to the folder opened. What finalName was stays, under another
  // name, until removeReplaced; undoMove puts both back.
  Status moveTo(const std::string& finalName);
  // Removes what the last moveTo replaced, if anything, through the
  // descriptor taken before the move and only while its name still leads
  // to it (a receive of the other link may have made a new folder of that
  // name meanwhile), and closes the folders. A failure leaves it as it is
  // and is only for the log: the new content is in place.
  Status removeReplaced();
  // Undoes the last moveTo: the received folder gets its own name back and
  // what finalName held returns under it. Refused, with nothing changed,
  // when a name no longer leads to what the move left there. Where the
  // move set the earlier copy aside and it cannot get its name back, it
  // stays set aside for settleEarlierCopies of the next receive.
  Status undoMove();

  // Closes the folders: a piece left open is removed, a move neither
  // confirmed (removeReplaced) nor undone is undone.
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
  void forgetReplaced();
  // name inside the destination is the entry of that identity.
  bool leadsTo(const std::string& name, dev_t device, ino_t inode) const;

  int destinationFd_ = -1;
  int folderFd_ = -1;
  int pieceFd_ = -1;
  std::string pieceName_;     // the name it gets when finished
  std::string workingName_;  // the name it is written under
  std::vector<uint8_t> pieceBuffer_;  // appended, not yet written
  // Left by moveTo until removeReplaced or undoMove.
  bool moved_ = false;
  std::string finalName_;
  std::string replaced_;      // the name inside the destination now holding what finalName held
  int replacedFd_ = -1;       // that folder, opened before the move
  dev_t replacedDevice_ = 0;  // and its identity (a file's too)
  ino_t replacedInode_ = 0;
  std::string name_;
  std::string path_;
};

}  // namespace carrow
