#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "wifi/wifi_link.h"

namespace {

const unsigned char* bytes(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// What the link's worker does on ReadyToSend.
std::string copyOut(WiFiWaitingMessage& waiting) {
  std::vector<unsigned char> buffer(64, 0);
  unsigned long length = 0;
  waiting.copyForSending(buffer.data(), &length);
  return std::string(buffer.begin(), buffer.begin() + static_cast<long>(length));
}

TEST(WiFiWaitingMessage, StaysWaitingUntilTheSentOfItsCopy) {
  WiFiWaitingMessage waiting(64, [] {});
  EXPECT_EQ(copyOut(waiting), "");
  EXPECT_EQ(waiting.place(bytes("first"), 5), WiFiWaitingMessage::Placed::Placed);
  EXPECT_EQ(copyOut(waiting), "first");
  EXPECT_EQ(copyOut(waiting), "first");  // not cleared by copying
  EXPECT_TRUE(waiting.sent());
  EXPECT_FALSE(waiting.isWaiting());
  EXPECT_FALSE(waiting.sent());  // a second Sent of a partial write
}

TEST(WiFiWaitingMessage, AMessagePlacedAfterTheCopyIsNotClearedByTheOldSent) {
  WiFiWaitingMessage waiting(64, [] {});
  waiting.place(bytes("first"), 5);
  EXPECT_EQ(copyOut(waiting), "first");
  EXPECT_EQ(waiting.place(bytes("second"), 6), WiFiWaitingMessage::Placed::Replaced);
  EXPECT_FALSE(waiting.sent());  // the Sent of "first"
  EXPECT_EQ(waiting.waitingLength(), 6u);
  EXPECT_EQ(copyOut(waiting), "second");
  EXPECT_TRUE(waiting.sent());
}

TEST(WiFiWaitingMessage, TheResendAfterAReconnectDoesNotClearANewerMessage) {
  WiFiWaitingMessage waiting(64, [] {});
  waiting.place(bytes("first"), 5);
  copyOut(waiting);
  EXPECT_TRUE(waiting.sent());
  waiting.place(bytes("second"), 6);  // placed after the first went out
  EXPECT_FALSE(waiting.sent());       // "first" written again after a reconnect
  EXPECT_EQ(copyOut(waiting), "second");
}

TEST(WiFiWaitingMessage, ClearAndTooLong) {
  WiFiWaitingMessage waiting(8, [] {});
  EXPECT_EQ(waiting.place(bytes("123456789"), 9), WiFiWaitingMessage::Placed::TooLong);
  EXPECT_FALSE(waiting.isWaiting());
  waiting.place(bytes("12345678"), 8);
  copyOut(waiting);
  waiting.clear();
  EXPECT_FALSE(waiting.isWaiting());
  waiting.place(bytes("again"), 5);
  EXPECT_FALSE(waiting.sent());  // the copy before clear() took another message
}

TEST(WiFiWaitingMessage, WakesTheLinkThroughItsOwnersWakeUpForEachMessageTaken) {
  int wakes = 0;
  WiFiWaitingMessage waiting(8, [&] { ++wakes; });
  waiting.place(bytes("one"), 3);
  waiting.place(bytes("two"), 3);
  EXPECT_EQ(wakes, 2);
  waiting.place(bytes("123456789"), 9);  // too long: nothing to send, no wake-up
  EXPECT_EQ(wakes, 2);
}

}  // namespace
