// Whole-file reads and atomic writes of content files, and the directory
// operations of a receive.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "transfer/content/result.h"

namespace carrow {

// The whole content of a regular file of at most maxBytes bytes. A file
// that does not exist fails with errorNumber ENOENT; other kinds of file
// (directories, pipes, devices) and larger files are refused.
Result<std::vector<uint8_t>> readWholeFile(const std::string& path, size_t maxBytes);
// The same for name inside the open directory directoryFd (AT_FDCWD: name
// is a path of its own); messages name the file as path.
Result<std::vector<uint8_t>> readWholeFileAt(int directoryFd, const std::string& name, const std::string& path,
                                             size_t maxBytes);

// Writes bytes as the whole content of path, atomically: readers see
// either the old file or the complete new one. The bytes go to a new
// temporary file in the same directory, which is flushed to disk and then
// renamed over path; on any failure the temporary file is removed and
// path is left as it was.
//
// Flush::Later skips the flush to disk. A receive flushes nothing (its
// pieces, written plainly by ReceiveFolder, become visible only as a whole
// directory through its final move): as with a desktop platform's atomic
// file writes, their durability across a power cut is left to the file
// system (a flush per piece, or of the whole file system per transfer,
// would cost more than the transfer's protocol work).
enum class Flush { Now, Later };
Status writeFileAtomically(const std::string& path, std::span<const uint8_t> bytes, Flush flush = Flush::Now);
Status writeFileAtomically(const std::string& path, std::string_view text, Flush flush = Flush::Now);
// The same relative to the open directory directoryFd (AT_FDCWD: the
// working directory); the temporary file is created with O_NOFOLLOW.
Status writeFileAtomicallyAt(int directoryFd, const std::string& path, std::span<const uint8_t> bytes, Flush flush);

// Writes all of bytes to the open file fd; 0, or the errno value of the
// write that failed.
int writeAllTo(int fd, std::span<const uint8_t> bytes);

// Creates path and any missing parents; succeeds when it already is a
// directory.
Status createDirectories(const std::string& path);

// Moves the directory source to target, replacing whatever target was
// (file or directory). The swap is atomic where the file system supports
// exchanging names; the replaced content is then removed. Refused when
// target is source itself (by name or by another way to it), and when
// source is missing; target is then unchanged.
Status replaceDirectory(const std::string& source, const std::string& target);
// The same for two names inside the open directory directoryFd.
Status replaceDirectoryAt(int directoryFd, const std::string& source, const std::string& target);
// replaceDirectoryAt without the removal: answers the name inside
// directoryFd that now holds what target was (source itself after an
// exchange of names, "<target>.old-<12 hex digits>" where the file system
// cannot exchange names and target was moved aside first), or an empty
// name when target did not exist. The caller removes it (removeTreeAt)
// when it chooses, or puts everything back (undoSwapAt). Flush::Later
// leaves out the flush of directoryFd that makes the move durable at
// once, for a receive whose pieces are not flushed either (see Flush).
Result<std::string> swapDirectoryAt(int directoryFd, const std::string& source, const std::string& target,
                                    Flush flush = Flush::Now);
// Undoes swapDirectoryAt(directoryFd, source, target), which answered
// replaced: what is at target goes back to source and, when target held
// something, that gets its name back. The caller has checked that the
// names still lead to what the swap left there.
Status undoSwapAt(int directoryFd, const std::string& source, const std::string& target,
                  const std::string& replaced);
// What the fallback of swapDirectoryAt leaves when the process ends between
// its two renames, or before the caller removed the earlier content:
// "<target>.old-<12 hex digits>" beside target. When target is missing the
// most recently set aside of them gets its name back; the others are
// removed. Answers what was done, in words (empty when nothing was found).
Result<std::string> settleSetAsideAt(int directoryFd, const std::string& target);

// Renames inside directoryFd. Exchange swaps the two names in one step;
// NoReplace fails with EEXIST when to exists (checked just before a plain
// rename where the file system cannot refuse it itself). 0, or the errno
// value of the failure (a planted one first: setFileFaultForTesting).
enum class RenameMode { Replace, NoReplace, Exchange };
int renameAt(int directoryFd, const std::string& from, const std::string& to, RenameMode mode);

// A name that is unused inside directoryFd when it is asked for:
// base + "-" + 12 random hex digits.
std::string unusedNameAt(int directoryFd, const std::string& base);

// Removes name inside directoryFd and, for a directory, all it holds; a
// symbolic link is removed, never followed. Succeeds when name is missing.
Status removeTreeAt(int directoryFd, const std::string& name);
// Removes everything inside the open directory directoryFd (which stays
// open), whatever name leads to it now; symbolic links are not followed.
Status removeContentOf(int directoryFd);

// Tests: file-system operations that fail with the errno value fault
// answers for them (0: not planted), as a full disk, a refused rename or a
// file system without the exchange of names would. name is the last path
// component of the file written, of the entry renamed (the one that moves
// to the other name, for an exchange as well) or of the entry removed.
// Null clears.
enum class FileOperation {
  Write,     // an atomic write, a receive folder's piece (plantedWriteError)
  Exchange,  // renameAt with RenameMode::Exchange
  Rename,    // renameAt with Replace or NoReplace
  Remove,    // the removal of what a receive's final move replaced
};
void setFileFaultForTesting(std::function<int(FileOperation operation, std::string_view name)> fault);
// setFileFaultForTesting for writes alone.
void setWriteFaultForTesting(std::function<int(std::string_view name)> fault);
// The errno value planted for the operation on path (its last path
// component), else 0.
int plantedFault(FileOperation operation, std::string_view path);
// plantedFault for a write.
int plantedWriteError(std::string_view path);

// True for a name that stays inside the directory it is joined to: not
// empty, not "." or "..", without "/" or NUL.
bool isPlainFileName(std::string_view name);

}  // namespace carrow
