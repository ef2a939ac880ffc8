/*
 * Runs one send or fetch through the library, over MIDI or WiFi, and reports how it went.
 * sendDirectory() and fetchInto() reset the direction's watch, start the library call for the
 * route and hand its return code to finish(), which waits for the end and builds the Outcome. A
 * fetch also prepares its destination folder first and, when it fails, removes the folders it made
 * as far as they are empty. The callbacks must be installed beforehand, or finish() hears nothing.
 */
#include "tools/groovebox-host/transfers.h"

#include <carrow.h>

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tools/groovebox-host/command.h"
#include "tools/groovebox-host/progress.h"

namespace host {

namespace fs = std::filesystem;
namespace sc = sim::content;

namespace {

struct Counts {
  int sounds = 0, elements = 0, waveforms = 0, samples = 0;
};

// Counts from 0 up to the first gap: with sample0.xml, sample1.xml and sample3.xml the answer is
// 2. An error while looking also ends the count.
int countNumbered(const fs::path& dir, const char* stem) {
  int n = 0;
  std::error_code ec;
  while (fs::exists(dir / (stem + std::to_string(n) + ".xml"), ec)) ++n;
  return n;
}

// The item being sent counts as 1 without a look at the disk; the pieces below it are counted from
// their numbered files. Only a project has its elements and sounds counted that way, so a sound is
// sent with 0 elements and an element with 0 sounds.
Counts countPieces(const fs::path& dir, sc::FileType type) {
  Counts c;
  c.samples = countNumbered(dir, "sample");
  c.waveforms = type == sc::FileType::Waveform ? 1 : countNumbered(dir, "waveform");
  c.elements = type == sc::FileType::Element ? 1 : type == sc::FileType::Project ? countNumbered(dir, "element") : 0;
  c.sounds = type == sc::FileType::Sound ? 1 : type == sc::FileType::Project ? countNumbered(dir, "sound") : 0;
  return c;
}

// Why nothing can be written in dir (strerror), or empty.
std::string writeProblem(const fs::path& dir) {
  // mkstemp replaces the X's in this string, which must therefore be writable and afterwards holds
  // the name to unlink.
  std::string probe = (dir / ".groovebox-write-XXXXXX").string();
  const int fd = mkstemp(probe.data());
  if (fd < 0) return std::strerror(errno);
  close(fd);
  unlink(probe.c_str());
  return {};
}

}  // namespace

int interruptedBeforeTransfer() {
  failed("interrupted before the transfer began");
  return kExitInterrupted;
}

// The library's words are added only when the result is not negative, that is, when there is a
// code to put into words.
int interruptedTransfer(const std::string& what, const Outcome& outcome) {
  failed("interrupted: " + what +
         (outcome.result >= 0 ? "; the library reported: " + resultWords(outcome.result) : std::string()));
  return kExitInterrupted;
}

std::string resultWords(int result) {
  char code[16];
  // Only the low byte is shown, so 300 would read 0x2C; the text itself is looked up with the
  // whole value.
  std::snprintf(code, sizeof code, "0x%02X", static_cast<unsigned>(result) & 0xFFu);
  return std::string(CarrowResultText(result)) + " (result " + code + ")";
}

Outcome finish(TransferWatch& watch, const std::string& label, int started, std::chrono::steady_clock::time_point t0,
               std::chrono::seconds firstWord, const std::function<void()>& cancel) {
  Outcome o;
  // A transfer that did not start gets no wait, since no end would come for it.
  if (started != CARROW_RESULT_SUCCESS) {
    o.result = started;
    std::printf("%s: not started: %s\n", label.c_str(), resultWords(started).c_str());
    return o;
  }
  Progress progress(label);
  TransferEnd end = watch.waitForEnd(progress, kSilence, firstWord, cancel);
  // Set before the check for an end, so a cancelled transfer counts as interrupted even when the
  // library never reported its end.
  o.interrupted = end.cancelled;
  o.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (!end.ended) {
    std::printf("%s: %s\n", label.c_str(),
                end.started ? "no word from the library for 60 seconds" : "the transfer did not begin");
    return o;
  }
  o.result = end.result;
  o.contentNumber = end.contentNumber;
  o.ok = end.result == CARROW_RESULT_SUCCESS;
  std::printf("%s: %s in %.2f s\n", label.c_str(), resultWords(end.result).c_str(), o.seconds);
  for (const std::string& p : watch.problems()) {
    std::printf("%s: callback problem: %s\n", label.c_str(), p.c_str());
    // A broken callback promise fails the transfer even when the library reported success;
    // o.result keeps the library's code.
    o.ok = false;
  }
  return o;
}

Outcome sendDirectory(sc::FileType type, std::uint16_t number, const fs::path& dir, const Route& route) {
  Counts c = countPieces(dir, type);
  // Must come before the library call: callbacks can arrive from another thread as soon as the
  // transfer starts, and a later reset would wipe them.
  sendWatch().reset();
  auto t0 = std::chrono::steady_clock::now();
  const auto t = static_cast<std::uint8_t>(type);
  int started = route.wifi ? CarrowSendFilesViaWiFi(t, number, dir.c_str(), c.sounds, c.elements, c.waveforms,
                                                    c.samples, route.address.c_str(), route.port)
                           : CarrowSendFiles(t, number, dir.c_str(), c.sounds, c.elements, c.waveforms, c.samples);
  return finish(sendWatch(), std::string("sending ") + sc::fileTypeName(type), started, t0, kSilence,
                route.wifi ? &CarrowCancelSendingFilesViaWiFi : &CarrowCancelSendingFiles);
}

CreatedFolder createFolder(const fs::path& dir) {
  CreatedFolder created;
  std::error_code ec;
  // Walks up from dir and keeps the last missing folder. For /a/b/c where only /a exists,
  // outermost becomes /a/b; it stays empty when dir is already there. This has to run before
  // create_directories, which removes the difference.
  for (fs::path p = dir; !p.empty() && !fs::exists(p, ec); p = p.parent_path()) {
    created.outermost = p;
    // The root is its own parent, so without this the walk could go on forever.
    if (p == p.parent_path()) break;
  }
  fs::create_directories(dir, ec);
  if (ec) {
    created.error = "cannot create " + dir.string() + ": " + ec.message();
    return created;
  }
  if (!fs::is_directory(dir, ec)) {
    created.error = "cannot use " + dir.string() + ": Not a directory";
    return created;
  }
  created.ok = true;
  return created;
}

void removeEmptyFolders(const fs::path& dir, const fs::path& outermost) {
  std::error_code ec;
  // An empty tmp goes first, as it would keep dir itself from being removed.
  if (fs::is_empty(dir / "tmp", ec)) fs::remove(dir / "tmp", ec);
  if (outermost.empty()) return;
  // Removes upwards from dir to outermost and no further: with dir /a/b/c and outermost /a/b, c
  // and b go and /a stays. remove() refuses a folder that still holds something, which ends the
  // walk.
  for (fs::path p = dir;; p = p.parent_path()) {
    if (!fs::remove(p, ec)) return;  // not empty (or gone): what is left is not ours alone
    if (p == outermost || p == p.parent_path()) return;
  }
}

Outcome fetchInto(sc::FileType type, std::uint16_t number, const fs::path& dest, const std::string& uuid,
                  const Route& route) {
  const std::string label = std::string("fetching ") + sc::fileTypeName(type);
  CreatedFolder created = createFolder(dest);
  if (!created.ok) {
    std::printf("%s: %s\n", label.c_str(), created.error.c_str());
    return {};
  }
  // The library keeps a failed receive's pieces in dest/tmp; removed again
  // when this fetch made it. One that was there before may hold an earlier
  // copy of the item and stays.
  const bool receiveFolderExisted = fs::exists(dest / "tmp");
  receiveWatch().reset();
  auto t0 = std::chrono::steady_clock::now();
  const auto t = static_cast<std::uint8_t>(type);
  int started = route.wifi ? CarrowRequestFilesViaWiFi(t, number, dest.c_str(), uuid.c_str(), route.address.c_str(),
                                                       route.port)
                           : CarrowRequestFiles(t, number, dest.c_str(), uuid.c_str());
  Outcome o = finish(receiveWatch(), label, started, t0, kSilence,
                     route.wifi ? &CarrowCancelReceivingFilesViaWiFi : &CarrowCancelReceivingFiles);
  if (o.result == CARROW_RESULT_WRITE_FAILED || o.result == CARROW_RESULT_MOVE_FAILED) {
    // The library's code does not say why; a file of our own in the same
    // place shows the cause.
    if (std::string cause = writeProblem(dest); !cause.empty())
      std::printf("%s: cannot write in %s: %s\n", label.c_str(), dest.c_str(), cause.c_str());
  }
  // Also reached when the library reported success but its callbacks broke a promise. Content
  // already delivered into dest then stays, because removeEmptyFolders() takes only empty folders.
  if (!o.ok) {
    std::error_code ec;
    // Comes before removeEmptyFolders(), since leftover pieces in tmp would keep dest from being
    // empty.
    if (!receiveFolderExisted) fs::remove_all(dest / "tmp", ec);
    removeEmptyFolders(dest, created.outermost);
  }
  return o;
}

// Goes by the modification time of the folders directly in dest. Empty when dest cannot be read or
// holds no folder that qualifies; of two with equal times, the one listed first wins.
std::optional<fs::path> newestEntry(const fs::path& dest) {
  std::optional<fs::path> best;
  fs::file_time_type bestTime;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dest, ec)) {
    // The receive folder, what a receive moved aside from it and an earlier
    // copy set aside are never the fetched content.
    const std::string name = e.path().filename().string();
    // The "tmp.kept-" test matches only at the start of the name, the ".old-" test anywhere in it.
    if (!e.is_directory() || name == "tmp" || name.rfind("tmp.kept-", 0) == 0 ||
        name.find(".old-") != std::string::npos) {
      continue;
    }
    auto t = e.last_write_time(ec);
    if (!best || t > bestTime) {
      best = e.path();
      bestTime = t;
    }
  }
  return best;
}

}  // namespace host
