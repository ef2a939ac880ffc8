#include "firmware/engine/protocol.h"

#include <algorithm>
#include <cstring>

namespace praxen {

std::size_t buildControlMessage(std::uint8_t category, std::uint8_t command, std::optional<std::uint8_t> data,
                                std::uint8_t* out) {
  std::copy(kControlHeader.begin(), kControlHeader.end(), out);
  out[7] = category;
  out[8] = command;
  std::size_t length = 9;
  if (data) out[length++] = *data;
  out[length++] = kSysExEnd;
  return length;
}

std::optional<ControlMessage> parseControlMessage(std::span<const std::uint8_t> message) {
  if (message.size() < kControlMessageSize || message.back() != kSysExEnd ||
      !std::equal(kControlHeader.begin(), kControlHeader.end(), message.begin())) {
    return std::nullopt;
  }
  ControlMessage parsed{message[7], message[8], std::nullopt};
  if (message.size() >= kControlMessageWithDataSize) parsed.data = message[9];
  return parsed;
}

std::optional<ReplyBytes> keepReply(std::span<const std::uint8_t> message) {
  ReplyBytes kept;
  if (message.size() == kIdentityReplySize &&
      std::equal(kIdentityReplyHeader.begin(), kIdentityReplyHeader.end(), message.begin())) {
    std::copy(message.begin(), message.end(), kept.bytes.begin());
    kept.size = message.size();
    return kept;
  }
  if (!parseControlMessage(message)) return std::nullopt;
  const std::size_t head = std::min(message.size() - 1, kControlMessageWithDataSize - 1);
  std::copy_n(message.begin(), head, kept.bytes.begin());
  kept.bytes[head] = kSysExEnd;
  kept.size = head + 1;
  return kept;
}

std::optional<IdentityReply> parseIdentityReply(std::span<const std::uint8_t> message,
                                                const IdentitySettings& settings) {
  if (message.size() != kIdentityReplySize ||
      !std::equal(kIdentityReplyHeader.begin(), kIdentityReplyHeader.end(), message.begin()) ||
      message[6] != settings.family[0] || message[7] != settings.family[1] || message[8] != settings.model[0] ||
      message[9] != settings.model[1]) {
    return std::nullopt;
  }
  // A wrong revision does not reject the reply; it only clears the flag, and so does a last byte
  // other than F7.
  return IdentityReply{message[12], message[11] == settings.revision[0] && message[13] == settings.revision[1] &&
                                        message[14] == kSysExEnd};
}

std::array<std::uint8_t, kIdentityReplySize> buildIdentityReply(const IdentitySettings& settings, std::uint8_t mode) {
  return {0xF0, 0x7E, 0x7F, 0x06, 0x02, 0x43, settings.family[0], settings.family[1], settings.model[0],
          settings.model[1], 0x00, settings.revision[0], mode, settings.revision[1], kSysExEnd};
}

std::uint8_t blockChecksum(std::span<const std::uint8_t> message) {
  // The sum of the covered bytes modulo 128. Every block message is summed
  // once as it is packed, most of them 4000 bytes long, so eight bytes are
  // added at a time: each byte's low seven bits in a lane of its own, the
  // lanes kept modulo 128 (two lanes below 128 add up to less than 256,
  // never carrying into the next one), in two words for two chains of
  // additions; the lanes and the bytes left over are added at the end.
  if (message.size() <= 9) return 0;  // nothing covered
  constexpr std::uint64_t kLow7 = 0x7F7F7F7F7F7F7F7Full;
  const std::uint8_t* p = message.data() + 7;
  std::size_t left = message.size() - 9;
  std::uint64_t even = 0;
  std::uint64_t odd = 0;
  for (; left >= 16; left -= 16, p += 16) {
    std::uint64_t first;
    std::uint64_t second;
    std::memcpy(&first, p, sizeof first);
    std::memcpy(&second, p + 8, sizeof second);
    even = (even + (first & kLow7)) & kLow7;
    odd = (odd + (second & kLow7)) & kLow7;
  }
  unsigned sum = 0;
  for (; left > 0; --left) sum += *p++;
  for (int shift = 0; shift < 64; shift += 8) sum += ((even >> shift) & 0x7F) + ((odd >> shift) & 0x7F);
  const unsigned low = sum & 0x7F;
  return static_cast<std::uint8_t>(low == 0 ? 0 : 128 - low);
}

}  // namespace praxen
