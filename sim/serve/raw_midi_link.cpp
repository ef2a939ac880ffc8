/*
 * Serves an instrument on a raw MIDI device node. A reading thread polls the device together with
 * an eventfd, assembles the bytes into SysEx messages and delivers them; the instrument's output
 * callback writes to the same descriptor from its own side. goAway and comeBack only set a flag
 * and wake the thread, which closes or reopens the device, and a device that vanishes is opened
 * again by the same loop. Where both locks are needed, sendMutex is taken before mutex.
 */
#include "sim/serve/raw_midi_link.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "sim/content/sysex_assembler.h"

namespace sim::serve {

namespace {

constexpr std::size_t kReadSize = 65536;
// The wait between attempts while no device is open, so about ten tries a second.
constexpr int kReopenMilliseconds = 100;

// The whole text has to be a number: "1x" stops at the x and gives nothing, which lets deviceNode
// try a card's text as an id.
std::optional<long> number(const std::string& text) {
  if (text.empty()) return std::nullopt;
  char* end = nullptr;
  const long n = std::strtol(text.c_str(), &end, 10);
  if (*end != '\0' || n < 0) return std::nullopt;
  return n;
}

// The card number of a card id ("fmidi"), from /sys/class/sound/cardN/id.
std::optional<long> cardOfId(const std::string& id) {
  for (long card = 0; card < 32; ++card) {
    std::ifstream file("/sys/class/sound/card" + std::to_string(card) + "/id");
    std::string text;
    if (file && std::getline(file, text) && text == id) return card;
  }
  return std::nullopt;
}

}  // namespace

// If the id fmidi belongs to card 2, "hw:fmidi,0" gives /dev/snd/midiC2D0. The device may be left
// out and is then 0, so "hw:1" gives /dev/snd/midiC1D0.
std::optional<std::string> RawMidiLink::deviceNode(const std::string& name, std::string* error) {
  auto fail = [&](const std::string& why) -> std::optional<std::string> {
    if (error) *error = why;
    return std::nullopt;
  };
  if (name.rfind("hw:", 0) != 0) return fail("\"" + name + "\" is no raw MIDI device (hw:CARD,DEV)");
  std::vector<std::string> parts;
  std::string rest = name.substr(3);
  // Empty parts are kept, so "hw:1," yields "1" and "", and the empty device is refused below.
  for (std::size_t at = 0;;) {
    const std::size_t comma = rest.find(',', at);
    parts.push_back(rest.substr(at, comma == std::string::npos ? std::string::npos : comma - at));
    if (comma == std::string::npos) break;
    at = comma + 1;
  }
  if (parts.empty() || parts.size() > 3 || parts[0].empty())
    return fail("\"" + name + "\" is no raw MIDI device (hw:CARD,DEV)");
  std::optional<long> card = number(parts[0]);
  if (!card) card = cardOfId(parts[0]);
  if (!card) return fail("no sound card \"" + parts[0] + "\" (/sys/class/sound/card*/id)");
  const std::optional<long> device = parts.size() > 1 ? number(parts[1]) : 0L;
  if (!device) return fail("\"" + name + "\": the device is a number");
  // An empty optional also differs from 0, so a subdevice that is no number is refused here too.
  if (parts.size() > 2 && number(parts[2]) != 0L) return fail("\"" + name + "\": only subdevice 0 is served");
  return "/dev/snd/midiC" + std::to_string(*card) + "D" + std::to_string(*device);
}

struct RawMidiLink::State {
  std::string name;
  int wakeFd = -1;
  std::thread reader;
  mutable std::mutex mutex;
  std::mutex sendMutex;  // one write at a time; held while writing
  int fd = -1;           // the open device (-1: closed)
  bool away = false;
  bool stopping = false;
  sim::MidiInstrument* instrument = nullptr;
  sim::content::SysExAssembler assembler;  // reading thread
  std::size_t failedSends = 0;

  int openDevice() {
    // Resolved anew at each open, because a card that was unplugged can return under another
    // number.
    const std::optional<std::string> node = deviceNode(name, nullptr);
    if (!node) return -1;
    return ::open(node->c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  }

  // Waits for a write in progress: once closed, the descriptor's number may be given to another
  // file, and the rest of the message would go there.
  void closeDevice() {
    std::lock_guard sending(sendMutex);
    std::lock_guard lock(mutex);
    if (fd >= 0) ::close(fd);
    fd = -1;
  }

  void wake() {
    // The eventfd adds this to its counter, so several wakes merge into one. Nothing is lost by
    // that, as the thread reads the flags themselves on each turn.
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wakeFd, &one, sizeof one);
  }

