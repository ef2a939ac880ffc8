// Ports with the simulator's firmware engine behind them, driven by the
// test itself: everything the updater hands over reaches the engine at
// once on the updater's queue (MIDI) or when the test pumps the link
// (WiFi), and the engine's answers go straight back (or, for a MIDI port
// with a delivering thread, are delivered on a thread of the port's own,
// as a MIDI system delivers them). Reboots take the
// instrument away until the test brings it back, so a test says exactly
// when the instrument returns.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "firmware/midi/midi_port.h"
#include "firmware/wifi/link_port.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/serial_queue.h"
#include "sim/firmware/firmware_engine.h"
#include "wifi/wifi_link.h"

namespace firmwaretest {

namespace sf = sim::firmware;

struct SentMessage {
  std::vector<std::uint8_t> bytes;
  plat::Clock::time_point at;
};

// --- MIDI ---------------------------------------------------------------------

struct ScriptedMidi {
  ~ScriptedMidi() {
    if (delivering) delivering->shutdown();
  }
  std::recursive_mutex mutex;
  std::unique_ptr<sf::FirmwareEngine> engine;
  bool connected = true;
  bool away = false;  // rebooted; back when the test says so
  bool listening = false;
  praxen::MidiPort::MessageHandler onMessage;
  praxen::MidiPort::ConnectionHandler onConnection;
  std::vector<SentMessage> sent;  // handed over while connected
  std::size_t refused = 0;
  std::size_t disconnectAfterSends = 0;  // 0: never
  std::size_t pullInFlightAtSend = 0;    // 0: never; the n-th message leaves, the cable goes before its answer
  bool stayOnReboot = false;             // a reboot leaves the connection up
  bool echo = false;                     // every message handed over comes back (a MIDI thru)
  std::function<void(std::span<const std::uint8_t>)> onSend;  // sees every message handed over, first
  // The engine's answers are delivered on this queue (the port then lets
  // the updater answer on it); null: at once, inside the send.
  std::shared_ptr<plat::SerialQueue> delivering;
  std::uint64_t delivered = 0;            // answers delivered on the queue
  // Runs on the delivering thread before each answer (an instrument that
  // takes its time: the answer comes once the updater is idle).
  std::function<void()> beforeDelivery;
  bool stoppedInsideDelivery = false;     // stopListening ran inside a delivery

  void deliverOnThreadOfItsOwn() {
    std::lock_guard lock(mutex);
    delivering = plat::SerialQueue::create("test.midi.delivering");
  }
  // Waits until the delivering thread has delivered what was handed to it;
  // answers whether anything was delivered since the last call.
  bool drainDeliveries() {
    std::shared_ptr<plat::SerialQueue> queue;
    {
      std::lock_guard lock(mutex);
      queue = delivering;
    }
    if (!queue) return false;
    queue->sync([] {});
    std::lock_guard lock(mutex);
    return std::exchange(delivered, 0) != 0;
  }
  void answer(const sf::Bytes& m) {
    if (!delivering) {
      if (onMessage) onMessage(m);
      return;
    }
    delivering->async([this, m] {
      std::function<void()> before;
      {
        std::lock_guard lock(mutex);
        before = beforeDelivery;
      }
      if (before) before();
      std::lock_guard lock(mutex);
      ++delivered;
      if (onMessage) onMessage(m);
    });
  }

  void load(const std::string& firmwarePath, sf::Identity settings = {}) {
    std::lock_guard lock(mutex);
    engine = std::make_unique<sf::FirmwareEngine>(
        sf::Transport::Midi, firmwarePath, settings,
        sf::FirmwareEngine::Actions{[this](const sf::Bytes& m) { answer(m); },
                                    [this](sf::Mode) {
                                      if (!stayOnReboot) disconnect(true);
                                    }});
  }
  void disconnect(bool reboot = false) {
    std::lock_guard lock(mutex);
    connected = false;
    away = reboot;
    if (onConnection) onConnection(false);
  }
  void reconnect() {
    std::lock_guard lock(mutex);
    connected = true;
    const bool wasAway = std::exchange(away, false);
    if (onConnection) onConnection(true);
    if (wasAway && engine) {
      engine->backFromReboot();
      engine->sayUpdaterReady();
    }
  }
  // Identity requests handed over, with their times.
  std::vector<plat::Clock::time_point> identityRequestTimes() {
    std::lock_guard lock(mutex);
    std::vector<plat::Clock::time_point> out;
    for (const SentMessage& m : sent) {
      if (m.bytes == std::vector<std::uint8_t>{0xF0, 0x7E, 0x00, 0x06, 0x01, 0xF7}) out.push_back(m.at);
    }
    return out;
  }
};

class ScriptedMidiPort final : public praxen::MidiPort {
 public:
  explicit ScriptedMidiPort(std::shared_ptr<ScriptedMidi> midi) : midi_(std::move(midi)) {}
  bool isConnected() override {
    std::lock_guard lock(midi_->mutex);
    return midi_->connected;
  }
  bool send(std::span<const std::uint8_t> message) override {
    std::lock_guard lock(midi_->mutex);
    if (!midi_->connected) {
      ++midi_->refused;
      return false;
    }
    if (midi_->onSend) midi_->onSend(message);
    midi_->sent.push_back(SentMessage{{message.begin(), message.end()}, plat::clock().now()});
    if (midi_->pullInFlightAtSend != 0 && midi_->sent.size() == midi_->pullInFlightAtSend) {
      midi_->disconnect();
      return true;
    }
    if (midi_->echo && midi_->onMessage) midi_->onMessage(message);
    if (midi_->engine) midi_->engine->receiveMessage(message);
    if (midi_->disconnectAfterSends != 0 && midi_->sent.size() == midi_->disconnectAfterSends) midi_->disconnect();
    return true;
  }
  void listen(MessageHandler onMessage, ConnectionHandler onConnection) override {
    std::lock_guard lock(midi_->mutex);
    midi_->onMessage = std::move(onMessage);
    midi_->onConnection = std::move(onConnection);
    midi_->listening = true;
  }
  bool answersOnDeliveringThread() override {
    std::lock_guard lock(midi_->mutex);
    return midi_->delivering != nullptr;
  }
  void stopListening() override {
    std::lock_guard lock(midi_->mutex);
    if (midi_->delivering && midi_->delivering->isCurrent()) midi_->stoppedInsideDelivery = true;
    midi_->onMessage = nullptr;
    midi_->onConnection = nullptr;
    midi_->listening = false;
  }

