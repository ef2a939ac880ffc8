// One send or one fetch through libcarrow, waited for with progress, and
// its outcome in words.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "sim/content/content.h"
#include "tools/groovebox-host/transfer_watch.h"

namespace host {

// Where a transfer goes: the MIDI connection libhollin holds, or a WiFi
// link to an address and port.
struct Route {
  bool wifi = false;
  std::string address;
  int port = 0;
};

struct Outcome {
  bool ok = false;
  bool interrupted = false;  // cancelled after Ctrl-C
  int result = -1;
  int contentNumber = 0;
  double seconds = 0;
};

// How long the tool waits for the next word of the library before it gives
// up (the library's own timeout is 36 seconds).
constexpr std::chrono::seconds kSilence{60};

// Ctrl-C came before the transfer began: a line, kExitInterrupted.
int interruptedBeforeTransfer();
// The transfer was cancelled after Ctrl-C: what was done, the result the
// library reported, kExitInterrupted.
int interruptedTransfer(const std::string& what, const Outcome& outcome);

// A result of libcarrow as its header writes it: "success (result 0x00)".
std::string resultWords(int result);

// Waits for the end of a started transfer (started: the start function's
// answer), printing progress and the result under label. firstWord: how
// long to wait for the transfer to begin. cancel: the library's cancel of
// this transfer, called on Ctrl-C.
Outcome finish(TransferWatch& watch, const std::string& label, int started,
               std::chrono::steady_clock::time_point t0, std::chrono::seconds firstWord = kSilence,
               const std::function<void()>& cancel = {});

// Sends the content directory dir as an item of type under number.
Outcome sendDirectory(sim::content::FileType type, std::uint16_t number, const std::filesystem::path& dir,
                      const Route& route);

// Fetches the item into dest (it lands in dest/<UUID>). dest is created
// when missing; a fetch that fails leaves behind no folder it created that
// stayed empty, nor the receive folder dest/tmp when this fetch made it.
Outcome fetchInto(sim::content::FileType type, std::uint16_t number, const std::filesystem::path& dest,
                  const std::string& uuid, const Route& route);

// The entry below dest that a receive made or replaced last (not "tmp").
std::optional<std::filesystem::path> newestEntry(const std::filesystem::path& dest);

// Creates dir with its parents; answers the outermost folder it created
// (empty when dir existed), or a reason naming the path and the cause.
struct CreatedFolder {
  bool ok = false;
  std::filesystem::path outermost;
  std::string error;
};
CreatedFolder createFolder(const std::filesystem::path& dir);

// Removes dir and its parents up to and including outermost while they are
// empty (an empty "tmp" below dir too): undoes createFolder after a failure.
void removeEmptyFolders(const std::filesystem::path& dir, const std::filesystem::path& outermost);

}  // namespace host
