// The end points of a receive, through the receiver's state machine with
// file-system faults planted: the last acknowledge, the final move (with
// and without the exchange of names), the removal of the earlier copy, a
// push over a folder that holds content, and what the receive folder held
// before a request. Each case says what the host is told and how the
// destination looks afterwards: the final folder, the earlier copy of it,
// the receive folder and anything moved aside.
#include <gtest/gtest.h>

#include <carrow.h>

#include <cerrno>
#include <functional>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "transfer/content/files.h"
#include "transfer/engine/receive_machine.h"
#include "tests/transfer/support/content_dir.h"
#include "tests/transfer/support/fake_environment.h"
#include "tests/transfer/support/instrument_messages.h"

namespace transfertest {
namespace {

using carrow::FileOperation;
using instrument::Bytes;

constexpr const char* kFinal = "the-project";
// The pieces of the project every case receives, in the order they come.
const std::vector<std::string> kReceivedNames = {"sample0.xml", "sample0.bin", "waveform0.xml", "waveform0.bin",
                                                 "element0.xml", "element0.bin", "sound0.xml", "sound0.bin",
                                                 "project.xml", "project.bin"};

// Paths below folder for each name.
std::set<std::string> under(const std::string& folder, const std::vector<std::string>& names) {
  std::set<std::string> paths = {folder};
  for (const std::string& name : names) paths.insert(folder + "/" + name);
  return paths;
}

std::set<std::string> joined(std::initializer_list<std::set<std::string>> parts) {
  std::set<std::string> all;
  for (const auto& part : parts) all.insert(part.begin(), part.end());
  return all;
}

// The earlier copy of the final folder: two files of known text.
const std::vector<std::string> kEarlierNames = {"old.txt", "project.xml"};

void writeEarlierCopy(const fs::path& folder) {
  writeText(folder / "old.txt", "earlier copy");
  writeText(folder / "project.xml", "earlier project");
}

std::string textOf(const fs::path& path) {
  const std::vector<uint8_t> bytes = readFile(path);
  return std::string(bytes.begin(), bytes.end());
}

bool isEarlierCopy(const fs::path& folder) {
  return textOf(folder / "old.txt") == "earlier copy" && textOf(folder / "project.xml") == "earlier project";
}

// A name with the random part of names set aside by the library written
// as "*".
std::string normalised(const std::string& name) {
  static const std::regex kRandom("\\.(kept|old)-[0-9a-f]{12}");
  return std::regex_replace(name, kRandom, ".$1-*");
}

std::set<std::string> normalisedTree(const fs::path& dest) {
  std::set<std::string> out;
  for (const std::string& path : listTree(dest)) out.insert(normalised(path));
  return out;
}

// The entry of dest whose normalised name is pattern, or an empty path.
fs::path entryLike(const fs::path& dest, const std::string& pattern) {
  for (const auto& entry : fs::directory_iterator(dest)) {
    if (normalised(entry.path().filename().string()) == pattern) return entry.path();
  }
  return {};
}

struct EndPointCase {
  std::string name = {};
  bool push = false;        // a push into dest/push (which holds every piece already) instead of a request
  bool refuseRequest = false;
  bool refuseLastAck = false;
  std::function<void(const fs::path& dest)> before = {};      // beyond the earlier copy at dest/the-project
  std::function<int(FileOperation, std::string_view)> fault = {};  // planted for the whole receive
  std::function<void(const fs::path& dest)> duringLastAck = {};  // while the last acknowledge travels
  int result = 0;                  // what the host is told: the request's answer when refused, else the end
  std::set<std::string> tree = {};  // dest afterwards (normalisedTree)
  std::string earlier = {};        // where the earlier copy of the final folder is whole; "" gone
  std::string received = {};       // where the received project is whole; "" nowhere
  // A push whose write of kReceivedNames[i] fails: the names before it
  // hold new pieces, it and those after it their earlier text.
  std::optional<size_t> pushWriteFails = {};
};

int failing(FileOperation wanted, std::string_view prefix, int error, FileOperation operation, std::string_view name) {
  return operation == wanted && name.substr(0, prefix.size()) == prefix ? error : 0;
}

std::function<int(FileOperation, std::string_view)> fails(FileOperation wanted, std::string prefix, int error) {
  return [=](FileOperation operation, std::string_view name) {
    return failing(wanted, prefix, error, operation, name);
  };
}

std::function<int(FileOperation, std::string_view)> both(std::function<int(FileOperation, std::string_view)> a,
                                                        std::function<int(FileOperation, std::string_view)> b) {
  return [=](FileOperation operation, std::string_view name) {
    const int first = a(operation, name);
    return first != 0 ? first : b(operation, name);
  };
}

class ReceiveEndPointsTest : public ::testing::Test {
 protected:
  void TearDown() override { carrow::setFileFaultForTesting(nullptr); }

