// The virtual BLE system: an in-process Bluetooth LE world of simulated
// BLE MIDI peripherals, exported by libhollin for the instrument simulator
// and for host developers who work without hardware, like the virtual MIDI
// system. libhollin uses VirtualBle::shared() when RAV_BLE_BACKEND=virtual,
// or when no real Bluetooth stack can be opened.
//
// It behaves like a Bluetooth stack seen from a central: the controller is
// powered on or off; peripherals advertise the BLE MIDI service (or not),
// are found by scans, connect, resolve the MIDI service and characteristic,
// take writes without response up to their write length, and send
// notifications. Faults can be chosen per peripheral: connects that fail
// or never complete, links that drop, a peripheral that stops taking
// writes and may or may not say when it is ready again.
//
// A peer attached to a peripheral plays its side: it receives every packet
// a central writes, on the writing thread, inside the write; it must not
// block for long. The peripheral sends MIDI messages as notifications cut
// into BLE MIDI packets of its notification length, or raw packets exactly
// as given.
//
// Threads: every function may be called from any thread, also from inside
// a peer receiver. Reports reach each central on its own queue, in order.
// Powering the controller off does what a stack does: the centrals learn of
// the new state, and links end without a disconnect report.
//
// Example:
//   auto& ble = plat::ble::virt::VirtualBle::shared();
//   auto id = ble.addPeripheral({.name = "Groovebox", .writeLength = 182});
//   ble.attachPeer(id, [](plat::ble::virt::VirtualBle::PeripheralId, std::span<const std::uint8_t> packet) { ... });
//   ble.notifyMidi(id, message);
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#if defined(__GNUC__)
#define PLAT_VIRTUAL_BLE_API __attribute__((visibility("default")))
#else
#define PLAT_VIRTUAL_BLE_API
#endif

namespace plat::ble {
class Backend;
}

namespace plat::ble::virt {

struct VirtualPeripheralConfig {
  std::string name = "Virtual BLE MIDI";  // empty: a peripheral without a name
  bool advertisesMidi = true;             // found by a scan for the MIDI service
  bool hasMidiService = true;             // resolves the MIDI service and characteristic
  std::size_t writeLength = 20;           // longest write without response
  std::size_t notificationLength = 20;    // longest notification it sends
};

class PLAT_VIRTUAL_BLE_API VirtualBle {
 public:
  using PeripheralId = std::uint32_t;
  // Receives every packet written to the peripheral's MIDI characteristic.
  using PeerReceiver = std::function<void(PeripheralId peripheral, std::span<const std::uint8_t> packet)>;

  // The system behind RAV_BLE_BACKEND=virtual; lives for the process.
  static VirtualBle& shared();

  // A separate system (tests), powered on, without peripherals.
  VirtualBle();
  ~VirtualBle();
  VirtualBle(const VirtualBle&) = delete;
  VirtualBle& operator=(const VirtualBle&) = delete;

  // A peripheral comes into range; scans running now find it.
  PeripheralId addPeripheral(const VirtualPeripheralConfig& config = {});
  // It goes out of range: a central connected to it learns of a disconnect.
  bool removePeripheral(PeripheralId peripheral);
  // The identifier a central sees, for HollinConnectToDevice.
  std::string identifier(PeripheralId peripheral) const;

  void attachPeer(PeripheralId peripheral, PeerReceiver receiver);
  void detachPeer(PeripheralId peripheral);

  // Sends one MIDI message (or several back to back) to the connected
  // central as notifications: BLE MIDI packets of at most length bytes
  // (0: the peripheral's notification length), timestamp as given (13-bit
  // milliseconds). False when no central listens.
  bool notifyMidi(PeripheralId peripheral, std::span<const std::uint8_t> message, std::size_t length = 0,
                  std::uint16_t timestamp = 0);
  // Sends each packet as one notification, exactly as given.
  bool notify(PeripheralId peripheral, const std::vector<std::vector<std::uint8_t>>& packets);

  // Controller state as every central sees it; changes are reported.
  void setPoweredOn(bool poweredOn);
  void setAuthorization(int authorization);  // 0..3, as Authorization

  // Faults.
  void failConnects(PeripheralId peripheral, bool fail);     // connects are refused
  void ignoreConnects(PeripheralId peripheral, bool ignore);  // connects never complete
  bool dropLink(PeripheralId peripheral);                     // the link ends from the far side
  // Whether the peripheral takes writes without response now; when it
  // becomes writable and reportReady is set, the central hears of it.
  void setWritable(PeripheralId peripheral, bool writable, bool reportReady = true);

  bool isConnected(PeripheralId peripheral) const;
  bool isNotifying(PeripheralId peripheral) const;
  // Number of centrals (one per libhollin manager) and of those scanning.
  std::size_t centralCount() const;
  std::size_t scanningCentrals() const;

  // Waits until every report posted before the call has been handled, and
  // every report those posted in turn (returns at once when called on a
  // central's queue).
  void flush();

  // The system as a backend of the BLE platform layer (libhollin's use).
  std::shared_ptr<plat::ble::Backend> backend() const;

  struct World;

 private:
  std::shared_ptr<World> world_;
};

}  // namespace plat::ble::virt
