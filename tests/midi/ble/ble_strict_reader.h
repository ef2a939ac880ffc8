// A strict reader of BLE MIDI packets, written from the published layout
// and independent of the library's parser: it answers the messages that a
// sequence of packets carries, or says which rule a packet breaks.
//
// Rules checked: every packet has 2..W bytes and begins with a header
// byte (10xxxxxx); outside a SysEx, each status byte has a timestamp byte
// before it and data bytes after a complete message repeat the running
// status (a channel status of the same packet); a SysEx ends with a
// timestamp byte and F7; inside a SysEx a timestamp byte is followed only
// by F7 or a real-time byte; a continuation packet carries data right
// after its header; no message is left incomplete at the end of a packet
// (except an open SysEx).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace bletest {

using Bytes = std::vector<std::uint8_t>;

struct StrictResult {
  std::vector<Bytes> messages;
  std::string error;  // empty when every packet kept the rules
};

inline std::size_t dataBytesOf(std::uint8_t status) {
  if (status >= 0x80 && status <= 0xBF) return 2;
  if (status >= 0xC0 && status <= 0xDF) return 1;
  if (status >= 0xE0 && status <= 0xEF) return 2;
  if (status == 0xF1 || status == 0xF3) return 1;
  if (status == 0xF2) return 2;
  return 0;
}

inline StrictResult readStrictly(const std::vector<Bytes>& packets, std::size_t writeLength) {
  StrictResult r;
  bool inSysEx = false;
  Bytes sysex;
  auto fail = [&](std::size_t p, const std::string& why) {
    r.error = "packet " + std::to_string(p) + ": " + why;
    return r;
  };
  for (std::size_t p = 0; p < packets.size(); ++p) {
    const Bytes& k = packets[p];
    if (k.size() < 2) return fail(p, "shorter than 2 bytes");
    if (k.size() > writeLength) return fail(p, "longer than the write length");
    if ((k[0] & 0xC0) != 0x80) return fail(p, "no header byte");
    std::size_t i = 1;
    std::uint8_t running = 0;
    if (inSysEx) {
      while (i < k.size() && k[i] < 0x80) sysex.push_back(k[i++]);
    } else if (k[1] < 0x80) {
      return fail(p, "data byte right after the header with no SysEx open");
    }
    while (i < k.size()) {
      if (inSysEx) {
        if (k[i] < 0x80) {
          sysex.push_back(k[i++]);
          continue;
        }
        if (i + 1 >= k.size()) return fail(p, "timestamp byte at the end inside a SysEx");
        const std::uint8_t s = k[i + 1];
        if (s == 0xF7) {
          sysex.push_back(0xF7);
          r.messages.push_back(sysex);
          sysex.clear();
          inSysEx = false;
          i += 2;
          if (i < k.size() && k[i] < 0x80) return fail(p, "data byte right after a closing F7");
          continue;
        }
        if (s >= 0xF8) {
          r.messages.push_back({s});
          i += 2;
          continue;
        }
        return fail(p, "timestamp byte inside a SysEx before neither F7 nor a real-time byte");
      }
      // Outside a SysEx: a timestamp byte, then a status byte, or data bytes
      // in running status.
      if (k[i] < 0x80) {
        if (running == 0) return fail(p, "data bytes with no running status in the packet");
        Bytes m{running};
        for (std::size_t d = 0; d < dataBytesOf(running); ++d) {
          if (i >= k.size() || k[i] >= 0x80) return fail(p, "running-status message cut short");
          m.push_back(k[i++]);
        }
        r.messages.push_back(m);
        continue;
      }
      ++i;  // timestamp byte
      if (i >= k.size()) return fail(p, "timestamp byte at the end of the packet");
      const std::uint8_t s = k[i++];
      if (s == 0xF0) {
        inSysEx = true;
        sysex = {0xF0};
        continue;
      }
      if (s < 0x80) {
        if (running == 0) return fail(p, "data byte after a timestamp with no running status");
        --i;
        continue;  // read as running status above
      }
      if (s <= 0xEF) running = s;
      Bytes m{s};
      for (std::size_t d = 0; d < dataBytesOf(s); ++d) {
        if (i >= k.size() || k[i] >= 0x80) return fail(p, "message cut short");
        m.push_back(k[i++]);
      }
      r.messages.push_back(m);
    }
  }
  return r;
}

}  // namespace bletest
