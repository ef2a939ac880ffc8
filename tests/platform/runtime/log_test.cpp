/*
 * Checks that the plain and printf-style log calls reach a test sink, with the stream kept and the
 * platform lines prefixed by subsystem and category.
 */
#include "platform/runtime/log.h"

#include <gtest/gtest.h>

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
  // Restored before the assertions, because a failing ASSERT returns at once and would leave a
  // sink that refers to a dead local.
  plat::log::setSinkForTesting(nullptr);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], std::make_pair(plat::log::Stream::Stdout, std::string("<<<<StartMIDIManager>>>>")));
  EXPECT_EQ(lines[1], std::make_pair(plat::log::Stream::Platform, std::string("[rav.uzovid.MERIDOX:MIDI] debug line")));
  EXPECT_EQ(lines[2].second, "sent 21 bytes");
  EXPECT_EQ(lines[3].second, "[rav.uzovid.MERIDOX:WiFi] ### stopped");
}
