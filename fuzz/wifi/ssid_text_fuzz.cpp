// An SSID's bytes (up to 32, of any value, as an access point sends them)
// turned into the UTF-8 text the host is given: always valid UTF-8 (checked
// here by a decoder of its own), the bytes themselves when they were valid
// UTF-8 up to the first NUL, else each byte read as Latin-1.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/support/utf8.h"
#include "wifi/network_answers.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 64) return 0;
  const std::string ssid(reinterpret_cast<const char*>(data), size);
  const std::string text = wifi::ssidAsUtf8(ssid);
  if (!fuzzsupport::validUtf8(text)) __builtin_trap();
  if (text.find('\0') != std::string::npos) __builtin_trap();
  const std::string bytes = ssid.substr(0, ssid.find('\0'));
  if (fuzzsupport::validUtf8(bytes)) {
    if (text != bytes) __builtin_trap();
  } else {
    // Latin-1: one or two bytes per byte, in order.
    std::string back;
    for (std::size_t i = 0; i < text.size(); ++i) {
      const auto c = static_cast<unsigned char>(text[i]);
      if (c < 0x80) {
        back += static_cast<char>(c);
      } else {
        back += static_cast<char>(((c & 0x03) << 6) | (static_cast<unsigned char>(text[++i]) & 0x3F));
      }
    }
    if (back != bytes) __builtin_trap();
  }
  return 0;
}
