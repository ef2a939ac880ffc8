#include "firmware/engine/protocol.h"

#include <algorithm>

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
  return IdentityReply{message[12], message[11] == settings.revision[0] && message[13] == settings.revision[1] &&
                                        message[14] == kSysExEnd};
}

std::array<std::uint8_t, kIdentityReplySize> buildIdentityReply(const IdentitySettings& settings, std::uint8_t mode) {
  return {0xF0, 0x7E, 0x7F, 0x06, 0x02, 0x43, settings.family[0], settings.family[1], settings.model[0],
          settings.model[1], 0x00, settings.revision[0], mode, settings.revision[1], kSysExEnd};
}

std::uint8_t blockChecksum(std::span<const std::uint8_t> message) {
  unsigned sum = 0;
  for (std::size_t i = 7; i + 2 < message.size(); ++i) sum += message[i];
  const unsigned low = sum & 0x7F;
  return static_cast<std::uint8_t>(low == 0 ? 0 : 128 - low);
}

}  // namespace praxen
