// Random packets through the simulator's BLE MIDI reader (what a central
// writes to its GATT characteristic), and random System Exclusive bodies
// through its packet cutting and back. Checks: the reader keeps at most the
// packet's bytes less the header; every cut packet starts with a header and keeps
// within the length, and reading the packets gives the message back.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "sim/ble_gatt/ble_midi_packets.h"

namespace {
void check(bool ok) {
  if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const bool cut = in.ConsumeBool();
  const std::size_t length = in.ConsumeIntegralInRange<std::size_t>(0, 600);
  std::vector<std::uint8_t> bytes = in.ConsumeRemainingBytes<std::uint8_t>();
  if (!cut) {
    const auto read = sim::ble::midiBytesOf(bytes);
    check(bytes.size() < 2 ? read.empty() : read.size() < bytes.size());
    return 0;
  }
  std::vector<std::uint8_t> message{0xF0};
  for (std::uint8_t b : bytes) message.push_back(b & 0x7F);
  message.push_back(0xF7);
  std::vector<std::uint8_t> back;
  for (const auto& packet : sim::ble::packetsOf(message, length)) {
    check(packet.size() >= 2 && packet.size() <= std::max<std::size_t>(length, 5) && (packet[0] & 0xC0) == 0x80);
    const auto read = sim::ble::midiBytesOf(packet);
    back.insert(back.end(), read.begin(), read.end());
  }
  check(back == message);
  return 0;
}
