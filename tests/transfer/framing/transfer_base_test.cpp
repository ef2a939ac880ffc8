/*
 * Checks that FileTransferBase builds file paths from its directory and current file type, and
 * that its checksum function refuses unusable input.
 */
#include <gtest/gtest.h>

#include <array>

#include "transfer/framing/messages.h"
#include "transfer/transfer_base.h"

namespace carrow {
namespace {

TEST(FileTransferBase, PathsFollowTheRunningTransfersFileType) {
  FileTransferBase transfer;
  transfer.setDirectoryPath("/content/dir");

  transfer.setFileType(0);
  EXPECT_EQ(transfer.filePathWithType(1, 4, "xml"), "/content/dir/sound4.xml");
  // The same arguments now give a name without index, since the type is looked up on each call.
  transfer.setFileType(1);
  EXPECT_EQ(transfer.filePathWithType(1, 4, "xml"), "/content/dir/sound.xml");
  EXPECT_EQ(transfer.filePathWithType(0, 0, "bin"), "/content/dir/project.bin");
  EXPECT_FALSE(transfer.filePathWithType(4, 0, "xml"));
  EXPECT_EQ(transfer.samplePathWithIndex(3, "bin"), "/content/dir/sample3.bin");
}

TEST(FileTransferBase, ChecksumOfAMessageAndRefusalOfShortOnes) {
  std::array<uint8_t, kAcknowledgeSize> acknowledge{};
  ASSERT_EQ(buildAcknowledge(acknowledge, {0, Address{3, 0, 5}, 0, 0}), kAcknowledgeSize);
  EXPECT_EQ(FileTransferBase::checkSumValueFromMessage(acknowledge.data(), kAcknowledgeSize), 0x4A);
  // Ten bytes is the shortest message with anything to sum.
  EXPECT_FALSE(FileTransferBase::checkSumValueFromMessage(acknowledge.data(), 9));
  // Null is refused even with a plausible length.
  EXPECT_FALSE(FileTransferBase::checkSumValueFromMessage(nullptr, 21));
}

}  // namespace
}  // namespace carrow
