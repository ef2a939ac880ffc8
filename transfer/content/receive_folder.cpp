/*
 * Collects the files of a receive in a folder inside a destination directory and then gives that
 * folder its final name, keeping what it displaced until the move is confirmed. open() takes one
 * descriptor for the destination and one for the folder, and later file operations go through
 * these instead of the full path. Files arrive whole through write(), or in parts through
 * beginPiece(), appendToPiece() and finishPiece(). moveTo() comes after the last piece;
 * removeReplaced() then makes the move final, while undoMove() takes it back. An object closed or
 * destroyed between those steps undoes the move.
 */
#include "transfer/content/receive_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <optional>
#include <system_error>
#include <utility>

#include "transfer/content/files.h"
#include "transfer/framing/file_names.h"

namespace carrow {
namespace {

Failure systemFailure(const std::string& what, const std::string& path, int error) {
  return Failure{what + " " + path + ": " + std::generic_category().message(error), error};
}

// O_DIRECTORY makes the open fail for anything but a directory. Callers add O_NOFOLLOW for entries
// inside the destination, where a symbolic link must not lead elsewhere.
int openDirectory(int at, const std::string& name, int extraFlags) {
  return ::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | extraFlags);
}

}  // namespace

ReceiveFolder::~ReceiveFolder() { close(); }

// The descriptors become -1 and moved_ becomes false in other, so that its destructor neither
// closes what this object now owns nor undoes a move that is still pending here.
ReceiveFolder::ReceiveFolder(ReceiveFolder&& other) noexcept
    : destinationFd_(std::exchange(other.destinationFd_, -1)),
      folderFd_(std::exchange(other.folderFd_, -1)),
      pieceFd_(std::exchange(other.pieceFd_, -1)),
      pieceName_(std::move(other.pieceName_)),
      workingName_(std::move(other.workingName_)),
      pieceBuffer_(std::move(other.pieceBuffer_)),
      moved_(std::exchange(other.moved_, false)),
      finalName_(std::move(other.finalName_)),
      replaced_(std::move(other.replaced_)),
      replacedFd_(std::exchange(other.replacedFd_, -1)),
      replacedDevice_(other.replacedDevice_),
      replacedInode_(other.replacedInode_),
      name_(std::move(other.name_)),
      path_(std::move(other.path_)) {}

ReceiveFolder& ReceiveFolder::operator=(ReceiveFolder&& other) noexcept {
  if (this != &other) {
    // Whatever this object held ends first: an unfinished piece is deleted and an unconfirmed move
    // is undone, both of which need the old descriptors and names that are overwritten below.
    close();
    destinationFd_ = std::exchange(other.destinationFd_, -1);
    folderFd_ = std::exchange(other.folderFd_, -1);
    pieceFd_ = std::exchange(other.pieceFd_, -1);
    pieceName_ = std::move(other.pieceName_);
    workingName_ = std::move(other.workingName_);
    pieceBuffer_ = std::move(other.pieceBuffer_);
    moved_ = std::exchange(other.moved_, false);
    finalName_ = std::move(other.finalName_);
    replaced_ = std::move(other.replaced_);
    replacedFd_ = std::exchange(other.replacedFd_, -1);
    replacedDevice_ = other.replacedDevice_;
    replacedInode_ = other.replacedInode_;
    name_ = std::move(other.name_);
    path_ = std::move(other.path_);
  }
  return *this;
}

// The order matters: abandonPiece() unlinks through folderFd_, and undoMove() needs both directory
// descriptors, so these are closed last. The status of the undo is dropped, so a caller who needs
// it calls undoMove() first.
void ReceiveFolder::close() {
  abandonPiece();
  releaseBuffer();
  if (moved_) undoMove();  // nothing lost unless the move was confirmed
  forgetReplaced();
  if (folderFd_ >= 0) ::close(folderFd_);
  if (destinationFd_ >= 0) ::close(destinationFd_);
  folderFd_ = -1;
  destinationFd_ = -1;
}

// Drops only the record of the move; nothing on disk changes. With moved_ false, close() no longer
// undoes anything, so this is what makes a move final in removeReplaced().
void ReceiveFolder::forgetReplaced() {
  moved_ = false;
  finalName_.clear();
  replaced_.clear();
  if (replacedFd_ >= 0) ::close(std::exchange(replacedFd_, -1));
  replacedDevice_ = 0;
  replacedInode_ = 0;
}

