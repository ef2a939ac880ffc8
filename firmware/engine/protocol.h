// The firmware-update protocol's messages, independent of the transport.
//
// Control messages: F0 43 10 7F 1C 0C 64, category, command, [data], F7.
// Outgoing ones are 10 bytes, or 11 with a data byte. An incoming one
// belongs to the protocol when it is at least 10 bytes long, begins with
// that header and ends with F7; category, command and data byte are bytes
// 7, 8 and 9. A 10-byte message has no data byte (a mode or reboot reply
// of 10 bytes carries no result).
//
// Identity Request: F0 7E 00 06 01 F7. Identity Reply: 15 bytes,
// F0 7E 7F 06 02 43, family (2), model (2), byte 10 unread, revision byte,
// mode, revision byte, F7.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "firmware/engine/identity_settings.h"

namespace praxen {

inline constexpr std::array<std::uint8_t, 7> kControlHeader{0xF0, 0x43, 0x10, 0x7F, 0x1C, 0x0C, 0x64};
inline constexpr std::array<std::uint8_t, 6> kIdentityRequest{0xF0, 0x7E, 0x00, 0x06, 0x01, 0xF7};
inline constexpr std::array<std::uint8_t, 6> kIdentityReplyHeader{0xF0, 0x7E, 0x7F, 0x06, 0x02, 0x43};
inline constexpr std::size_t kIdentityReplySize = 15;
inline constexpr std::size_t kControlMessageSize = 10;
inline constexpr std::size_t kControlMessageWithDataSize = 11;
inline constexpr std::uint8_t kSysExEnd = 0xF7;

// Categories and commands.
namespace command {
inline constexpr std::uint8_t kModeChange = 0;      // category 0, to the instrument
inline constexpr std::uint8_t kModeReply = 2;       // category 0
inline constexpr std::uint8_t kRebootRequest = 6;   // category 0, to the instrument
inline constexpr std::uint8_t kRebootReply = 7;     // category 0
inline constexpr std::uint8_t kPacketRequest = 0;   // category 1
inline constexpr std::uint8_t kIgnored = 1;         // category 1
inline constexpr std::uint8_t kEndOfBlockData = 2;  // category 1, to the instrument
inline constexpr std::uint8_t kCreateConfirm = 3;   // category 1
inline constexpr std::uint8_t kErrorNotice = 5;     // category 1
inline constexpr std::uint8_t kUpdaterReady = 0;    // category 2
inline constexpr std::uint8_t kStart = 3;           // category 2, to the instrument
}  // namespace command

// Boot modes of the reboot request, and the instrument's modes in its
// Identity Reply.
inline constexpr std::uint8_t kBootNormal = 0;
inline constexpr std::uint8_t kModeNormal = 0;
inline constexpr std::uint8_t kModeLoader = 1;
inline constexpr std::uint8_t kModeUpdater = 2;

// Writes a control message into out (room for 11 bytes); answers its length.
std::size_t buildControlMessage(std::uint8_t category, std::uint8_t command, std::optional<std::uint8_t> data,
                                std::uint8_t* out);

struct ControlMessage {
  std::uint8_t category = 0;
  std::uint8_t command = 0;
  std::optional<std::uint8_t> data;  // byte 9, set for a message of 11 bytes or more
};
// A message of the protocol, or nothing.
std::optional<ControlMessage> parseControlMessage(std::span<const std::uint8_t> message);

// What is kept of a received message that may be the instrument's reply:
// an Identity Reply whole (15 bytes), a control message as its first 10
// bytes and F7 (all the protocol reads of it). Anything else is not kept.
struct ReplyBytes {
  std::array<std::uint8_t, kIdentityReplySize> bytes{};
  std::size_t size = 0;
  std::span<const std::uint8_t> view() const { return {bytes.data(), size}; }
};
std::optional<ReplyBytes> keepReply(std::span<const std::uint8_t> message);

struct IdentityReply {
  std::uint8_t mode = 0;
  bool revisionFits = false;  // bytes 11 and 13 hold the expected values
};
// The instrument's Identity Reply (length, header, family and model
// checked), or nothing.
std::optional<IdentityReply> parseIdentityReply(std::span<const std::uint8_t> message,
                                                const IdentitySettings& settings);
// The reply an instrument with these settings sends in mode.
std::array<std::uint8_t, kIdentityReplySize> buildIdentityReply(const IdentitySettings& settings, std::uint8_t mode);

// Checksum of a block message of n bytes over bytes 7 … n-3: 128 minus the
// low seven bits of the sum, or 0 when they are 0.
std::uint8_t blockChecksum(std::span<const std::uint8_t> message);

}  // namespace praxen
