// Firmware files as outside input, the identity settings, and the control
// messages and checksum of the protocol.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <vector>

#include "firmware/engine/identity_settings.h"
#include "firmware/engine/protocol.h"
#include "firmware/file/firmware_file.h"
#include "firmware/file/firmware_file_writer.h"
#include "tests/support/scratch_dir.h"

namespace {

namespace fs = std::filesystem;
using praxen::BlockKind;
using praxen::FirmwareFileReader;
using Status = FirmwareFileReader::Status;

// Writes small firmware files into a scratch folder and reads them back with FirmwareFileReader,
// then checks the functions for block names, identity settings, control messages and checksums on
// bytes in memory. The reader goes forward only in these tests: open, then a header, then that
// block's data, with remaining() telling what is left. Files are cut or patched between opens to
// show that a bad length is refused by its status. The message tests mostly build bytes, change or
// shorten them, and parse the outcome.
class FirmwareFileTest : public ::testing::Test {
 protected:
  std::string path(const char* name) const { return scratch_.str(name); }
  testsupport::ScratchDir scratch_{"praxen-file"};
  // Must stay declared after scratch_: members are initialised in declaration order, and this one
  // calls into it.
  const fs::path& dir_ = scratch_.path();
};

TEST_F(FirmwareFileTest, WrittenBlocksReadBackWithTheirNamesLengthsAndData) {
  const std::string file = path("four.bin");
  ASSERT_TRUE(praxen::writeFirmwareFile(file, praxen::standardBlocks(70000, 3, 0, 129)));
  FirmwareFileReader reader;
  ASSERT_EQ(reader.open(file), Status::Ok);
  // Four headers of 128 bytes and 70132 bytes of data make 70644.
  EXPECT_EQ(reader.size(), 4 * 128u + 70000 + 3 + 129);
  const BlockKind kinds[] = {BlockKind::Installer, BlockKind::Boot, BlockKind::Program, BlockKind::Wave};
  const std::uint32_t sizes[] = {70000, 3, 0, 129};
  for (std::size_t i = 0; i < 4; ++i) {
    praxen::BlockHeader header;
    // A zero-length Program followed by the Wave header is fine; the check
    // only refuses a header with nothing at all after it.
    ASSERT_EQ(reader.readHeader(header), Status::Ok) << i;
    EXPECT_EQ(header.kind(), kinds[i]);
    EXPECT_EQ(header.dataLength(), sizes[i]);
    std::vector<std::uint8_t> data(sizes[i]);
    // For the Program the vector is empty, and reading zero bytes must still answer Ok.
    ASSERT_EQ(reader.read(data), Status::Ok);
    // The step of 997 samples 71 of the Installer's 70000 bytes; in the 3-byte and 129-byte blocks
    // it checks only the first.
    for (std::size_t k = 0; k < data.size(); k += 997) EXPECT_EQ(data[k], praxen::firmwareDataByte(i, k));
  }
  EXPECT_EQ(reader.remaining(), 0u);
  praxen::BlockHeader none;
  // The exact end of the file has no status of its own: one more header gives the same answer as a
  // header cut short. remaining() tells the two apart.
  EXPECT_EQ(reader.readHeader(none), Status::HeaderWithoutData);
}

TEST_F(FirmwareFileTest, LengthsAreCheckedAgainstTheFileBeforeAnyRead) {
  const std::string file = path("short.bin");
  ASSERT_TRUE(praxen::writeFirmwareFile(file, {{"Installer", 1000}}));
  struct Case {
    std::uintmax_t size;
    Status header;
  };
  // The sizes stand on both sides of each limit: all data, one byte missing, one byte of data,
  // none, and part of a header. They only shrink, since growing a file would fill it with zeros
  // and not bring back what was cut.
  for (const Case& c : {Case{128 + 1000, Status::Ok}, Case{128 + 999, Status::DataBeyondEnd},
                        Case{129, Status::DataBeyondEnd}, Case{128, Status::HeaderWithoutData},
                        Case{40, Status::HeaderWithoutData}}) {
    SCOPED_TRACE(c.size);
    fs::resize_file(file, c.size);
    FirmwareFileReader reader;
    ASSERT_EQ(reader.open(file), Status::Ok);
    praxen::BlockHeader header;
    EXPECT_EQ(reader.readHeader(header), c.header);
  }
  // A length of 4 GiB - 1 in a small file is refused, not allocated.
  fs::resize_file(file, 200);
  {
    std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
    // The length is in the last four bytes of the 128-byte header. With all of them FF the value
    // does not depend on the byte order.
    f.seekp(124);
    const char huge[4] = {'\xff', '\xff', '\xff', '\xff'};
    f.write(huge, 4);
  }
  FirmwareFileReader reader;
  ASSERT_EQ(reader.open(file), Status::Ok);
  praxen::BlockHeader header;
  EXPECT_EQ(reader.readHeader(header), Status::DataBeyondEnd);
  // One byte more than remaining() is the smallest request that must fail, wherever the refused
  // header left the reader.
  std::vector<std::uint8_t> tooMuch(reader.remaining() + 1);
  EXPECT_EQ(reader.read(tooMuch), Status::ReadFailed);
  EXPECT_EQ(reader.skip(reader.remaining() + 1), Status::ReadFailed);
}

TEST_F(FirmwareFileTest, MissingFilesAndDirectoriesCannotBeOpened) {
  FirmwareFileReader reader;
  EXPECT_EQ(reader.open(path("none.bin")), Status::CannotOpen);
  // On Linux a directory can be opened for reading and fails only at the read, so open has to
  // refuse it itself.
  EXPECT_EQ(reader.open(dir_.string()), Status::CannotOpen);
  EXPECT_FALSE(reader.isOpen());
}

TEST(BlockNames, AreComparedWithinTheirTwentyFourBytes) {
  auto kindOf = [](std::string name) {
    std::array<std::uint8_t, 24> field{};
    // A shorter name is ended by the zeros already in the field; one of 24 characters fills it and
    // leaves no NUL.
    std::copy_n(name.begin(), std::min<std::size_t>(name.size(), 24), field.begin());
    return praxen::blockKindOfName(field);
  };
  EXPECT_EQ(kindOf("Installer"), BlockKind::Installer);
  EXPECT_EQ(kindOf("Boot"), BlockKind::Boot);
  EXPECT_EQ(kindOf("Program"), BlockKind::Program);
  EXPECT_EQ(kindOf("Wave"), BlockKind::Wave);
  EXPECT_EQ(kindOf(""), BlockKind::Unknown);
  EXPECT_EQ(kindOf("Wave2"), BlockKind::Unknown);
  EXPECT_EQ(kindOf("wave"), BlockKind::Unknown);
  // A field with no NUL at all is a 24-character name, read no further.
  EXPECT_EQ(kindOf(std::string(24, 'W')), BlockKind::Unknown);
  std::array<std::uint8_t, 24> field{};
  std::copy_n("Program", 7, field.begin());
  field[8] = 'X';  // after the terminating NUL: not part of the name
  EXPECT_EQ(praxen::blockKindOfName(field), BlockKind::Program);
}

TEST(IdentitySettings, EnvironmentOverridesAreCheckedAndIllFormedOnesRefused) {
  EXPECT_EQ(praxen::parseCodePair("6A01"), (std::array<std::uint8_t, 2>{0x6A, 0x01}));
  EXPECT_EQ(praxen::parseCodePair("7f7F"), (std::array<std::uint8_t, 2>{0x7F, 0x7F}));
  // A pair is exactly four hex digits, each byte at most 7F. "8000" and "0080" break the limit in
  // either byte; "0x12" has the right length and fails on its x.
  for (const char* bad : {"", "123", "12345", "8000", "0080", "zz00", "12 4", "0x12"}) {
    EXPECT_FALSE(praxen::parseCodePair(bad)) << bad;
  }
  ::setenv("PRAXEN_FAMILY_CODE", "0102", 1);
  ::setenv("PRAXEN_MODEL_CODE", "FF00", 1);  // refused: default kept
  ::setenv("PRAXEN_REVISION_CODES", "0304", 1);
  const praxen::IdentitySettings settings = praxen::identitySettingsFromEnvironment();
  ::unsetenv("PRAXEN_FAMILY_CODE");
  ::unsetenv("PRAXEN_MODEL_CODE");
  ::unsetenv("PRAXEN_REVISION_CODES");
  EXPECT_EQ(settings.family, (std::array<std::uint8_t, 2>{0x01, 0x02}));
  // A refused value costs only its own setting: the family and revision beside it are still taken.
  EXPECT_EQ(settings.model, praxen::IdentitySettings{}.model);
  EXPECT_EQ(settings.revision, (std::array<std::uint8_t, 2>{0x03, 0x04}));
  // With the variables gone the defaults are back, so the environment is read at each call and not
  // remembered.
  EXPECT_EQ(praxen::identitySettingsFromEnvironment(), praxen::IdentitySettings{});
}

TEST(ProtocolMessages, IdentityRepliesAreCheckedByLengthHeaderCodesAndRevision) {
  const praxen::IdentitySettings s;
  auto reply = praxen::buildIdentityReply(s, 2);
  auto parsed = praxen::parseIdentityReply(reply, s);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->mode, 2);
  EXPECT_TRUE(parsed->revisionFits);
  auto wrongRevision = reply;
  // A wrong revision still gives a parsed reply, with revisionFits false, while a wrong model
  // gives none: the caller can tell the two apart.
  wrongRevision[13] ^= 1;
  EXPECT_FALSE(praxen::parseIdentityReply(wrongRevision, s)->revisionFits);
  auto otherModel = reply;
  otherModel[9] ^= 1;
  EXPECT_FALSE(praxen::parseIdentityReply(otherModel, s));
  EXPECT_FALSE(praxen::parseIdentityReply(std::span(reply).first(14), s));
}

