/*
 * Checks the log through its two outlets, a sink set for tests and a host callback with a maximum
 * level: which lines reach each one, in what form and with which level. Both outlets stay set
 * after the call that sets them, so a test clears them before the local vectors they write to go
 * out of scope.
 */
#include "platform/runtime/log.h"

#include <gtest/gtest.h>

#include <cstdint>

#include <string>
#include <utility>
#include <vector>

TEST(Log, SinkReceivesBothStreamsWithSubsystemAndCategory) {
  std::vector<std::pair<plat::log::Stream, std::string>> lines;
  plat::log::setSinkForTesting([&](plat::log::Stream s, const std::string& l) { lines.emplace_back(s, l); });
  plat::log::out("<<<<StartMIDIManager>>>>");
  plat::log::platform("rav.uzovid.MERIDOX", "MIDI", "debug line");
  plat::log::outf("sent %d bytes", 21);
  plat::log::platformf("rav.uzovid.MERIDOX", "WiFi", "### %s", "stopped");
  // Removed before the first ASSERT: a failing ASSERT returns from the test, and a sink left
  // behind would hold a reference to the dead vector.
  plat::log::setSinkForTesting(nullptr);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], std::make_pair(plat::log::Stream::Stdout, std::string("<<<<StartMIDIManager>>>>")));
  // The sink gets one string per line, so subsystem and category arrive folded into a prefix;
  // lines from out and outf carry none.
  EXPECT_EQ(lines[1], std::make_pair(plat::log::Stream::Platform, std::string("[rav.uzovid.MERIDOX:MIDI] debug line")));
  EXPECT_EQ(lines[2].second, "sent 21 bytes");
  EXPECT_EQ(lines[3].second, "[rav.uzovid.MERIDOX:WiFi] ### stopped");
}

namespace {

// Holds std::string copies of the text, so an entry doesn't depend on how long the callback's
// pointers stay valid.
struct Received {
  int level;
  std::string subsystem, text;
};

// The context is the vector given to setCallback, which must outlive the registration.
void receive(int level, const char* subsystem, const char* text, void* context) {
  static_cast<std::vector<Received>*>(context)->push_back({level, subsystem, text});
}

}  // namespace

// The host's callback takes the lines of its level and the more severe ones,
// each with its level: "### " lines are errors, the rest debug unless told.
TEST(Log, CallbackTakesLinesUpToItsLevelWithTheirLevels) {
  // Gives lines from out their subsystem, as they name none themselves; platform lines bring
  // "subsystem:category" instead.
  plat::log::nameLibrary("hollin");
  const struct {
    int maxLevel;
    std::size_t lines;
  } cases[] = {{0, 0}, {1, 2}, {2, 3}, {3, 3}, {4, 5}};
  // The five lines below have levels 4, 1, 4, 2 and 1. A maximum of 1 therefore passes two, 2 adds
  // the warning, 3 adds nothing because no line has that level, and 4 adds both debug lines.
  for (const auto& c : cases) {
    std::vector<Received> got;
    plat::log::setCallback(&receive, &got, c.maxLevel);
    plat::log::out("initialized!!!");
    plat::log::platform("rav.uzovid.carrow", "Transfer", "### Send refused: sound.xml is missing");
    plat::log::platform("rav.uzovid.MERIDOX", "MIDI", "##### DeviceListUpdtedCallback");
    plat::log::out("VARIABLE=x: no such backend, using the default", plat::log::Level::Warning);
    plat::log::out("refused: called while this thread delivers a callback", plat::log::Level::Error);
    plat::log::setCallback(nullptr, nullptr, 0);
    EXPECT_EQ(got.size(), c.lines) << "level " << c.maxLevel;
    if (c.maxLevel == 4) {
      // An ASSERT, since the indexing below needs all five entries.
      ASSERT_EQ(got.size(), 5u);
      EXPECT_EQ(got[0].level, 4);
      EXPECT_EQ(got[0].subsystem, "hollin");
      EXPECT_EQ(got[0].text, "initialized!!!");
      EXPECT_EQ(got[1].level, 1);
      EXPECT_EQ(got[1].subsystem, "rav.uzovid.carrow:Transfer");
      EXPECT_EQ(got[1].text, "### Send refused: sound.xml is missing");
      EXPECT_EQ(got[2].level, 4);  // "#####" is not "### "
      EXPECT_EQ(got[3].level, 2);
      EXPECT_EQ(got[4].level, 1);
    }
  }
}

