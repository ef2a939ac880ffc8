// Content directories: what the simulator's mirror and the command-line host
// write, read back and compare.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "sim/content/content_directory.h"
#include "sim/content/description_xml.h"
#include "sim/content/slot_store.h"
#include "sim/content/xml_text.h"
#include "tests/sim/content/hand_built.h"
#include "tests/support/scratch_dir.h"

namespace sc = sim::content;
namespace fs = std::filesystem;

namespace {

// Each test gets its own scratch directory and a small project bundle, writes the bundle out as
// files, often damages or replaces one of them, and then reads the directory back. The files on
// disk are the only link between writing and reading, so a wrong name, value or size shows up in
// the bundle read or in the error text.
class ContentDirectoryTest : public ::testing::Test {
 protected:
  // A fatal failure here makes gtest skip the test body. With an empty scratch path, dir would be
  // the relative path "content" and the tests would write into the working directory.
  void SetUp() override { ASSERT_FALSE(scratch.path().empty()); }

  // A file that cannot be opened gives an empty string, so the text checks fail instead of
  // throwing.
  static std::string readText(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // Holds one piece of each kind. Each call builds an equal bundle, which lets the mirror test
  // compare what it loads with a fresh project().
  static sc::Bundle project() {
    sc::Bundle b;
    b.type = sc::FileType::Project;
    b.number = 4;
    sc::SamplePiece s;
    s.waveformNumber = 5;
    s.keybankNumber = 2;
    s.data = simtest::pattern(100, 1);
    b.samples.push_back(s);
    sc::ItemPiece w;
    w.contentNumber = 5;
    w.uuid[0] = 0xAB;
    w.mainCategory = 3;
    w.subCategory = 4;
    w.data = simtest::pattern(132, 2);
    b.waveforms.push_back(w);
    sc::ItemPiece e;
    e.contentNumber = 20;
    e.favorite = true;
    // Non-ASCII letters and markup characters together show that UTF-8 passes through unchanged
    // while & and < > are escaped.
    e.tag1 = "Grüße & <tags>";
    e.data = simtest::pattern(512, 3);
    b.elements.push_back(e);
    sc::ItemPiece snd;
    snd.contentNumber = 21;
    snd.order = 99;
    snd.data = simtest::pattern(1792, 4);
    b.sounds.push_back(snd);
    sc::ProjectPiece p;
    p.uuid = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
    // The index counts from 0 and the XML names count from 1, so this becomes Part11SoundNumber.
    p.soundNumbers[10] = 21;
    p.data = simtest::pattern(1000, 5);
    b.project = p;
    return b;
  }

  // Must stay above dir: members are initialized in declaration order, and dir is built from
  // scratch.path().
  testsupport::ScratchDir scratch{"sim-content-test"};
  fs::path dir = scratch.path() / "content";  // made by the test
};

TEST_F(ContentDirectoryTest, WritesTheNamedFilesAndReadsThemBack) {
  sc::Bundle b = project();
  std::string error;
  ASSERT_TRUE(sc::writeContentDirectory(b, dir.string(), &error)) << error;
  for (const char* name : {"sample0.xml", "sample0.bin", "waveform0.xml", "element0.xml", "sound0.bin", "project.xml",
                           "project.bin"})
    EXPECT_TRUE(fs::exists(dir / name)) << name;
  std::string sound = readText(dir / "sound0.xml");
  // rfind with position 0 can match only at the very start, so this checks the prefix, including
  // the order of the elements.
  EXPECT_EQ(sound.rfind("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<SoundData>\n  <ContentNumber>21</ContentNumber>\n"
                        "  <UUID>00000000-0000-0000-0000-000000000000</UUID>\n  <Order>99</Order>\n",
                        0),
            0u)
      << sound;
  EXPECT_NE(sound.find("<Commercial>false</Commercial>\n  <Favorite>false</Favorite>\n</SoundData>"), std::string::npos);
  EXPECT_NE(readText(dir / "element0.xml").find("<Tag1>Grüße &amp; &lt;tags&gt;</Tag1>"), std::string::npos);
  EXPECT_NE(readText(dir / "project.xml").find("<Part11SoundNumber>21</Part11SoundNumber>"), std::string::npos);

  auto back = sc::readContentDirectory(dir.string(), sc::FileType::Project, &error);
  ASSERT_TRUE(back) << error;
  // The slot number is set by hand before the comparison, because the read is not expected to
  // recover it for a project.
  back->number = b.number;
  // Equality is the stricter check: compareBundles also accepts waveform numbers that differ by
  // the address bit.
  EXPECT_TRUE(*back == b);
  EXPECT_TRUE(sc::compareBundles(b, *back).empty());
}

TEST_F(ContentDirectoryTest, SingleItemTransfersUseTheSingleName) {
  sc::Bundle b = project();
  // The sample stays in the bundle next to its waveform; only the piece that gives the transfer
  // its type loses the index in its file name.
  b.type = sc::FileType::Waveform;
  b.elements.clear();
  b.sounds.clear();
  b.project.reset();
  std::string error;
  ASSERT_TRUE(sc::writeContentDirectory(b, dir.string(), &error));
  EXPECT_TRUE(fs::exists(dir / "waveform.xml"));
  EXPECT_FALSE(fs::exists(dir / "waveform0.xml"));
  auto back = sc::readContentDirectory(dir.string(), sc::FileType::Waveform, &error);
  ASSERT_TRUE(back) << error;
  // The number comes from the waveform's content number, 5, not from the bundle, which still had 4
  // when it was written.
  EXPECT_EQ(back->number, 5);
}

TEST_F(ContentDirectoryTest, RefusesASampleShorterThanItsDescription) {
  sc::Bundle b = project();
  std::string error;
  ASSERT_TRUE(sc::writeContentDirectory(b, dir.string(), &error));
  // The description still states 100 bytes, so the data file is now one byte short.
  fs::resize_file(dir / "sample0.bin", 99);
  EXPECT_FALSE(sc::readContentDirectory(dir.string(), sc::FileType::Project, &error));
  EXPECT_NE(error.find("sample0.bin holds 99 bytes"), std::string::npos) << error;
  // The size given here agrees with the shortened file, so only the unclosed SampleData element
  // can cause the refusal. The temporary stream closes at the end of the statement, before the
  // directory is read.
  std::ofstream(dir / "sample0.xml") << "<SampleData><DataSize>99</DataSize>";  // not well-formed
  EXPECT_FALSE(sc::readContentDirectory(dir.string(), sc::FileType::Project, &error));
  EXPECT_NE(error.find("not well-formed"), std::string::npos) << error;
}

// Description files are outside input to the simulator's readers too
// (groovebox-host verify reads a fetched directory): entities are never
// expanded, and a file larger than any description is refused unread.
TEST_F(ContentDirectoryTest, DescriptionsAreReadWithoutEntitiesAndUpToTheirLimit) {
  std::string error;
  ASSERT_TRUE(sc::writeContentDirectory(project(), dir.string(), &error));
  // One entity of 1000 bytes, referenced 100 times.
  std::string laughs = "<!DOCTYPE ProjectData [<!ENTITY big \"" + std::string(1000, 'l') + "\">]>"
                       "<ProjectData><UUID>0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0</UUID><Tag1>x";
  for (int i = 0; i < 100; ++i) laughs += "&big;";
  laughs += "y</Tag1><Order>7</Order></ProjectData>";
  // Replaces only the project description; the other files stay as written, so the result depends
  // on this one alone.
  std::ofstream(dir / "project.xml") << laughs;
  auto back = sc::readContentDirectory(dir.string(), sc::FileType::Project, &error);
  ASSERT_TRUE(back) << error;
  EXPECT_EQ(back->project->tag1, "xy");  // the 100000 bytes of the entities left out
  EXPECT_EQ(back->project->order, 7u);

  // The markup around the text adds 40 bytes, which puts the file just over the limit. It is
  // well-formed, so its size is the only ground for refusal.
  std::ofstream(dir / "project.xml") << "<ProjectData><Tag1>" << std::string(sc::kMaxDescriptionBytes, 'x')
                                     << "</Tag1></ProjectData>";
  EXPECT_FALSE(sc::readContentDirectory(dir.string(), sc::FileType::Project, &error));
  EXPECT_NE(error.find("project.xml: larger than 1048576 bytes"), std::string::npos) << error;
}

TEST_F(ContentDirectoryTest, ComparisonNamesEachDifferenceAndAcceptsAddressedWaveformNumbers) {
  sc::Bundle a = project();
  sc::Bundle b = a;
  // 5 + 8192 = 8197: the same number with bit 13 set, which the comparison treats as equal.
  b.waveforms[0].contentNumber = 8197;  // as the instrument addresses waveform 5
  b.samples[0].waveformNumber = 8197;
  EXPECT_TRUE(sc::compareBundles(a, b).empty());
  b.sounds[0].data[1000] ^= 1;
  b.elements[0].tag1 = "other";
  b.project->soundNumbers[0] = 1;
  auto diffs = sc::compareBundles(a, b);
  // The differences come in the order element, sound, project, although the sound was changed
  // first.
  ASSERT_EQ(diffs.size(), 3u);
  EXPECT_EQ(diffs[0], "element 0: Tag1 \"Grüße & <tags>\" came back as \"other\"");
  EXPECT_EQ(diffs[1], "sound 0: data files differ from byte 1000");
  EXPECT_EQ(diffs[2], "project: Part01SoundNumber 0 came back as 1");
}

TEST_F(ContentDirectoryTest, MirrorKeepsSlotsAcrossStores) {
  std::string error;
  {
    // The inner scope destroys this store before the next one opens, so whatever the second store
    // finds came from the disk.
    sc::SlotStore store;
    ASSERT_TRUE(store.mirrorTo(dir.string(), &error)) << error;
    ASSERT_TRUE(store.put(project()));
    sc::Bundle sound = project();
    sound.type = sc::FileType::Sound;
    // The type and number make up the slot's key and its directory name, so this copy lands in
    // sound-300 beside project-4.
    sound.number = 300;
    sound.elements.clear();
    sound.project.reset();
    ASSERT_TRUE(store.put(sound));
    EXPECT_TRUE(fs::exists(dir / "sound-300" / "sound.xml"));
    EXPECT_TRUE(fs::exists(dir / "project-4" / "project.xml"));
  }
  sc::SlotStore again;
  // Nothing is put into this store: mirrorTo itself loads the slots already in the directory.
  ASSERT_TRUE(again.mirrorTo(dir.string(), &error)) << error;
  ASSERT_EQ(again.keys().size(), 2u);
  ASSERT_NE(again.find({sc::FileType::Project, 4}), nullptr);
  // Full equality includes the slot number 4, so a loaded slot gets its number back even though a
  // plain directory read of a project does not supply it.
  EXPECT_TRUE(*again.find({sc::FileType::Project, 4}) == project());
  EXPECT_TRUE(again.erase({sc::FileType::Sound, 300}));
  EXPECT_FALSE(fs::exists(dir / "sound-300"));
}

TEST(XmlText, ReadsValuesAsDescriptionsAreRead) {
  // Leading blanks are skipped and reading stops at the first character that is not a digit; text
  // with no leading number gives 0.
  EXPECT_EQ(sc::parseLeadingInteger("  -42abc"), -42);
  EXPECT_EQ(sc::parseLeadingInteger("x1"), 0);
  EXPECT_EQ(sc::parseLeadingInteger(""), 0);
  EXPECT_TRUE(sc::parseLeadingBoolean(" true"));
  EXPECT_TRUE(sc::parseLeadingBoolean("Yes"));
  EXPECT_TRUE(sc::parseLeadingBoolean("7"));
  EXPECT_FALSE(sc::parseLeadingBoolean("false"));
  EXPECT_FALSE(sc::parseLeadingBoolean("0"));
  EXPECT_FALSE(sc::parseLeadingBoolean(""));
}

TEST(XmlText, LeavesOutWhatXmlCannotHold) {
  EXPECT_EQ(sc::xmlSafeText("plain"), "plain");
  // The literal is split because a hex escape takes in every hex digit after it: "\x01b" would be
  // the single character 0x1B.
  EXPECT_EQ(sc::xmlSafeText("a\x01" "b"), "ab");                 // control character
  // 0xC3 needs a continuation byte and 'b' is not one, so the lead byte is dropped and the 'b' is
  // kept.
  EXPECT_EQ(sc::xmlSafeText("a\xC3" "b"), "ab");                 // cut sequence
  EXPECT_EQ(sc::xmlSafeText("a\xC0\xAF" "b"), "ab");             // overlong
  EXPECT_EQ(sc::xmlSafeText("a\xED\xA0\x80" "b"), "ab");         // surrogate
  EXPECT_EQ(sc::xmlSafeText("\xC3\xBC\xE2\x82\xAC"), "\xC3\xBC\xE2\x82\xAC");  // ü €
}

TEST(Uuid, TextRoundTrip) {
  // Upper-case digits are accepted on input, and the text form is lower case.
  auto u = sc::parseUuid("0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0");
  ASSERT_TRUE(u);
  EXPECT_EQ(sc::uuidText(*u), "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0");
  // One digit short in the last group; the next line has the right length but a wrong separator.
  EXPECT_FALSE(sc::parseUuid("0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f"));
  EXPECT_FALSE(sc::parseUuid("0f1e2d3c+4b5a-6978-8796-a5b4c3d2e1f0"));
}

}  // namespace