  void run() {
    std::vector<std::uint8_t> buffer(kReadSize);
    for (;;) {
      int device = -1;
      bool wanted = false;
      bool closing = false;
      {
        std::lock_guard lock(mutex);
        if (stopping) break;
        device = fd;
        wanted = !away;
        closing = away && fd >= 0;
      }
      // Only this thread closes the device, so it never polls a closed one.
      if (closing) {
        closeDevice();
        continue;
      }
      if (device < 0 && wanted) {
        const int opened = openDevice();
        if (opened >= 0) {
          std::lock_guard lock(mutex);
          // The device was opened without the lock, so goAway may have come meanwhile; the new
          // descriptor is then dropped.
          if (!away && fd < 0) {
            fd = opened;
            device = opened;
          } else {
            ::close(opened);
          }
        }
      }
      pollfd fds[2] = {{wakeFd, POLLIN, 0}, {device, POLLIN, 0}};
      // With a device open the wait has no limit, since input or a wake ends it. Without one, only
      // the eventfd is polled and the timeout brings the next attempt to open.
      const int n = ::poll(fds, device >= 0 ? 2 : 1, device >= 0 ? -1 : kReopenMilliseconds);
      if (n < 0 && errno != EINTR) break;
      if (fds[0].revents & POLLIN) {
        std::uint64_t count = 0;
        // Resets the counter; otherwise poll would return at once on each turn.
        [[maybe_unused]] ssize_t r = ::read(wakeFd, &count, sizeof count);
      }
      // Tests for more than POLLIN, so that a hangup or error also reaches read and then the
      // closing below.
      if (device < 0 || fds[1].revents == 0) continue;
      const ssize_t got = ::read(device, buffer.data(), buffer.size());
      if (got > 0) {
        // Held during the deliveries, so the destructor cannot clear instrument in the middle of
        // one. The instrument must not answer from within deliver, because write takes the same
        // mutex.
        std::lock_guard lock(mutex);
        if (away || !instrument || fd != device) continue;
        assembler.feed(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(got)),
                       [&](sim::content::Bytes message) { instrument->deliver(std::move(message)); });
        continue;
      }
      if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      // The device went (ENODEV, or an end): close it and wait for it again.
      {
        std::lock_guard lock(mutex);
        if (fd != device) continue;
      }
      closeDevice();
    }
  }

  // sendMutex is held for the whole message, so two messages never interleave and the descriptor
  // stays open. A full device buffer gives EAGAIN, and each wait for room lasts 5 seconds at most.
  // A message given while away is dropped without being counted; one that finds no open device
  // counts as failed.
  void write(const std::vector<std::uint8_t>& message) {
    std::lock_guard sending(sendMutex);
    int device = -1;
    {
      std::lock_guard lock(mutex);
      if (away) return;
      device = fd;
    }
    bool ok = device >= 0;
    std::size_t done = 0;
    while (ok && done < message.size()) {
      const ssize_t n = ::write(device, message.data() + done, message.size() - done);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
      } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
        pollfd out{device, POLLOUT, 0};
        if (::poll(&out, 1, 5000) <= 0 || (out.revents & (POLLERR | POLLHUP | POLLNVAL))) ok = false;
      } else {
        ok = false;
      }
    }
    if (!ok) {
      std::lock_guard lock(mutex);
      ++failedSends;
    }
  }
};

RawMidiLink::RawMidiLink(sim::MidiInstrument& instrument, std::string name)
    : instrument_(instrument), name_(std::move(name)), state_(std::make_shared<State>()) {}

std::unique_ptr<RawMidiLink> RawMidiLink::open(sim::MidiInstrument& instrument, const std::string& name,
                                               std::string* error) {
  // The first open happens here and not on the thread, so the caller learns of a wrong name or a
  // missing device instead of it being retried in silence.
  const std::optional<std::string> node = deviceNode(name, error);
  if (!node) return nullptr;
  std::unique_ptr<RawMidiLink> link(new RawMidiLink(instrument, name));
  State& state = *link->state_;
  state.name = name;
  state.fd = ::open(node->c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (state.fd < 0) {
    if (error) *error = *node + ": " + std::strerror(errno);
    return nullptr;
  }
  state.wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (state.wakeFd < 0) {
    if (error) *error = std::string("eventfd: ") + std::strerror(errno);
    ::close(state.fd);
    // The link's destructor runs on this return and closes any descriptor still set, so this keeps
    // it from closing the same one twice.
    state.fd = -1;
    return nullptr;
  }
  state.instrument = &instrument;
  std::weak_ptr<State> weak = link->state_;
  // The callback holds the state weakly, so an instrument that keeps it does not keep the state
  // alive.
  instrument.setOutput([weak](const std::vector<std::uint8_t>& message) {
    if (auto s = weak.lock()) s->write(message);
  });
  State* raw = &state;  // joined before the state goes
  state.reader = std::thread([raw] { raw->run(); });
  return link;
}

// The output is taken back first, then the thread is told to stop and woken, since its poll may
// have no time limit. The descriptors are closed after the join because the thread polls both.
RawMidiLink::~RawMidiLink() {
  instrument_.setOutput(nullptr);
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
    state_->instrument = nullptr;
  }
  state_->wake();
  // There is no thread to join when open failed before starting it.
  if (state_->reader.joinable()) state_->reader.join();
  state_->closeDevice();
  ::close(state_->wakeFd);
}

bool RawMidiLink::isOpen() const {
  std::lock_guard lock(state_->mutex);
  // Can still be true shortly after goAway, until the thread has closed the device.
  return state_->fd >= 0;
}

void RawMidiLink::goAway() {
  {
    std::lock_guard lock(state_->mutex);
    state_->away = true;
  }
  state_->wake();  // the reading thread closes the device
}

void RawMidiLink::comeBack() {
  {
    std::lock_guard lock(state_->mutex);
    state_->away = false;
  }
  state_->wake();
}

std::size_t RawMidiLink::brokenMessages() const {
  // The reading thread feeds the assembler under this same lock.
  std::lock_guard lock(state_->mutex);
  return state_->assembler.broken();
}

std::size_t RawMidiLink::failedSends() const {
  std::lock_guard lock(state_->mutex);
  return state_->failedSends;
}

}  // namespace sim::serve