TEST(ProtocolMessages, RepliesCarryTheirResultOnlyAtElevenBytes) {
  std::uint8_t m[11];
  const std::size_t withData = praxen::buildControlMessage(0, 2, 1, m);
  ASSERT_EQ(withData, 11u);
  EXPECT_EQ(praxen::parseControlMessage(std::span(m, withData))->data, 1);
  const std::size_t without = praxen::buildControlMessage(0, 2, std::nullopt, m);
  ASSERT_EQ(without, 10u);
  // m[10] still holds the F7 of the first message, so the parser has to go by the length of the
  // span and not by what lies behind it.
  const auto parsed = praxen::parseControlMessage(std::span(m, without));
  ASSERT_TRUE(parsed);
  EXPECT_FALSE(parsed->data);  // byte 9 is the F7, not a result
  EXPECT_FALSE(praxen::parseControlMessage(std::span(m, 9)));
  // A longer reply carries its result in byte 9 all the same.
  const std::vector<std::uint8_t> longer = {0xF0, 0x43, 0x10, 0x7F, 0x1C, 0x0C, 0x64, 0x00, 0x07, 0x00, 0x55, 0xF7};
  // The 0 is byte 9, not the 0x55 before the F7. A result of 0 is present, unlike no result at
  // all.
  EXPECT_EQ(praxen::parseControlMessage(longer)->data, 0);
}