// A sink sees every line whatever the callback's level, and the callback's
// level comes back when the sink goes.
TEST(Log, SinkTakesEveryLineAndHandsBackToTheCallback) {
  std::vector<Received> got;
  std::vector<std::string> sunk;
  plat::log::setCallback(&receive, &got, 1);
  EXPECT_FALSE(plat::log::enabled(plat::log::Level::Debug));
  plat::log::setSinkForTesting([&](plat::log::Stream, const std::string& l) { sunk.push_back(l); });
  EXPECT_TRUE(plat::log::enabled(plat::log::Level::Debug));
  plat::log::out("debug line");
  plat::log::setSinkForTesting(nullptr);
  EXPECT_FALSE(plat::log::enabled(plat::log::Level::Debug));
  // The same text as before, now without the sink: the callback's level 1 drops it, so sunk keeps
  // a single entry.
  plat::log::out("debug line");
  plat::log::out("error line", plat::log::Level::Error);
  plat::log::setCallback(nullptr, nullptr, 0);
  EXPECT_EQ(sunk, std::vector<std::string>{"debug line"});
  // One entry also shows that the first debug line, which the sink took, did not reach the
  // callback.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].text, "error line");
}

// Message bytes: the first bytes only, and nothing at all below debug.
TEST(Log, DumpShowsTheFirstBytesAtTheDebugLevelOnly) {
  // The F7 at the far end lies past the cut, so it must not show up in the shortened text.
  std::vector<std::uint8_t> message(4096, 0x11);
  message.front() = 0xF0;
  message.back() = 0xF7;
  EXPECT_EQ(plat::log::dumpText("send", std::vector<std::uint8_t>{0xF0, 0x43, 0xF7}), "send (3 bytes): F0 43 F7");
  const std::string cut = plat::log::dumpText("send", message);
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test.
  EXPECT_EQ(cut.rfind("send (4096 bytes): F0 11 11", 0), 0u);
  // Each byte shown takes three characters, a space and two hex digits, and the closing " ..."
  // takes four.
  EXPECT_EQ(cut.size(), std::string("send (4096 bytes):").size() + 3 * plat::log::kDumpBytes + 4);
  EXPECT_TRUE(cut.ends_with(" 11 ..."));

  std::vector<Received> got;
  // Level 3 is one short of debug, so the dump must not produce a line.
  plat::log::setCallback(&receive, &got, 3);
  plat::log::dump("send", message);
  EXPECT_TRUE(got.empty());
  plat::log::setCallback(&receive, &got, 4);
  plat::log::dump("send", message);
  plat::log::setCallback(nullptr, nullptr, 0);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].text, cut);
  EXPECT_EQ(got[0].level, 4);
}

// alsa-lib's lines through its error handler, as alsa-lib calls it.
TEST(Log, AlsaLibLinesArriveAsWarnings) {
  std::vector<Received> got;
  plat::log::setCallback(&receive, &got, 4);
  // The error -2 is a negated ENOENT, whose system text is expected after the formatted message.
  plat::log::alsaLibLine("seq_hw.c", 466, "snd_seq_hw_open", -2, "open %s failed", "/dev/snd/seq");
  plat::log::setCallback(nullptr, nullptr, 0);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].level, 2);
  EXPECT_EQ(got[0].text, "ALSA lib seq_hw.c:466:(snd_seq_hw_open) open /dev/snd/seq failed: No such file or directory");
}