 private:
  std::shared_ptr<ScriptedMidi> midi_;
};

// --- WiFi ---------------------------------------------------------------------

struct ScriptedLink {
  std::recursive_mutex mutex;
  std::unique_ptr<sf::FirmwareEngine> engine;
  praxen::LinkPort::EventHandler handler;  // of the running link
  std::uint64_t lastLink = 0;
  std::uint64_t running = 0;
  bool peerClosed = false;   // the instrument closed the connection (reboot)
  bool refuseStart = false;  // another link exists
  bool splitWrites = false;  // every message written in two calls
  std::vector<std::pair<std::uint64_t, plat::Clock::time_point>> starts;  // link, when
  std::vector<plat::Clock::time_point> stops;
  std::vector<std::string> addresses;  // of every start asked for
  std::vector<SentMessage> written;
  std::vector<std::vector<std::uint8_t>> toHost;  // waiting to be read by the link

  void load(const std::string& firmwarePath, sf::Identity settings = {}) {
    std::lock_guard lock(mutex);
    engine = std::make_unique<sf::FirmwareEngine>(
        sf::Transport::Tcp, firmwarePath, settings,
        sf::FirmwareEngine::Actions{[this](const sf::Bytes& m) { toHost.push_back(m); },
                                    [this](sf::Mode) { peerClosed = true; }});
  }

  // Runs the link's worker for one pass: one message written (with its
  // Sent) and whatever the instrument answered delivered. Answers whether
  // anything moved.
  bool pass() {
    std::lock_guard lock(mutex);
    if (!running || !handler) return false;
    bool moved = false;
    unsigned char buffer[praxen::kLinkSendBufferSize];
    unsigned long length = 0;
    handler(static_cast<int>(ThreadState::ReadyToSend), buffer, &length);
    if (length > 0) {
      written.push_back(SentMessage{{buffer, buffer + length}, plat::clock().now()});
      if (!peerClosed && engine) {
        engine->receiveStream(std::span<const std::uint8_t>(buffer, length));
      }
      if (splitWrites && length > 1) {
        // The message went out in two write calls: a Sent for each, the
        // first with the bytes still to be written.
        unsigned long left = length / 2;
        handler(static_cast<int>(ThreadState::Sent), nullptr, &left);
      }
      unsigned long none = 0;
      handler(static_cast<int>(ThreadState::Sent), nullptr, &none);
      moved = true;
    }
    if (!peerClosed) {
      for (auto& message : toHost) {
        unsigned long n = message.size();
        handler(static_cast<int>(ThreadState::Received), message.data(), &n);
        moved = true;
      }
    }
    toHost.clear();
    return moved;
  }
  void raise(ThreadState state, int error) {
    std::lock_guard lock(mutex);
    if (!running || !handler) return;
    unsigned char byte = static_cast<unsigned char>(error);
    unsigned long one = 1;
    handler(static_cast<int>(state), &byte, &one);
  }
  // The link resends its last message after a reset (a second Sent).
  void resendAfterReset() {
    std::lock_guard lock(mutex);
    unsigned long none = 0;
    if (running && handler) handler(static_cast<int>(ThreadState::Sent), nullptr, &none);
  }
};

class ScriptedLinkPort final : public praxen::LinkPort {
 public:
  explicit ScriptedLinkPort(std::shared_ptr<ScriptedLink> link) : link_(std::move(link)) {}
  std::uint64_t start(const std::string& address, int port, EventHandler handler) override {
    std::lock_guard lock(link_->mutex);
    link_->addresses.push_back(address + ":" + std::to_string(port));
    if (link_->refuseStart || link_->running) return 0;
    link_->handler = std::move(handler);
    link_->running = ++link_->lastLink;
    link_->peerClosed = false;
    link_->toHost.clear();
    if (link_->engine) link_->engine->connectionOpened();
    link_->starts.emplace_back(link_->running, plat::clock().now());
    return link_->running;
  }
  void wake() override {}
  void stop(std::uint64_t link) override {
    std::lock_guard lock(link_->mutex);
    if (link != link_->running) return;
    link_->running = 0;
    link_->handler = nullptr;
    link_->stops.push_back(plat::clock().now());
  }

 private:
  std::shared_ptr<ScriptedLink> link_;
};

}  // namespace firmwaretest