TEST(ProtocolMessages, OnlyWhatMayBeAReplyIsKeptAndAtMostFifteenBytesOfIt) {
  std::vector<std::uint8_t> longControl = {0xF0, 0x43, 0x10, 0x7F, 0x1C, 0x0C, 0x64, 0x01, 0x03, 0x09};
  longControl.resize(65536, 0x11);
  longControl.back() = 0xF7;
  const auto kept = praxen::keepReply(longControl);
  ASSERT_TRUE(kept);
  // Of 65536 bytes 11 are kept, enough to reach the result in byte 9, so a huge message takes no
  // more room than a short one.
  EXPECT_EQ(kept->size, 11u);
  const auto parsed = praxen::parseControlMessage(kept->view());
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->category, 1);
  EXPECT_EQ(parsed->command, 3);
  EXPECT_EQ(parsed->data, 9);
  const praxen::IdentitySettings settings;
  const auto identity = praxen::buildIdentityReply(settings, 2);
  const auto keptIdentity = praxen::keepReply(identity);
  ASSERT_TRUE(keptIdentity);
  // Giving both end iterators compares the lengths too, so an identity reply cut short would fail
  // here.
  EXPECT_TRUE(std::equal(identity.begin(), identity.end(), keptIdentity->view().begin(), keptIdentity->view().end()));
  std::vector<std::uint8_t> noteOn = {0x90, 0x40, 0x7F};
  // Framed as a SysEx with F0 and F7, so it has to be refused for the bytes in between.
  std::vector<std::uint8_t> otherSysEx(60000, 0x00);
  otherSysEx.front() = 0xF0;
  otherSysEx.back() = 0xF7;
  EXPECT_FALSE(praxen::keepReply(noteOn));
  EXPECT_FALSE(praxen::keepReply(otherSysEx));
}

