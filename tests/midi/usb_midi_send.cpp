// Sends SysEx messages of a given size through libhollin's exported
// functions to the first device whose name contains a given text, and says
// whether each send was taken and how long it took (for
// usb_midi_gadget_test.sh). Usage: usb_midi_send NAME SIZE COUNT
#include <hollin.h>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>
int main(int argc, char** argv) {
  if (argc < 4) return 2;
  const std::string want = argv[1];
  const std::size_t size = std::strtoul(argv[2], nullptr, 10);
  const int count = std::atoi(argv[3]);
  HollinPrepareCore();
  std::string id, name, type;
  for (int tries = 0; tries < 50 && id.empty(); ++tries) {
    const std::uint64_t n = HollinGetNumberOfDevices();
    for (std::uint64_t i = 0; i < n; ++i) {
      if (std::string(HollinGetDeviceName(i)).find(want) != std::string::npos) {
        id = HollinGetDeviceID(i); name = HollinGetDeviceName(i); type = HollinGetDeviceType(i);
      }
    }
    if (id.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (id.empty()) { std::printf("no device %s\n", want.c_str()); return 1; }
  std::printf("device %s id %s type %s\n", name.c_str(), id.c_str(), type.c_str());
  HollinConnectToDevice(name.c_str(), id.c_str(), type.c_str());
  std::vector<std::uint8_t> m(size);
  for (std::size_t i = 0; i < size; ++i) m[i] = static_cast<std::uint8_t>(i & 0x7F);
  m.front() = 0xF0; m.back() = 0xF7;
  for (int k = 0; k < count; ++k) {
    const auto t0 = std::chrono::steady_clock::now();
    const bool ok = HollinSendMessage(m.data(), static_cast<std::uint32_t>(m.size()));
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    std::printf("send %d of %zu bytes: %s in %lld ms\n", k, size, ok ? "taken" : "refused", static_cast<long long>(ms));
    std::fflush(stdout);
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));
  HollinTerminateCore();
  return 0;
}
