// The connection to one BLE MIDI peripheral. Created and registered by the
// manager's connect; once the central reports the peripheral connected
// (setupBLE) it resolves the BLE MIDI service and its data characteristic,
// turns notifications on and reports the instrument connected. Every
// notification is one BLE MIDI packet, parsed into complete messages that
// reach the receive callbacks with the peripheral's timestamps. Sending
// packs each message into packets of the peripheral's write length and
// writes them through the paced sender.
//
// A stack that claims the BLE MIDI service itself (bluetoothd with its MIDI
// plugin) packs and unpacks the packets on its own: the connection then
// opens the stack's MIDI path instead of the characteristic, hands whole
// messages to it (neither the packetizer nor the paced sender is used) and
// reassembles what arrives into the same chunks as a MIDI-system input
// (neither the BLE MIDI parser).
//
// Threads: the peripheral's reports, the parser and the deliveries run on
// the manager's Bluetooth queue. Sends run on the sending thread, one
// message at a time. The characteristic is guarded: it is set on the
// Bluetooth queue and read by sends; close() may run on any thread.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>

#include "midi/connected_device.h"
#include "midi/sysex_reassembler.h"
#include "midi/ble/ble_midi_parser.h"
#include "midi/ble/ble_paced_sender.h"
#include "platform/ble/ble_platform.h"

namespace hollin {

class ConnectedBLEDevice final : public ConnectedDevice,
                                 public plat::ble::PeripheralDelegate,
                                 private BleMidiParser::Sink,
                                 private SysExReassembler::Sink {
 public:
  static std::shared_ptr<ConnectedBLEDevice> create(std::string name, std::string id, std::string type,
                                                    std::shared_ptr<plat::SerialQueue> receiptCallbackQueue,
                                                    std::shared_ptr<plat::CallbackLock> semaphore,
                                                    std::shared_ptr<plat::ble::Peripheral> peripheral,
                                                    std::weak_ptr<plat::ble::Central> central,
                                                    ReceiptCallbackList callbacks);
  ~ConnectedBLEDevice() override;

  bool send(std::span<const std::uint8_t> bytes, std::optional<std::uint64_t> timestamp) override;
  // Cancels the peripheral's link and drops the characteristic; later sends
  // are dropped.
  void close() override;
  std::string description() const override;

  // The central reports the link up: resolve the MIDI characteristic. The
  // connection-update list has been given to the connection already.
  void setupBLE();
  // The link went away without close(): the characteristic is dropped and
  // sends wait for the next setup. Answers whether the link was up or
  // being set up (and so whether a disconnect is worth reporting).
  bool linkLost();
  // The connection reported connected true at least once (a link lost
  // since does not undo that).
  bool everSetUp() const { return everSetUp_.load(); }
  // A link's end was reported with connected false (linkLost answered true).
  bool lossReported() const { return lossReported_.load(); }

  bool setPacketInterval(std::int64_t milliseconds) { return sender_.setInterval(milliseconds); }
  std::int64_t packetInterval() const { return sender_.interval(); }
  const std::shared_ptr<plat::ble::Peripheral>& peripheral() const { return peripheral_; }
  // The characteristic was found, or the stack's MIDI path opened, and the
  // connection reported connected.
  bool isSetUp() const;
  // The data go through the stack's own MIDI path.
  bool usesStackMidi() const;

  // Bluetooth queue only.
  void parseBLEPacket(std::span<const std::uint8_t> packet) { parser_.parseBLEPacket(packet, *this); }

  // The peripheral's reports.
  void didDiscoverServices(plat::ble::Peripheral& peripheral, const std::optional<std::string>& error) override;
  void didDiscoverCharacteristics(plat::ble::Peripheral& peripheral, const plat::ble::Service& service,
                                  const std::optional<std::string>& error) override;
  void didUpdateValue(plat::ble::Peripheral& peripheral, const plat::ble::Characteristic& characteristic,
                      std::span<const std::uint8_t> value) override;
  void didWriteValue(plat::ble::Peripheral& peripheral, const plat::ble::Characteristic& characteristic,
                     const std::optional<std::string>& error) override;
  void isReadyToSendWriteWithoutResponse(plat::ble::Peripheral& peripheral) override;
  void didOpenStackMidi(plat::ble::Peripheral& peripheral, const std::optional<std::string>& error) override;
  void didReceiveStackMidi(plat::ble::Peripheral& peripheral, std::span<const std::uint8_t> bytes,
                           std::uint64_t timestamp) override;

 private:
  ConnectedBLEDevice(std::string name, std::string id, std::string type,
                     std::shared_ptr<plat::SerialQueue> receiptCallbackQueue,
                     std::shared_ptr<plat::CallbackLock> semaphore, std::shared_ptr<plat::ble::Peripheral> peripheral,
                     std::weak_ptr<plat::ble::Central> central);

  void message(std::span<std::uint8_t> bytes, std::uint64_t timestamp) override;
  void broken(std::span<const std::uint8_t> discarded, std::uint64_t timestamp) override;
  void message(std::span<std::uint8_t> bytes) override;  // from the reassembler
  void unhandled(std::string_view prefix, BLE_HANDLER_STATE state) override;
  void droppedPacket(std::span<const std::uint8_t> packet) override;

  std::optional<plat::ble::Characteristic> currentCharacteristic() const;

  const std::shared_ptr<plat::ble::Peripheral> peripheral_;
  const std::weak_ptr<plat::ble::Central> central_;
  const plat::ble::WriteType writeType_ = plat::ble::WriteType::WithoutResponse;

  mutable std::mutex mutex_;
  std::optional<plat::ble::Characteristic> characteristic_;  // guarded by mutex_
  bool linkUp_ = false;                                      // guarded by mutex_: set up, or being set up
  bool stackMidi_ = false;                                   // guarded by mutex_: the stack's MIDI path is open
  std::atomic<bool> closed_{false};
  std::atomic<bool> everSetUp_{false};
  std::atomic<bool> lossReported_{false};

  BleMidiParser parser_;  // Bluetooth queue only
  SysExReassembler reassembler_;          // Bluetooth queue only
  std::uint64_t stackTimestamp_ = 0;      // Bluetooth queue only: of the bytes being reassembled
  BlePacedSender sender_;
};

}  // namespace hollin
