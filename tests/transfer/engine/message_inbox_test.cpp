#include "transfer/engine/message_inbox.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <vector>

namespace carrow {
namespace {

std::vector<uint8_t> messageOf(std::size_t n) {
  std::vector<uint8_t> m(1 + n % 300);
  for (std::size_t i = 0; i < m.size(); ++i) m[i] = static_cast<uint8_t>(n + i);
  return m;
}

// Messages come out in the order they went in, with their link, while the
// ring fills, grows and wraps around in different patterns.
TEST(MessageInbox, KeepsOrderThroughGrowthAndWrapAround) {
  struct Pattern {
    std::size_t putsPerRound;
    std::size_t takesPerRound;
  };
  for (const Pattern p : {Pattern{1, 1}, Pattern{3, 2}, Pattern{20, 20}, Pattern{9, 4}}) {
    MessageInbox inbox;
    MessageInbox::Entry entry;
    std::size_t put = 0, taken = 0;
    for (int round = 0; round < 50; ++round) {
      for (std::size_t i = 0; i < p.putsPerRound; ++i, ++put) inbox.put(put * 7, messageOf(put));
      for (std::size_t i = 0; i < p.takesPerRound && taken < put; ++i, ++taken) {
        ASSERT_TRUE(inbox.take(entry));
        EXPECT_EQ(entry.link, taken * 7);
        ASSERT_EQ(entry.bytes, messageOf(taken)) << "message " << taken;
      }
    }
    EXPECT_EQ(inbox.waiting(), put - taken);
    while (taken < put) {
      ASSERT_TRUE(inbox.take(entry));
      ASSERT_EQ(entry.bytes, messageOf(taken++));
    }
    EXPECT_FALSE(inbox.take(entry));
  }
}

// In steady traffic the buffers go round: once every slot of the ring has
// had a buffer, each message lands in storage an earlier message used.
TEST(MessageInbox, ReusesBuffersOnceWarm) {
  MessageInbox inbox;
  MessageInbox::Entry entry;
  const std::vector<uint8_t> message(512, 0x42);
  std::set<const uint8_t*> warm;
  for (int i = 0; i < 200; ++i) {
    inbox.put(1, message);
    if (i % 3 == 0) inbox.put(1, message);  // now and then two wait
    while (inbox.take(entry)) {
      if (i < 100) {
        warm.insert(entry.bytes.data());
      } else {
        ASSERT_TRUE(warm.contains(entry.bytes.data())) << "message " << i << " got a new buffer";
      }
    }
  }
}

}  // namespace
}  // namespace carrow
