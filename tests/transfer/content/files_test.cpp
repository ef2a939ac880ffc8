/*
 * Runs the file helpers against a real scratch directory: atomic writes, size-limited reads,
 * directory replacement, directory creation and the check for plain file names. The fixture tests
 * build paths with path(), call a helper and check its result; where something is written or
 * moved, they also look at what is left on disk, often as an exact listing that would show a stray
 * temporary. writeFileAtomically also prepares files for the other fixture tests, so a failure
 * there shows up in several of them.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/transfer/content/temp_dir.h"
#include "transfer/content/files.h"

namespace carrow {
namespace {

class ContentFiles : public contenttest::TempDirTest {};

// The cast keeps the low eight bits: the bytes run 7, 38, 69 and, since 31 is odd, repeat only
// every 256, so content shifted by less than that compares unequal.
std::vector<uint8_t> pattern(size_t size) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 31 + 7);
  return bytes;
}

TEST_F(ContentFiles, AtomicWriteCreatesAndReplacesWholeFilesLeavingNoTemporaries) {
  const std::vector<uint8_t> first = pattern(1101825);
  ASSERT_TRUE(writeFileAtomically(path("project.bin"), first));
  EXPECT_EQ(readWholeFile(path("project.bin"), 2 << 20).value(), first);

  // Much shorter than the first content: overwriting in place without truncating would leave
  // 1100033 old bytes at the end and the comparison would fail.
  const std::vector<uint8_t> second = pattern(1792);
  ASSERT_TRUE(writeFileAtomically(path("project.bin"), second));
  EXPECT_EQ(readWholeFile(path("project.bin"), 2 << 20).value(), second);

  ASSERT_TRUE(writeFileAtomically(path("empty.bin"), std::vector<uint8_t>{}));
  EXPECT_TRUE(readWholeFile(path("empty.bin"), 10).value().empty());
  EXPECT_EQ(entries(), (std::vector<std::string>{"empty.bin", "project.bin"}));
}

TEST_F(ContentFiles, AtomicWriteWithUsualPermissions) {
  ASSERT_TRUE(writeFileAtomically(path("sound.bin"), pattern(10)));
  struct stat status;
  ASSERT_EQ(stat(path("sound.bin").c_str(), &status), 0);
  // The mask can only be read by setting a new one, so it is set to 0 and put back at once. With a
  // mask of 022 the expected mode is 0666 & ~022 = 0644.
  const mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(status.st_mode & 0777, 0666 & ~mask);
}

TEST_F(ContentFiles, FailedAtomicWriteReportsAndLeavesNothingBehind) {
  const Status noDirectory = writeFileAtomically(path("missing/sound.bin"), pattern(10));
  ASSERT_FALSE(noDirectory);
  EXPECT_EQ(noDirectory.errorNumber(), ENOENT);
  EXPECT_NE(noDirectory.message().find("sound.bin"), std::string::npos);

  // A directory in the way: the rename fails after the data was written.
  std::filesystem::create_directory(path("sound.bin"));
  // The inner directory makes the target non-empty, and its survival below shows that the failed
  // write did not clear the way for itself.
  std::filesystem::create_directory(path("sound.bin/inner"));
  const Status inTheWay = writeFileAtomically(path("sound.bin"), pattern(10));
  EXPECT_FALSE(inTheWay);
  EXPECT_EQ(entries(), (std::vector<std::string>{"sound.bin"}));
  EXPECT_TRUE(std::filesystem::is_directory(path("sound.bin/inner")));

  EXPECT_FALSE(writeFileAtomically("", pattern(1)));
  EXPECT_FALSE(writeFileAtomically(dir_ + "/", pattern(1)));
}

TEST_F(ContentFiles, ReadWholeFileRefusesWhatIsNotASmallRegularFile) {
  const Result<std::vector<uint8_t>> missing = readWholeFile(path("none.bin"), 100);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.errorNumber(), ENOENT);

  ASSERT_TRUE(writeFileAtomically(path("big.bin"), pattern(101)));
  // The limit is inclusive: 101 bytes are refused at 100, rather than cut to fit, and returned in
  // full at 101.
  EXPECT_FALSE(readWholeFile(path("big.bin"), 100));
  EXPECT_EQ(readWholeFile(path("big.bin"), 101).value().size(), 101u);

  EXPECT_FALSE(readWholeFile(dir_, 100));
  // A pipe in place of a file is refused at once instead of blocking.
  ASSERT_EQ(mkfifo(path("pipe.xml").c_str(), 0600), 0);
  // Opening a FIFO for reading normally waits for a writer, and there is none here, so a
  // regression would hang the test rather than fail it.
  EXPECT_FALSE(readWholeFile(path("pipe.xml"), 100));
}

TEST_F(ContentFiles, ReplaceDirectoryMovesIntoPlaceAndDropsTheOldContent) {
  ASSERT_TRUE(createDirectories(path("dest/tmp")));
  ASSERT_TRUE(writeFileAtomically(path("dest/tmp/sound.xml"), std::string_view("new")));
  const std::string target = path("dest/0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0");

  // Nothing there yet.
  ASSERT_TRUE(replaceDirectory(path("dest/tmp"), target));
  EXPECT_EQ(readText(target + "/sound.xml"), "new");
  EXPECT_FALSE(std::filesystem::exists(path("dest/tmp")));

  // An older directory of that name.
  ASSERT_TRUE(createDirectories(path("dest/tmp")));
  // Uses another file name than the first round: merging into the old directory would leave
  // sound.xml beside project.xml.
  ASSERT_TRUE(writeFileAtomically(path("dest/tmp/project.xml"), std::string_view("newer")));
  ASSERT_TRUE(replaceDirectory(path("dest/tmp"), target));
  EXPECT_EQ(readText(target + "/project.xml"), "newer");
  EXPECT_FALSE(std::filesystem::exists(target + "/sound.xml"));
  EXPECT_FALSE(std::filesystem::exists(path("dest/tmp")));

  // A file of that name.
  ASSERT_TRUE(createDirectories(path("dest/tmp")));
  const std::string fileTarget = path("dest/plain");
  ASSERT_TRUE(writeFileAtomically(fileTarget, std::string_view("file")));
  ASSERT_TRUE(replaceDirectory(path("dest/tmp"), fileTarget));
  EXPECT_TRUE(std::filesystem::is_directory(fileTarget));

  const std::vector<std::string> expected = {"0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0", "plain"};
  std::vector<std::string> names;
  // Iteration order is unspecified, hence the sort before comparing. The exact list also shows
  // that no set-aside copy of an old target remains in dest.
  for (const auto& entry : std::filesystem::directory_iterator(path("dest"))) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, expected);

  EXPECT_FALSE(replaceDirectory(path("dest/none"), path("dest/other")));
}

// A replacement that cannot happen leaves the earlier copy as it was.
TEST_F(ContentFiles, ReplaceDirectoryThatFailsLeavesTheTargetUnchanged) {
  struct Case {
    const char* name;
    std::string source;
    std::string target;
  };
  const Case cases[] = {
      {"missing source, existing target", path("dest/none"), path("dest/kept")},
      {"the target is the source", path("dest/kept"), path("dest/kept")},
      {"the target is the source by another path", path("dest/kept"), path("dest/./kept")},
      {"the source is the target by another path", path("dest/../dest/kept"), path("dest/kept")},
  };
  // Every round sets up the same start, so no case depends on the one before. The paths with . and
  // .. differ from dest/kept as strings and name the same directory only on disk, so comparing
  // text would not catch them.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(createDirectories(path("dest/kept")));
    ASSERT_TRUE(writeFileAtomically(path("dest/kept/project.xml"), std::string_view("earlier")));
    EXPECT_FALSE(replaceDirectory(c.source, c.target));
    EXPECT_EQ(readText(path("dest/kept/project.xml")), "earlier");
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(path("dest"))) names.push_back(entry.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"kept"});
  }
}

TEST_F(ContentFiles, CreateDirectoriesMakesParentsAndRefusesFiles) {
  ASSERT_TRUE(createDirectories(path("a/b/c")));
  EXPECT_TRUE(std::filesystem::is_directory(path("a/b/c")));
  EXPECT_TRUE(createDirectories(path("a/b/c")));
  ASSERT_TRUE(writeFileAtomically(path("f"), std::string_view("x")));
  EXPECT_FALSE(createDirectories(path("f")));
  EXPECT_FALSE(createDirectories(""));
}

TEST(FileNames, PlainFileNamesStayInsideTheirDirectory) {
  for (const char* good : {"0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0", "a", "...", ".hidden", "my project"}) {
    EXPECT_TRUE(isPlainFileName(good)) << good;
  }
  // The explicit length 3 keeps the embedded NUL in the view; taken as a plain C string it would
  // end after a, which is a good name.
  for (std::string_view bad : {std::string_view(""), std::string_view("."), std::string_view(".."),
                               std::string_view("a/b"), std::string_view("/abs"), std::string_view("../up"),
                               std::string_view("a\0b", 3)}) {
    EXPECT_FALSE(isPlainFileName(bad)) << bad;
  }
}

}  // namespace
}  // namespace carrow
