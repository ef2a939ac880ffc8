// The first bytes of a TCP connection (what any peer sends) through the
// served instrument's choice of role, and any message through the choice
// of side behind one MIDI device, byte by byte as a connection's bytes may
// come. Checks: a choice that needs more bytes is only asked for below the
// look of 9 bytes of a System Exclusive start with no end byte yet; bytes
// that do not begin with F0 are the audio stream; a message chosen for the
// firmware side is a System Exclusive message.
#include <cstdlib>
#include <vector>

#include "sim/serve/instrument_junction.h"
#include "sim/serve/served_tcp.h"

namespace {
void check(bool ok) {
  if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using Roles = sim::serve::ServedTcpRoles;
  const std::vector<std::uint8_t> bytes(data, data + size);
  if (sim::serve::MidiRoles::isFirmwareMessage(bytes)) check(!bytes.empty() && bytes[0] == 0xF0);
  std::vector<std::uint8_t> first;
  bool ended = false;
  for (std::uint8_t b : bytes) {
    first.push_back(b);
    ended = ended || b == 0xF7;
    const Roles::Kind kind = Roles::classify(first);
    if (kind == Roles::Kind::Unknown) check(first.size() < 9 && !ended && first[0] == 0xF0);
    if (first[0] != 0xF0) check(kind == Roles::Kind::Audio);
    if (kind != Roles::Kind::Unknown) break;  // the server decides once
  }
  return 0;
}
