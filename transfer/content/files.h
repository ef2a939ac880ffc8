// Whole-file reads and atomic writes of content files, and the directory
// operations of a receive.
#pragma once

#include <cstddef>
#include <cstdint>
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

// Writes bytes as the whole content of path, atomically: readers see
// either the old file or the complete new one. The bytes go to a new
// temporary file in the same directory, which is flushed to disk and then
// renamed over path; on any failure the temporary file is removed and
// path is left as it was.
//
// Flush::Later skips the flush to disk, for the pieces of a receive: they
// become visible only as a whole directory through replaceDirectory, and,
// as with a desktop platform's atomic file writes, their durability across
// a power cut is left to the file system (a flush per piece, or of the
// whole file system per transfer, would cost more than the transfer's
// protocol work).
enum class Flush { Now, Later };
Status writeFileAtomically(const std::string& path, std::span<const uint8_t> bytes, Flush flush = Flush::Now);
Status writeFileAtomically(const std::string& path, std::string_view text, Flush flush = Flush::Now);

// Creates path and any missing parents; succeeds when it already is a
// directory.
Status createDirectories(const std::string& path);

// Moves the directory source to target, replacing whatever target was
// (file or directory). The swap is atomic where the file system supports
// exchanging names; the replaced content is then removed.
Status replaceDirectory(const std::string& source, const std::string& target);

// True for a name that stays inside the directory it is joined to: not
// empty, not "." or "..", without "/" or NUL.
bool isPlainFileName(std::string_view name);

}  // namespace carrow