// Failures after folder exists return without cleanup of their own, since its destructor closes
// the descriptors opened so far. A folder created here stays on disk.
Result<ReceiveFolder> ReceiveFolder::open(const std::string& destination, const std::string& name) {
  if (!isPlainFileName(name)) return Failure{"not a folder name: \"" + name + "\""};
  const Status created = createDirectories(destination);
  if (!created) return Failure{created.message(), created.errorNumber()};
  ReceiveFolder folder;
  folder.name_ = name;
  folder.path_ = joinPath(destination, name);
  // The destination is the host's own path, symbolic links and all.
  folder.destinationFd_ = openDirectory(AT_FDCWD, destination, 0);
  if (folder.destinationFd_ < 0) return systemFailure("cannot open", destination, errno);
  // EEXIST is accepted, so a folder already there is used together with its content. If the name
  // belongs to a file or a symbolic link instead, the open below fails.
  if (::mkdirat(folder.destinationFd_, name.c_str(), 0777) != 0 && errno != EEXIST) {
    return systemFailure("cannot create directory", folder.path_, errno);
  }
  folder.folderFd_ = openDirectory(folder.destinationFd_, name, O_NOFOLLOW);
  if (folder.folderFd_ < 0) return systemFailure("cannot open", folder.path_, errno);
  return folder;
}

namespace {

// The names inside the open folder fd when every one is a plain file that
// a receive which did not get to its end writes; nothing when it holds
// anything else (also when it cannot be listed).
std::optional<std::vector<std::string>> unfinishedReceiveFiles(int fd) {
  // closedir() also closes the descriptor handed to fdopendir(), so the listing gets a duplicate
  // and fd stays open for the caller, who still deletes through it.
  const int listed = ::dup(fd);
  if (listed < 0) return std::nullopt;
  DIR* dir = ::fdopendir(listed);
  if (dir == nullptr) {
    ::close(listed);
    return std::nullopt;
  }
  // Starts as an empty list, not as nothing: an empty folder counts as an unfinished receive and
  // may be removed.
  std::optional<std::vector<std::string>> names(std::in_place);
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat status;
    // One entry that fails a test discards the whole list, so a folder with a last piece, a
    // foreign name, a subdirectory or a symbolic link is never partly emptied. The link is
    // inspected itself, hence not a regular file.
    if (!isReceivedFileName(name) || isLastPieceName(name) ||
        ::fstatat(fd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(status.st_mode)) {
      names.reset();
      break;
    }
    names->push_back(name);
  }
  ::closedir(dir);
  return names;
}

}  // namespace

