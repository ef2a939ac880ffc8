// The firmware update over the WiFi link (one TCP connection to the
// instrument).
//
// Block headers and data travel as they stand in the file: a header is its
// 128 bytes, a data packet 1024 bytes (or what is left of the block). The
// other messages travel unchanged.
//
// Block data goes out in runs (DataRun): the queue arms a run from the
// file's position up to the next 64 MiB pause point or the block's end, and
// the link's worker reads it from the file itself and writes it, several
// packets per write (the instrument sees the same byte stream: the link
// sets no TCP_NODELAY, so how the bytes are cut into writes is not seen on
// the wire). The worker posts each write's bytes to the queue, which counts
// them (progress per write) and, at the run's end, moves on as after the
// last packet: a pause until the instrument's packet request, or the
// block's end. Nothing of the update is touched from the worker. Sending is pull-based: the update keeps
// one waiting message (libtolvane's WiFiWaitingMessage, so the link's worker
// never copies a half-written one), the worker writes it whole and reports
// Sent after every write call; only the Sent of its last byte (the one whose
// length points to 0) releases the next message. A completing Sent that does not
// belong to the waiting message (the link resent its last message after a
// reset) while block data streams ends the update with result 6: a packet
// twice in the stream would corrupt the block.
//
// Replies come as a byte stream and are framed F0 … F7 before anything
// looks at them; replies over MIDI (libhollin) are heard as well.
//
// A reboot of the instrument is seen by the updater itself: the Sent of
// the reboot request or of the mode change with data 0 closes the link (2
// seconds later), and after the waiting time (50 s, 20 s as updater) the
// link is opened again, or after the final reboot the update is complete.
// Events of a link being closed are ignored. In access-point mode the
// updater waits after the reboot into the loader until the host resumes.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "firmware/engine/firmware_updater.h"
#include "firmware/midi/midi_port.h"
#include "firmware/wifi/data_run.h"
#include "firmware/wifi/link_port.h"
#include "wifi/wifi_link.h"

namespace praxen {

inline constexpr std::uint32_t kWiFiPacketSize = 1024;
inline constexpr std::uint64_t kWiFiPauseEvery = std::uint64_t{1} << 26;  // 64 MiB

class WiFiFirmwareUpdater final : public FirmwareUpdater {
 public:
  // midi may be null (no replies over MIDI).
  WiFiFirmwareUpdater(std::unique_ptr<LinkPort> link, std::unique_ptr<MidiPort> midi);
  ~WiFiFirmwareUpdater() override;

  static WiFiFirmwareUpdater& sharedInstance();

  // Starts an update to that address; the address, port and mode are kept
  // only when the start is accepted.
  int startWithAddress(const char* path, int blocks, const char* ipAddress, int port, int mode,
                       PraxenCallback callback);
  // Access-point mode: reopens the link in state 3. Any thread.
  void resume();

 protected:
  bool isConnectedToDeviceAtBeginning() override;
  int sendFirstIdentityRequest() override;
  void sendIdentityRequestForLoader() override;
  bool sendMessage(std::span<const std::uint8_t> message) override;
  std::uint8_t loaderBootMode() const override { return 2; }
  bool shouldStartRebootTimer(std::uint8_t bootMode) const override;
  void startSendingBlocks(bool continuing) override;
  void updateTotalPacketCount() override;
  std::size_t setBlockHeader(const BlockHeader& header, std::uint8_t* buffer) override;
  std::uint32_t sendingDataSize() override;
  std::size_t setBlockData(std::span<const std::uint8_t> data, std::uint8_t* buffer) override;
  void sendNextPacket() override;
  void handlePacketRequest() override;
  void sendBlockHeader() override;
  bool canReachInstrument() const override { return linkOpen_; }
  void initialize() override;

 private:
  struct Target {
    std::string ipAddress;
    int port = 0;
    bool apMode = false;
  };

  void startReceivingAndSending();
  void stopReceivingAndSending();
  void startRebootWaitingTimer();
  void stopRebootWaitingTimer() { ++rebootWaiting_; }
  void rebootWaitingTimedOut();
  bool isRebooting() const;
  bool isSendingStart() const;
  void onSent(bool wasWaitingMessage);
  void onDataSent(std::uint32_t bytes, bool endedRun);
  void armDataRun();
  void onLinkError(int state, int error);
  void onReceived(std::span<const std::uint8_t> message);

  std::unique_ptr<LinkPort> link_;
  std::unique_ptr<MidiPort> midi_;
  WiFiWaitingMessage waiting_;
  Target target_;                  // queue only, set by an accepted start
  std::uint64_t linkId_ = 0;       // the open link, 0 when closed
  std::uint64_t linkGeneration_ = 0;  // events of other generations are ignored
  bool linkOpen_ = false;
  std::uint64_t rebootWaiting_ = 0;  // bumped by every start and stop of the waiting time
  bool headerPause_ = false;       // the 2 s after a header
  bool sentDuringPause_ = false;
  // Shared with the link's worker (its own lock); runActive_ (queue only)
  // while an armed run has not reported its end.
  const std::shared_ptr<DataRun> run_ = std::make_shared<DataRun>(kWiFiPacketSize);
  bool runActive_ = false;
};

}  // namespace praxen
