// The escaping of a resolved host name for Avahi: any labels of 1 to 63
// bytes (bytes of any value, as a peer's SRV record may carry) come back
// as they were when Avahi reads the escaped text label by label (Avahi
// refuses labels that are not UTF-8); a longer label gives no name at all.
//
// Input: labels as [length byte][bytes], up to the end.
#include <avahi-common/domain.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz/support/utf8.h"
#include "platform/net/linux/avahi_names.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace plat::net;
  DnsName name;
  bool tooLong = false;
  for (std::size_t at = 0; at < size && name.size() < 16;) {
    const std::size_t length = std::min<std::size_t>(data[at] % 80 + 1, size - at - 1);
    if (at + 1 > size || length == 0) break;
    name.emplace_back(reinterpret_cast<const char*>(data + at + 1), length);
    tooLong = tooLong || length > 63;
    at += 1 + length;
  }
  const std::string text = toAvahiName(name);
  if (tooLong || name.empty()) {
    if (!name.empty() && !text.empty()) __builtin_trap();
    return 0;
  }
  // Avahi's own reading gives back every label, byte for byte; it refuses
  // only a label that is not UTF-8 text without noncharacters (Avahi takes
  // no other names) or holds a NUL byte.
  const char* at = text.c_str();
  for (const std::string& label : name) {
    char back[AVAHI_LABEL_MAX];
    if (!avahi_unescape_label(&at, back, sizeof back)) {
      if (fuzzsupport::validUtf8(label, false) && label.find('\0') == std::string::npos) __builtin_trap();
      return 0;
    }
    const std::size_t expected = label.find('\0') == std::string::npos ? label.size() : label.find('\0');
    if (std::strlen(back) != expected || std::memcmp(back, label.data(), expected) != 0) __builtin_trap();
  }
  if (*at != '\0') __builtin_trap();
  return 0;
}