TEST(ProtocolMessages, ChecksumIsTheSevenBitComplementOfTheCoveredBytes) {
  // Bytes 7 … n-3 are covered; their sum 0x0C + 0x64 + 0x02 + 0x01 = 0x73.
  std::vector<std::uint8_t> m = {0xF0, 0x43, 0x00, 0x7F, 0x1C, 0x00, 0x0C, 0x0C, 0x64, 0x02, 0x01, 0x00, 0xF7};
  // 0x73 is 115, so the checksum is 128 - 115 = 13.
  EXPECT_EQ(praxen::blockChecksum(m), 128 - ((0x0C + 0x64 + 0x02 + 0x01) & 0x7F));
  std::vector<std::uint8_t> zero = {0xF0, 0, 0, 0, 0, 0, 0, 0x40, 0x40, 0x00, 0xF7};
  // 0x40 + 0x40 is 0x80, whose low seven bits are 0. The plain complement would be 128, which does
  // not fit in seven bits, so 0 is the answer.
  EXPECT_EQ(praxen::blockChecksum(zero), 0);
}

// The checksum sums many bytes at a time; it must agree with a byte-by-byte
// sum for every length (the words and the bytes left over) and for bytes
// with the high bit set, which the sum takes whole.
TEST(ProtocolMessages, ChecksumAgreesWithAByteByByteSumForEveryLengthAndByte) {
  auto byteByByte = [](const std::vector<std::uint8_t>& m) {
    unsigned sum = 0;
    // Written as i + 2 < size because size - 2 would wrap for lengths 0 and 1. Up to length 9
    // nothing is covered and the result is 0.
    for (std::size_t i = 7; i + 2 < m.size(); ++i) sum += m[i];
    return static_cast<std::uint8_t>((sum & 0x7F) == 0 ? 0 : 128 - (sum & 0x7F));
  };
  std::uint32_t seed = 12345;
  // The fixed seed gives the same bytes on every run. They are taken from bit 16 up because the
  // low bits of such a generator repeat after short periods.
  auto next = [&] {
    seed = seed * 1103515245u + 12345u;
    return static_cast<std::uint8_t>(seed >> 16);
  };
  // All FF gives the largest sums, which would show a partial sum overflowing; 80 and 01 in turn
  // make neighbouring bytes differ strongly.
  const std::vector<std::function<std::uint8_t(std::size_t)>> fills = {
      [](std::size_t) { return std::uint8_t{0xFF}; },
      [](std::size_t) { return std::uint8_t{0x7F}; },
      [](std::size_t i) { return static_cast<std::uint8_t>(i % 2 == 0 ? 0x80 : 0x01); },
      [&](std::size_t) { return next(); },
      [&](std::size_t) { return static_cast<std::uint8_t>(next() & 0x7F); },
  };
  for (std::size_t fill = 0; fill < fills.size(); ++fill) {
    // A message of n bytes has n - 9 covered ones, so these lengths cover 0 to 71 bytes and every
    // remainder after whole words.
    for (std::size_t length = 0; length <= 80; ++length) {
      std::vector<std::uint8_t> m(length);
      for (std::size_t i = 0; i < length; ++i) m[i] = fills[fill](i);
      EXPECT_EQ(praxen::blockChecksum(m), byteByByte(m)) << "fill " << fill << ", length " << length;
    }
    // Long enough for sums to outgrow 16 bits: length 4016 covers 4007 bytes, which at FF add up
    // to 1021785.
    for (std::size_t length : {4016u, 4017u, 4023u, 4031u}) {
      std::vector<std::uint8_t> m(length);
      for (std::size_t i = 0; i < length; ++i) m[i] = fills[fill](i);
      EXPECT_EQ(praxen::blockChecksum(m), byteByByte(m)) << "fill " << fill << ", length " << length;
    }
  }
}

}  // namespace
