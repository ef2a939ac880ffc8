// Any bytes as the instrument's side of the WiFi link, cut into reads by
// the first byte: replies are framed F0 … F7 with the updater's limits and
// parsed as control messages and Identity Replies. Every framed message is
// within the limits, and the parsers agree with the layouts.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "firmware/engine/identity_settings.h"
#include "firmware/engine/protocol.h"
#include "wifi/wifi_sysex_reassembler.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

constexpr std::size_t kLongestReply = 64;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t cut = data[0] % 32 + 1;
  std::span<const std::uint8_t> stream(data + 1, size - 1);
  WiFiSysExReassembler reassembler(praxen::kControlMessageSize, kLongestReply);
  const praxen::IdentitySettings settings;
  std::size_t delivered = 0;
  for (std::size_t at = 0; at < stream.size(); at += cut) {
    reassembler.feed(stream.subspan(at, std::min(cut, stream.size() - at)), [&](std::span<const std::uint8_t> m) {
      ++delivered;
      check(m.size() >= praxen::kControlMessageSize && m.size() <= kLongestReply);
      check(m.front() == 0xF0 && m.back() == 0xF7);
      if (auto control = praxen::parseControlMessage(m)) {
        check(control->data.has_value() == (m.size() >= praxen::kControlMessageWithDataSize));
      if (control->data) check(*control->data == m[9]);
        check(control->category == m[7] && control->command == m[8]);
      }
      if (auto identity = praxen::parseIdentityReply(m, settings)) {
        check(m.size() == praxen::kIdentityReplySize);
        check(identity->mode == m[12]);
      }
    });
    check(reassembler.pendingBytes() <= kLongestReply);
  }
  check(reassembler.counts().messages == delivered);
  return 0;
}
