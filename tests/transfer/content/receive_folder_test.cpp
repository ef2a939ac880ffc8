// The receive folder's plain piece writes: new files only (never through
// a link or an earlier file), pieces in parts that get their name whole,
// failures that leave nothing, and the replaced final folder kept until
// removeReplaced, or put back when the move is not confirmed.
#include "transfer/content/receive_folder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/transfer/content/temp_dir.h"
#include "transfer/content/files.h"

namespace carrow {
namespace {

namespace fs = std::filesystem;

class ReceiveFolderTest : public contenttest::TempDirTest {
 protected:
  ReceiveFolder openTmp() {
    Result<ReceiveFolder> opened = ReceiveFolder::open(dir_, "tmp");
    EXPECT_TRUE(opened) << opened.message();
    return opened ? std::move(opened.value()) : ReceiveFolder();
  }
  std::vector<std::string> entriesOf(const std::string& name) const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(path(name))) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
};

std::vector<uint8_t> bytes(size_t size, uint8_t seed) {
  std::vector<uint8_t> b(size);
  for (size_t i = 0; i < size; ++i) b[i] = static_cast<uint8_t>(i * 13 + seed);
  return b;
}

// What an earlier receive (or another user) left under a piece's name is
// replaced, never written through: a hard link to a file outside, a
// symbolic link, a plain file.
TEST_F(ReceiveFolderTest, APieceReplacesWhatWasUnderItsNameWithoutWritingThroughIt) {
  ReceiveFolder folder = openTmp();
  writeText("outside.bin", "outside");
  ASSERT_EQ(::link(path("outside.bin").c_str(), path("tmp/sound0.bin").c_str()), 0);
  fs::create_symlink(path("outside.bin"), path("tmp/sound0.xml"));
  fs::create_symlink(path("outside.bin"), path("tmp/.project.bin.part"));
  writeText("tmp/element0.bin", "an older, longer piece");

  ASSERT_TRUE(folder.write("sound0.bin", bytes(1792, 1)));
  ASSERT_TRUE(folder.write("sound0.xml", std::string_view("<x/>")));
  ASSERT_TRUE(folder.write("element0.bin", bytes(3, 2)));
  ASSERT_TRUE(folder.beginPiece("project.bin"));
  ASSERT_TRUE(folder.appendToPiece(bytes(10, 3)));
  ASSERT_TRUE(folder.finishPiece());

  EXPECT_EQ(readText(path("outside.bin")), "outside");
  EXPECT_EQ(readWholeFile(path("tmp/sound0.bin"), 4096).value(), bytes(1792, 1));
  EXPECT_FALSE(fs::is_symlink(path("tmp/sound0.xml")));
  EXPECT_EQ(readText(path("tmp/sound0.xml")), "<x/>");
  EXPECT_EQ(readWholeFile(path("tmp/element0.bin"), 4096).value(), bytes(3, 2));
  EXPECT_EQ(readWholeFile(path("tmp/project.bin"), 4096).value(), bytes(10, 3));
  EXPECT_EQ(entriesOf("tmp"), (std::vector<std::string>{"element0.bin", "project.bin", "sound0.bin", "sound0.xml"}));
}

// A piece in parts: under its working name while it grows (in writes of
// up to kPieceWriteSize), under its own name only when finished; the same
// bytes as one write.
TEST_F(ReceiveFolderTest, APieceInPartsGetsItsNameOnlyWhenFinished) {
  ReceiveFolder folder = openTmp();
  const std::vector<uint8_t> whole = bytes(1101825, 5);
  ASSERT_TRUE(folder.beginPiece("project.bin"));
  size_t at = 0;
  for (const size_t part : {size_t{0}, size_t{1}, size_t{2619}, size_t{ReceiveFolder::kPieceWriteSize}, size_t{300000}}) {
    ASSERT_TRUE(folder.appendToPiece(std::span(whole).subspan(at, part)));
    at += part;
  }
  EXPECT_EQ(entriesOf("tmp"), (std::vector<std::string>{".project.bin.part"}));
  EXPECT_GE(fs::file_size(path("tmp/.project.bin.part")), at - ReceiveFolder::kPieceWriteSize);
  ASSERT_TRUE(folder.appendToPiece(std::span(whole).subspan(at)));
  ASSERT_TRUE(folder.finishPiece());
  EXPECT_FALSE(folder.pieceOpen());
  EXPECT_EQ(entriesOf("tmp"), (std::vector<std::string>{"project.bin"}));
  EXPECT_EQ(readWholeFile(path("tmp/project.bin"), 2 << 20).value(), whole);
}

// A write that fails (a planted full disk, a directory in the way) leaves
// no file, whole or partial; so does a piece still open when the folder
// closes.
TEST_F(ReceiveFolderTest, FailedAndUnfinishedPiecesLeaveNothing) {
  ReceiveFolder folder = openTmp();
  setWriteFaultForTesting([](std::string_view name) { return name == "sample0.bin" || name == "sound0.xml" ? ENOSPC : 0; });
  const Status whole = folder.write("sound0.xml", std::string_view("<x/>"));
  EXPECT_FALSE(whole);
  EXPECT_EQ(whole.errorNumber(), ENOSPC);
  ASSERT_TRUE(folder.beginPiece("sample0.bin"));
  const Status part = folder.appendToPiece(bytes(100, 1));
  EXPECT_EQ(part.errorNumber(), ENOSPC);
  EXPECT_FALSE(folder.pieceOpen());
  setWriteFaultForTesting(nullptr);

  fs::create_directories(path("tmp/sound1.bin/blocker"));
  EXPECT_FALSE(folder.write("sound1.bin", bytes(10, 1)));
  ASSERT_TRUE(folder.beginPiece("sample1.bin"));
  ASSERT_TRUE(folder.appendToPiece(bytes(100, 1)));
  folder.close();
  EXPECT_EQ(entriesOf("tmp"), (std::vector<std::string>{"sound1.bin"}));
  EXPECT_TRUE(fs::is_directory(path("tmp/sound1.bin/blocker")));
}

// moveTo puts the receive folder in place at once; what the final name
// held stays whole (under the receive folder's name) until removeReplaced.
TEST_F(ReceiveFolderTest, TheReplacedFolderStaysUntilRemoveReplaced) {
  fs::create_directories(path("final"));
  writeText("final/old.txt", "older receive");
  ReceiveFolder folder = openTmp();
  ASSERT_TRUE(folder.write("sound.bin", bytes(4, 1)));
  ASSERT_TRUE(folder.moveTo("final"));
  EXPECT_EQ(entriesOf("final"), (std::vector<std::string>{"sound.bin"}));
  EXPECT_EQ(entriesOf("tmp"), (std::vector<std::string>{"old.txt"}));
  folder.removeReplaced();
  EXPECT_EQ(entries(), (std::vector<std::string>{"final"}));

  // Without an earlier copy there is nothing to remove.
  ReceiveFolder second = openTmp();
  ASSERT_TRUE(second.moveTo("other"));
  second.removeReplaced();
  EXPECT_EQ(entries(), (std::vector<std::string>{"final", "other"}));
}

// A move that is neither confirmed by removeReplaced nor undone is undone
// when the folder closes: the final name holds what it held before.
TEST_F(ReceiveFolderTest, AMoveNotConfirmedIsUndoneAtClose) {
  fs::create_directories(path("final"));
  writeText("final/old.txt", "older receive");
  {
    ReceiveFolder folder = openTmp();
    ASSERT_TRUE(folder.write("sound.bin", bytes(4, 1)));
    ASSERT_TRUE(folder.moveTo("final"));
  }
  EXPECT_EQ(entriesOf("final"), (std::vector<std::string>{"old.txt"}));
  EXPECT_EQ(entriesOf("tmp"), (std::vector<std::string>{"sound.bin"}));
}

}  // namespace
}  // namespace carrow