// Frees name inside destination before a new receive. The answer is empty when nothing is left
// there, including when destination itself does not exist; otherwise it is the new name of what
// was moved aside. For "inbox" holding an unrelated file, that is "inbox.kept-" and 12 hex digits.
Result<std::string> ReceiveFolder::clearLeftover(const std::string& destination, const std::string& name) {
  if (!isPlainFileName(name)) return Failure{"not a folder name: \"" + name + "\""};
  const std::string path = joinPath(destination, name);
  const int fd = openDirectory(AT_FDCWD, destination, 0);
  if (fd < 0) {
    if (errno == ENOENT) return std::string();
    return systemFailure("cannot open", destination, errno);
  }
  // Closes fd on each way out. The result is built before the call, so an errno value in it is
  // read before close() can change it.
  auto answer = [fd](Result<std::string> result) {
    ::close(fd);
    return result;
  };
  struct stat status;
  if (::fstatat(fd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return answer(std::string());
    return answer(systemFailure("cannot inspect", path, errno));
  }
  if (S_ISDIR(status.st_mode)) {
    const int folder = openDirectory(fd, name, O_NOFOLLOW);
    if (folder < 0) return answer(systemFailure("cannot open", path, errno));
    const std::optional<std::vector<std::string>> files = unfinishedReceiveFiles(folder);
    if (files) {
      // Only the files listed go, through the folder opened; the folder
      // itself only when nothing came in meanwhile.
      for (const std::string& file : *files) {
        if (::unlinkat(folder, file.c_str(), 0) != 0 && errno != ENOENT) {
          const int error = errno;
          ::close(folder);
          return answer(systemFailure("cannot remove", file + " in " + path, error));
        }
      }
      ::close(folder);
      // AT_REMOVEDIR takes only an empty directory. ENOTEMPTY or EEXIST, either of which a system
      // may report, means that something arrived after the listing; control then falls through and
      // the folder is moved aside with it.
      if (::unlinkat(fd, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) return answer(std::string());
      if (errno != ENOTEMPTY && errno != EEXIST) return answer(systemFailure("cannot remove", path, errno));
    } else {
      ::close(folder);
    }
  }
  // Reached for a file, a link, a folder with other content, or one that gained an entry.
  // NoReplace guards against another entry having taken the chosen name in the meantime.
  const std::string aside = unusedNameAt(fd, name + ".kept");
  if (const int error = renameAt(fd, name, aside, RenameMode::NoReplace); error != 0) {
    return answer(systemFailure("cannot move aside", path, error));
  }
  return answer(aside);
}

// Answers a descriptor for a newly created file, or -1 with errno set for the caller to report.
// O_EXCL refuses an existing entry, even a link; that entry is unlinked and creation tried once
// more, so a name taken again at once is a failure.
int ReceiveFolder::createPiece(const std::string& fileName) const {
  constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  int fd = ::openat(folderFd_, fileName.c_str(), kFlags, 0666);
  if (fd < 0 && errno == EEXIST) {
    // Left by an earlier receive into the same folder: replaced, not
    // written through (it may be a link to a file elsewhere).
    if (::unlinkat(folderFd_, fileName.c_str(), 0) != 0) return -1;
    fd = ::openat(folderFd_, fileName.c_str(), kFlags, 0666);
  }
  return fd;
}

Failure ReceiveFolder::pieceFailure(const std::string& what, const std::string& fileName, int error) const {
  return systemFailure(what, fileName + " in " + path_, error);
}

// Writes a complete file in one call, independently of any piece in progress. A new name is
// written directly, and removed again on failure; an existing one goes through the atomic write.
Status ReceiveFolder::write(const std::string& fileName, std::span<const uint8_t> bytes) const {
  if (!isOpen()) return Failure{"no receive folder open for " + fileName};
  if (!isPlainFileName(fileName)) return Failure{"not a file name: \"" + fileName + "\""};
  constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  const int fd = ::openat(folderFd_, fileName.c_str(), kFlags, 0666);
  if (fd < 0 && errno == EEXIST) {
    // The folder holds a file of the name (a push into a folder with
    // content): the earlier file stays whole until the new one replaces it.
    const Status replaced = writeFileAtomicallyAt(folderFd_, fileName, bytes, Flush::Later);
    if (!replaced) return Failure{replaced.message() + " in " + path_, replaced.errorNumber()};
    return {};
  }
  if (fd < 0) return pieceFailure("cannot create", fileName, errno);
  Status status;
  // Asked after the file was created, so a planted failure also passes through the close and
  // removal below.
  if (const int planted = plantedWriteError(fileName); planted != 0) {
    status = pieceFailure("cannot write", fileName, planted);
  } else {
    if (const int error = writeAllTo(fd, bytes); error != 0) status = pieceFailure("cannot write", fileName, error);
  }
  // close() can report a write error that came late. It runs whatever the status is, but an
  // earlier error is kept as the one reported.
  if (::close(fd) != 0 && status) status = pieceFailure("cannot close", fileName, errno);
  if (!status) ::unlinkat(folderFd_, fileName.c_str(), 0);
  return status;
}

Status ReceiveFolder::write(const std::string& fileName, std::string_view text) const {
  return write(fileName, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

// Starts a file that arrives in parts. The bytes go to a working name, ".a.bin.part" for "a.bin",
// and finishPiece() gives it the real one, so an incomplete piece never stands under its own name.
// A piece still open is abandoned first, while its own working name is still known.
Status ReceiveFolder::beginPiece(const std::string& fileName) {
  if (!isOpen()) return Failure{"no receive folder open for " + fileName};
  if (!isPlainFileName(fileName)) return Failure{"not a file name: \"" + fileName + "\""};
  abandonPiece();
  std::string working = "." + fileName + ".part";
  pieceFd_ = createPiece(working);
  if (pieceFd_ < 0) return pieceFailure("cannot create", working, errno);
  pieceName_ = fileName;
  workingName_ = std::move(working);
  return {};
}

// Gathers bytes and writes them in blocks of kPieceWriteSize. With 10 bytes of room left, an
// append of 30 takes 10, writes the full block, and keeps 20 for later. A write error can
// therefore surface in a later append or in finishPiece(). Any failure abandons the piece, so
// further appends are refused.
Status ReceiveFolder::appendToPiece(std::span<const uint8_t> bytes) {
  if (!pieceOpen()) return Failure{"no piece open in " + path_};
  Status status;
  if (const int planted = plantedWriteError(pieceName_); planted != 0) {
    status = pieceFailure("cannot write", workingName_, planted);
  } else {
    if (pieceBuffer_.capacity() < kPieceWriteSize) pieceBuffer_.reserve(kPieceWriteSize);
    while (status && !bytes.empty()) {
      const size_t taken = std::min(bytes.size(), kPieceWriteSize - pieceBuffer_.size());
      pieceBuffer_.insert(pieceBuffer_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(taken));
      bytes = bytes.subspan(taken);
      if (pieceBuffer_.size() == kPieceWriteSize) status = flushPiece();
    }
  }
  if (!status) abandonPiece();
  return status;
}

// Empties the buffer even when the write failed, but keeps its capacity for the next block or
// piece.
Status ReceiveFolder::flushPiece() {
  const int error = writeAllTo(pieceFd_, pieceBuffer_);
  pieceBuffer_.clear();
  if (error != 0) return pieceFailure("cannot write", workingName_, error);
  return {};
}

// Writes the rest, closes, and only then renames, so a failed write or close never puts the piece
// under its real name. The rename replaces an earlier file of that name in one step. The piece is
// over in either case: after a failure it must be begun again.
Status ReceiveFolder::finishPiece() {
  if (!pieceOpen()) return Failure{"no piece open in " + path_};
  Status status = flushPiece();
  if (::close(std::exchange(pieceFd_, -1)) != 0 && status) {
    status = pieceFailure("cannot close", workingName_, errno);
  }
  if (status && ::renameat(folderFd_, workingName_.c_str(), folderFd_, pieceName_.c_str()) != 0) {
    status = pieceFailure("cannot replace", pieceName_, errno);
  }
  if (!status) ::unlinkat(folderFd_, workingName_.c_str(), 0);
  pieceName_.clear();
  workingName_.clear();
  return status;
}

// Deletes the working file and leaves any earlier file of the real name alone. Buffered bytes must
// go too, or they would become the start of the next piece.
void ReceiveFolder::abandonPiece() {
  if (!pieceOpen()) return;
  ::close(std::exchange(pieceFd_, -1));
  if (folderFd_ >= 0) ::unlinkat(folderFd_, workingName_.c_str(), 0);
  pieceName_.clear();
  workingName_.clear();
  releaseBuffer();
}

void ReceiveFolder::releaseBuffer() {
  pieceBuffer_.clear();
  pieceBuffer_.shrink_to_fit();
}

// Needs only the destination open. It belongs before moveTo() for the same name: where names
// cannot be exchanged, the copy that moveTo() sets aside has the very form of name settled here,
// and undoMove() still needs it.
Result<std::string> ReceiveFolder::settleEarlierCopies(const std::string& finalName) {
  if (destinationFd_ < 0) return Failure{"no destination open to settle " + finalName};
  if (!isPlainFileName(finalName)) return Failure{"not a folder name: \"" + finalName + "\""};
  return settleSetAsideAt(destinationFd_, finalName);
}

// Puts the folder at finalName and records what is needed to undo that or to remove the displaced
// content. The checks precede the swap, so a refusal changes nothing on disk. A second move is
// refused until the first has been undone.
Status ReceiveFolder::moveTo(const std::string& finalName) {
  if (!isOpen() || moved_) return Failure{"no receive folder open to move to " + finalName};
  if (!isPlainFileName(finalName)) return Failure{"not a folder name: \"" + finalName + "\""};
  if (finalName == name_) return Failure{"the final name " + finalName + " is the receive folder's own", EINVAL};
  // The name must still lead to the folder the pieces went into.
  struct stat opened;
  struct stat named;
  if (::fstat(folderFd_, &opened) != 0) return systemFailure("cannot inspect", path_, errno);
  if (::fstatat(destinationFd_, name_.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) {
    return systemFailure("cannot inspect", path_, errno);
  }
  // The descriptor stays with the folder even if it is renamed, while the name may lead to another
  // one. Device and inode are compared together because inode numbers are unique only within one
  // file system.
  if (opened.st_dev != named.st_dev || opened.st_ino != named.st_ino) {
    return Failure{path_ + " was replaced while the receive ran", EXDEV};
  }
  if (pieceOpen()) return Failure{path_ + " still has " + pieceName_ + " unfinished", EBUSY};
  // What finalName holds, known again after the move by its identity, and
  // for a folder also by a descriptor through which it is removed.
  struct stat earlier;
  // Must be taken before the swap, while finalName still leads to the old content. A symbolic link
  // there is recorded as the link, not its target.
  const bool hadEarlier = ::fstatat(destinationFd_, finalName.c_str(), &earlier, AT_SYMLINK_NOFOLLOW) == 0;
  int earlierFd = -1;
  if (hadEarlier && S_ISDIR(earlier.st_mode)) earlierFd = openDirectory(destinationFd_, finalName, O_NOFOLLOW);
  // Not flushed, as the pieces are not (Flush::Later).
  Result<std::string> moved = swapDirectoryAt(destinationFd_, name_, finalName, Flush::Later);
  if (!moved) {
    if (earlierFd >= 0) ::close(earlierFd);
    // Cuts the folder name off the path to name the destination: "/srv/in/new" with "new" leaves
    // "/srv/in/".
    return Failure{moved.message() + " in " + path_.substr(0, path_.size() - name_.size()), moved.errorNumber()};
  }
  moved_ = true;
  finalName_ = finalName;
  // After an exchange this is name_ itself, now leading to the old content; otherwise it is the
  // name set aside, or empty when there was nothing to replace.
  replaced_ = std::move(moved.value());
  replacedFd_ = earlierFd;
  if (!replaced_.empty()) {
    struct stat status;
    // The identity seen before the move is preferred. If nothing was seen but the swap did
    // displace something, it is looked up under its new name; when that fails too, zeros are
    // stored.
    if (hadEarlier) {
      status = earlier;
    } else if (::fstatat(destinationFd_, replaced_.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
      status = {};
    }
    replacedDevice_ = status.st_dev;
    replacedInode_ = status.st_ino;
  }
  return {};
}

// Tells whether name inside the destination is still the very entry recorded earlier. A missing
// name answers false, and a symbolic link is compared as itself.
bool ReceiveFolder::leadsTo(const std::string& name, dev_t device, ino_t inode) const {
  struct stat status;
  return ::fstatat(destinationFd_, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 && status.st_dev == device &&
         status.st_ino == inode;
}

// Confirms the move: the earlier copy is deleted and both directories are closed, so undoMove() is
// no longer possible. A failure concerns only the earlier copy; the received folder keeps its
// final name.
Status ReceiveFolder::removeReplaced() {
  Status status;
  if (moved_ && !replaced_.empty()) {
    const std::string where = replaced_ + " in " + path_.substr(0, path_.size() - name_.size());
    if (const int planted = plantedFault(FileOperation::Remove, replaced_); planted != 0) {
      // This failure and those below do not return early, because the record must still be
      // dropped; otherwise close() would undo a move that was confirmed.
      status = systemFailure("cannot remove the earlier copy", where, planted);
    } else if (!leadsTo(replaced_, replacedDevice_, replacedInode_)) {
      status = Failure{"the earlier copy is no longer at " + where + ": left as it is"};
    } else if (replacedFd_ >= 0) {
      // Emptied through the descriptor; the name then takes only an empty
      // folder with it.
      status = removeContentOf(replacedFd_);
      if (status && ::unlinkat(destinationFd_, replaced_.c_str(), AT_REMOVEDIR) != 0) {
        status = systemFailure("cannot remove the earlier copy", where, errno);
      }
    } else if (::unlinkat(destinationFd_, replaced_.c_str(), 0) != 0) {
      status = systemFailure("cannot remove the earlier copy", where, errno);
    }
  }
  forgetReplaced();
  if (folderFd_ >= 0) ::close(std::exchange(folderFd_, -1));
  if (destinationFd_ >= 0) ::close(std::exchange(destinationFd_, -1));
  return status;
}

// Both names are checked before anything is renamed, since the undo works by name and could
// otherwise move someone else's content. For "new" moved to "photos" by an exchange, replaced_ is
// "new", and the undo swaps the two back. The folder stays open, so another moveTo() is possible.
Status ReceiveFolder::undoMove() {
  if (!moved_) return {};
  struct stat opened;
  Status status;
  if (::fstat(folderFd_, &opened) != 0 || !leadsTo(finalName_, opened.st_dev, opened.st_ino)) {
    status = Failure{"the received folder is no longer at " + finalName_ + ": left as it is"};
  } else if (!replaced_.empty() && !leadsTo(replaced_, replacedDevice_, replacedInode_)) {
    status = Failure{"the earlier copy of " + finalName_ + " is no longer at " + replaced_ + ": left as it is"};
  } else {
    status = undoSwapAt(destinationFd_, name_, finalName_, replaced_);
  }
  // Forgotten after a failed undo as well, so close() does not try again and both folders stay
  // where they are.
  forgetReplaced();
  return status;
}

}  // namespace carrow
