// The firmware update over the MIDI connection.
//
// Block headers and data travel seven-bit encoded in block messages:
//   F0 43 00 7F 1C, byte count (E + 8, two 7-bit bytes), 0C 64 02,
//   kind (01 header, 02 data), packet count (2), packet index (2),
//   E encoded bytes, checksum, F7
// The header of a block goes out unasked; every data packet, and then the
// end-of-block-data message, answers one packet request of the instrument.
// A block's data goes in groups of 262144 bytes: packets of at most 3500
// bytes, never crossing a group boundary.
//
// The instrument's reboots show on the connection: the reboot into the
// loader and the final one as a disconnection and (once the host has
// connected to the instrument again) a connection; the reboot as updater as
// the updater-ready message.
//
// Over a connection whose port allows it (answersOnDeliveringThread, asked
// as each block begins), a packet request is answered on the port's
// delivering thread when the update's queue is idle (receiveHere): the
// packet read and packed ahead goes out from there.
#pragma once

#include <atomic>
#include <memory>

#include "firmware/engine/firmware_updater.h"
#include "firmware/midi/midi_port.h"

namespace praxen {

inline constexpr std::uint32_t kMidiPacketSize = 3500;
inline constexpr std::uint32_t kMidiGroupSize = 262144;
inline constexpr std::uint32_t kMidiGroupPackets = 75;

class MidiFirmwareUpdater final : public FirmwareUpdater {
 public:
  explicit MidiFirmwareUpdater(std::unique_ptr<MidiPort> port);
  ~MidiFirmwareUpdater() override;

  // The process-wide instance on libhollin.
  static MidiFirmwareUpdater& sharedInstance();

 protected:
  bool isConnectedToDeviceAtBeginning() override;
  int sendFirstIdentityRequest() override;
  void sendIdentityRequestForLoader() override;
  bool sendMessage(std::span<const std::uint8_t> message) override;
  std::uint8_t loaderBootMode() const override { return 1; }
  void startSendingBlocks(bool continuing) override;
  void updateTotalPacketCount() override;
  std::size_t setBlockHeader(const BlockHeader& header, std::uint8_t* buffer) override;
  std::uint32_t sendingDataSize() override;
  std::size_t setBlockData(std::span<const std::uint8_t> data, std::uint8_t* buffer) override;
  void sendNextPacket() override;
  void handlePacketRequest() override;
  // The next packet is read and packed while the instrument's request for
  // it travels.
  bool readsBlockDataAhead() const override { return true; }
  void initialize() override;

 private:
  void handleMidiDeviceConnection();
  void handleMidiDeviceDisconnection();
  std::size_t packBlockMessage(std::uint8_t kind, std::span<const std::uint8_t> payload, std::uint8_t* buffer) const;

  std::unique_ptr<MidiPort> port_;
  bool deviceConnected_ = true;
  // Packet requests are answered on the delivering thread (set in a step,
  // read by the port's handler).
  std::atomic<bool> answerHere_{false};
};

}  // namespace praxen