  static instrument::Item item(uint8_t am, uint8_t al, size_t size, uint8_t seed) {
    instrument::Item piece;
    piece.am = am;
    piece.al = al;
    piece.uuid = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    piece.tag1 = "new";
    piece.data = pattern(size, seed);
    return piece;
  }

  // The project's messages after its header: a 10-byte sample, a
  // waveform, an element, a sound and the project's packets.
  static std::vector<Bytes> pieces(const Bytes& projectData) {
    std::vector<Bytes> messages = instrument::samplePackets(0x40, 0x01, 1, pattern(10, 21));
    messages.push_back(instrument::waveform(item(0x40, 0x02, 132, 22)));
    messages.push_back(instrument::element(item(0x00, 0x03, 512, 23)));
    messages.push_back(instrument::sound(item(0x00, 0x04, 1792, 24)));
    instrument::Project project;
    project.al = 3;
    project.data = projectData;
    for (Bytes& packet : instrument::projectPackets(project)) messages.push_back(std::move(packet));
    return messages;
  }

  void run(const EndPointCase& c) {
    SCOPED_TRACE(c.name);
    testsupport::ScratchDir root;
    const fs::path dest = root.path() / "dest";
    writeEarlierCopy(dest / kFinal);
    if (c.push) {
      for (const std::string& name : kReceivedNames) writeText(dest / "push" / name, "earlier " + name);
    }
    if (c.before) c.before(dest);
    FakeEnvironment env;
    carrow::ReceiveMachine machine(env);
    carrow::setFileFaultForTesting(c.fault);

    const Bytes projectData = pattern(1101825, 25);
    const std::vector<Bytes> messages = pieces(projectData);
    if (c.push) {
      ASSERT_TRUE(machine.prepare(true, (dest / "push").string()));
    } else {
      env.failSendNumber = c.refuseRequest ? 0 : -1;
      const int requested = machine.request(0, 3, dest.string(), std::string(kFinal));
      if (c.refuseRequest) {
        EXPECT_EQ(requested, c.result);
        EXPECT_TRUE(env.reports.empty());
      }
      ASSERT_EQ(requested == 0, !c.refuseRequest);
    }
    if (!c.refuseRequest) {
      machine.onMessage(instrument::dumpHeader(0x02, 0x00, 0x03, 1, 1, 1, {10}));
      for (size_t i = 0; i < messages.size() && machine.armed(); ++i) {
        if (i + 1 == messages.size()) {
          if (c.refuseLastAck) env.failSendNumber = env.sendAttempts;
          if (c.duringLastAck) env.onSend = [&](std::span<const uint8_t>) { c.duringLastAck(dest); };
        }
        machine.onMessage(messages[i]);
      }
      EXPECT_FALSE(machine.armed());
      EXPECT_EQ(env.ends(), (std::vector<Report>{{2, c.result, 0}}));
      EXPECT_EQ(checkReportSequence(env.reports), "");
    }
    carrow::setFileFaultForTesting(nullptr);

    EXPECT_EQ(normalisedTree(dest), c.tree);
    if (!c.earlier.empty()) {
      const fs::path at = c.earlier.find('*') != std::string::npos ? entryLike(dest, c.earlier) : dest / c.earlier;
      EXPECT_TRUE(isEarlierCopy(at)) << "no whole earlier copy at " << c.earlier;
    }
    if (!c.received.empty()) {
      EXPECT_EQ(readFile(dest / c.received / "project.bin"), projectData) << c.received;
      EXPECT_EQ(readFile(dest / c.received / "sound0.bin"), pattern(1792, 24)) << c.received;
      EXPECT_EQ(readFile(dest / c.received / "sample0.bin"), pattern(10, 21)) << c.received;
    }
    if (c.pushWriteFails) {
      for (size_t i = 0; i < kReceivedNames.size(); ++i) {
        const std::string& name = kReceivedNames[i];
        EXPECT_EQ(textOf(dest / "push" / name) == "earlier " + name, i >= *c.pushWriteFails) << name;
      }
    }
  }
};

TEST_F(ReceiveEndPointsTest, WhatTheHostIsToldAndWhatTheDestinationHolds) {
  const auto earlierAt = [](const std::string& folder) { return under(folder, kEarlierNames); };
  const auto receivedAt = [](const std::string& folder) { return under(folder, kReceivedNames); };
  const std::string setAside = std::string(kFinal) + ".old-0123456789ab";
  std::vector<EndPointCase> cases = {
      {.name = "success: the earlier copy is replaced",
       .result = CARROW_RESULT_SUCCESS,
       .tree = receivedAt(kFinal),
       .received = kFinal},
      {.name = "last acknowledge refused: the earlier copy is back under its name",
       .refuseLastAck = true,
       .result = CARROW_RESULT_NOT_SENT,
       .tree = joined({earlierAt(kFinal), receivedAt("tmp")}),
       .earlier = kFinal,
       .received = "tmp"},
      {.name = "last acknowledge refused without an earlier copy: no final folder",
       .refuseLastAck = true,
       .before = [](const fs::path& dest) { fs::remove_all(dest / kFinal); },
       .result = CARROW_RESULT_NOT_SENT,
       .tree = receivedAt("tmp"),
       .received = "tmp"},
      {.name = "exchange EINVAL: the earlier copy moved aside, then removed",
       .fault = fails(FileOperation::Exchange, "", EINVAL),
       .result = CARROW_RESULT_SUCCESS,
       .tree = receivedAt(kFinal),
       .received = kFinal},
      {.name = "exchange EPERM: not moved",
       .fault = fails(FileOperation::Exchange, "", EPERM),
       .result = CARROW_RESULT_MOVE_FAILED,
       .tree = joined({earlierAt(kFinal), receivedAt("tmp")}),
       .earlier = kFinal,
       .received = "tmp"},
      {.name = "exchange EXDEV: not moved",
       .fault = fails(FileOperation::Exchange, "", EXDEV),
       .result = CARROW_RESULT_MOVE_FAILED,
       .tree = joined({earlierAt(kFinal), receivedAt("tmp")}),
       .earlier = kFinal,
       .received = "tmp"},
      {.name = "exchange EINVAL, last acknowledge refused: both renames undone",
       .refuseLastAck = true,
       .fault = fails(FileOperation::Exchange, "", EINVAL),
       .result = CARROW_RESULT_NOT_SENT,
       .tree = joined({earlierAt(kFinal), receivedAt("tmp")}),
       .earlier = kFinal,
       .received = "tmp"},
      {.name = "exchange EINVAL, the new folder cannot take the name (EXDEV): the earlier one put back",
       .fault = both(fails(FileOperation::Exchange, "", EINVAL), fails(FileOperation::Rename, "tmp", EXDEV)),
       .result = CARROW_RESULT_MOVE_FAILED,
       .tree = joined({earlierAt(kFinal), receivedAt("tmp")}),
       .earlier = kFinal,
       .received = "tmp"},
      {.name = "exchange EINVAL, nor can the earlier one go back (EPERM): it stays set aside",
       .fault = both(both(fails(FileOperation::Exchange, "", EINVAL), fails(FileOperation::Rename, "tmp", EXDEV)),
                     fails(FileOperation::Rename, std::string(kFinal) + ".old-", EPERM)),
       .result = CARROW_RESULT_MOVE_FAILED,
       .tree = joined({earlierAt(std::string(kFinal) + ".old-*"), receivedAt("tmp")}),
       .earlier = std::string(kFinal) + ".old-*",
       .received = "tmp"},
      // What a process that ended between the fallback's two renames left:
      // the earlier copy set aside, the final name missing, the complete
      // content in tmp. The next request puts the earlier copy back and
      // keeps that content aside; its own last acknowledge then fails.
      {.name = "an ended fallback move, then a receive whose last acknowledge fails",
       .refuseLastAck = true,
       .before =
           [setAside](const fs::path& dest) {
             fs::rename(dest / kFinal, dest / setAside);
             writeText(dest / "tmp" / "project.xml", "interrupted");
             writeText(dest / "tmp" / "project.bin", "interrupted");
           },
       .result = CARROW_RESULT_NOT_SENT,
       .tree = joined({earlierAt(kFinal), receivedAt("tmp"), under("tmp.kept-*", {"project.bin", "project.xml"})}),
       .earlier = kFinal,
       .received = "tmp"},
      {.name = "a set-aside copy beside the final folder is removed",
       .before = [setAside](const fs::path& dest) { writeEarlierCopy(dest / setAside); },
       .result = CARROW_RESULT_SUCCESS,
       .tree = receivedAt(kFinal),
       .received = kFinal},
      {.name = "the removal of the earlier copy fails: success, the copy stays in tmp",
       .fault = fails(FileOperation::Remove, "", EACCES),
       .result = CARROW_RESULT_SUCCESS,
       .tree = joined({receivedAt(kFinal), earlierAt("tmp")}),
       .earlier = "tmp",
       .received = kFinal},
      // The WiFi receiver, into the same destination, takes "tmp" while the
      // last acknowledge travels: the earlier copy that had that name is
      // moved aside and a new receive folder made.
      {.name = "the other link's receive takes tmp before the removal",
       .duringLastAck =
           [](const fs::path& dest) {
             fs::rename(dest / "tmp", dest / "tmp.kept-0123456789ab");
             writeText(dest / "tmp" / "sample0.xml", "the other receive");
           },
       .result = CARROW_RESULT_SUCCESS,
       .tree = joined({receivedAt(kFinal), earlierAt("tmp.kept-*"), under("tmp", {"sample0.xml"})}),
       .earlier = "tmp.kept-*",
       .received = kFinal},
      {.name = "a refused request leaves the user's files in tmp",
       .refuseRequest = true,
       .before = [](const fs::path& dest) { writeText(dest / "tmp" / "mine.txt", "mine"); },
       .result = CARROW_RESULT_NOT_SENT,
       .tree = joined({earlierAt(kFinal), under("tmp", {"mine.txt"})}),
       .earlier = kFinal},
      {.name = "an accepted request moves the user's files in tmp aside",
       .before = [](const fs::path& dest) { writeText(dest / "tmp" / "mine.txt", "mine"); },
       .result = CARROW_RESULT_SUCCESS,
       .tree = joined({receivedAt(kFinal), under("tmp.kept-*", {"mine.txt"})}),
       .received = kFinal},
      {.name = "the complete content a failed move left in tmp is moved aside, not removed",
       .before =
           [](const fs::path& dest) {
             writeText(dest / "tmp" / "project.xml", "kept");
             writeText(dest / "tmp" / "project.bin", "kept");
           },
       .result = CARROW_RESULT_SUCCESS,
       .tree = joined({receivedAt(kFinal), under("tmp.kept-*", {"project.bin", "project.xml"})}),
       .received = kFinal},
      {.name = "a folder under a piece's name in tmp is not a piece: moved aside",
       .before =
           [](const fs::path& dest) {
             writeText(dest / "tmp" / "sample0.xml", "unfinished");
             writeText(dest / "tmp" / "sound0.bin" / "mine.txt", "mine");
           },
       .result = CARROW_RESULT_SUCCESS,
       .tree = joined({receivedAt(kFinal), under("tmp.kept-*", {"sample0.xml", "sound0.bin", "sound0.bin/mine.txt"})}),
       .received = kFinal},
      {.name = "an unfinished receive's pieces in tmp are removed",
       .before =
           [](const fs::path& dest) {
             writeText(dest / "tmp" / "sample0.xml", "unfinished");
             writeText(dest / "tmp" / ".project.bin.part", "unfinished");
           },
       .result = CARROW_RESULT_SUCCESS,
       .tree = receivedAt(kFinal),
       .received = kFinal},
  };
  // A push over a folder that holds every piece: a write that fails (a full
  // disk) leaves the earlier file of its name whole, the pieces before it
  // replaced, the ones after it as they were.
  for (size_t failed = 0; failed < kReceivedNames.size(); ++failed) {
    const std::string piece = kReceivedNames[failed];
    cases.push_back({.name = "push over existing files, ENOSPC at " + piece,
                     .push = true,
                     .fault = fails(FileOperation::Write, piece, ENOSPC),
                     .result = CARROW_RESULT_WRITE_FAILED,
                     .tree = joined({earlierAt(kFinal), under("push", kReceivedNames)}),
                     .earlier = kFinal,
                     .pushWriteFails = failed});
  }
  for (const EndPointCase& c : cases) {
    run(c);
    if (HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace transfertest
