/*
 * Plays a BLE MIDI peripheral through BlueZ: it exports a GATT service and an advertisement as
 * D-Bus objects and lets bluetoothd read and call them. Incoming writes reach written() from
 * WriteValue or an acquired socket, are stripped to MIDI bytes, assembled and delivered to the
 * instrument. The instrument's output is posted to the bus loop, cut into packets and sent by
 * socket or as a property change. Link state belongs to the loop's thread; the watch and the
 * counters sit behind a mutex. registerApplication() starts the loop that advertise() and
 * disconnect() post to, so it comes first.
 */
#include "sim/ble_gatt/gatt_midi_peripheral.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/sdbus/bus_loop.h"
#include "sim/ble_gatt/ble_midi_packets.h"
#include "sim/content/sysex_assembler.h"

namespace sim::ble {
namespace {

constexpr const char* kBluez = "org.bluez";
constexpr const char* kGattService = "org.bluez.GattService1";
constexpr const char* kGattCharacteristic = "org.bluez.GattCharacteristic1";
constexpr const char* kAdvertisement = "org.bluez.LEAdvertisement1";
// The service and the characteristic lie below the application path, because an object manager
// reports the objects under its own path. The advertisement stands outside that tree and is
// registered by a call of its own.
constexpr const char* kApplicationPath = "/rav/sim/midi";
constexpr const char* kServicePath = "/rav/sim/midi/service0";
constexpr const char* kCharacteristicPath = "/rav/sim/midi/service0/char0";
constexpr const char* kAdvertisementPath = "/rav/sim/advertisement0";
constexpr std::uint16_t kDefaultMtu = 23;  // until a write says otherwise
constexpr std::size_t kAttHeader = 3;
// bluetoothd (5.66) passes on no value longer than this, though an MTU of
// 517 would allow 514 (the same bound as libhollin's BlueZ backend keeps).
constexpr std::size_t kLongestValue = 510;
// bluetoothd may send a notification as a Handle Value Multiple
// Notification (to a central that takes them, such as another bluetoothd):
// the opcode, then the handle and the value's length, two bytes each. It
// cuts a longer value to the MTU less those 5 bytes, silently (measured:
// with an MTU of 513, notifications of 510 bytes arrive as 508).
constexpr std::size_t kNotificationHeader = 5;
constexpr auto kAnswerWait = std::chrono::seconds(20);

// An empty text means success here and in ask() and callBluez(), so a D-Bus error without a name
// still has to yield some text.
std::string errorText(sd_bus_message* reply) {
  const sd_bus_error* e = sd_bus_message_get_error(reply);
  if (!e) return {};
  return std::string(e->name ? e->name : "error") + (e->message ? std::string(": ") + e->message : "");
}

}  // namespace

// What the bus callbacks work on. The vtable handlers and the reader thread hold it as a raw
// pointer, so it must outlive the running loop, the exported slots and that thread.
struct GattMidiPeripheral::State {
  explicit State(GattPeripheralOptions o) : options(std::move(o)), adapterPath("/org/bluez/" + options.adapter) {}
  ~State() {
    // The reader thread uses this object, and destroying a joinable std::thread ends the process,
    // so it is joined before the members go.
    stopPipeReader();
    if (notifyFd >= 0) ::close(notifyFd);
  }

  const GattPeripheralOptions options;
  const std::string adapterPath;
  plat::sdbus::BusLoop loop;

  // The loop's thread only.
  std::vector<std::unique_ptr<plat::sdbus::Slot>> slots;
  // Filled once by exportObjects(); while it is empty, fromBluez() turns every caller away.
  std::string bluezOwner;  // unique name of org.bluez
  // The last packet sent over the bus rather than the socket; the property getter reads it from
  // here.
  Packet value;
  bool notifying = false;
  std::uint16_t mtu = kDefaultMtu;
  sim::content::SysExAssembler assembler;
  sim::MidiInstrument* instrument = nullptr;  // cleared when the peripheral goes
  // bluetoothd's socket ends for acquired writes and notifications: write
  // commands arrive as one packet per message of writeFd (read by the
  // pipe reader thread, handled on the loop), notifications leave as one
  // message each on notifyFd. Without them, WriteValue and PropertiesChanged
  // of Value carry the packets over the bus.
  int notifyFd = -1;
  std::thread pipeReader;
  bool writeAcquired = false;
  std::uint64_t readerGeneration = 0;  // counts the pipe readers started
  int writeFd = -1;      // the pipe reader's
  int readerStop = -1;   // eventfd that ends the pipe reader

  mutable std::mutex mutex;  // the watch and the counters
  WriteWatch watch;
  std::size_t failedSends = 0;
  std::size_t broken = 0;

  // Runs fn on the loop and waits for the text it reports (empty: done).
  bool ask(std::function<void(std::shared_ptr<std::promise<std::string>>)> fn, std::string* error) {
    // Shared between the waiting caller and the pending reply: an answer that comes after the
    // timeout still finds a promise to set. The call must not be made on the loop's thread, which
    // would then wait for a task that only it can run.
    auto answer = std::make_shared<std::promise<std::string>>();
    auto future = answer->get_future();
    loop.post([fn = std::move(fn), answer] { fn(answer); });
    std::string why;
    if (future.wait_for(kAnswerWait) != std::future_status::ready) {
      why = "bluetoothd did not answer within " + std::to_string(kAnswerWait.count()) + " s";
    } else {
      why = future.get();
    }
    if (!why.empty() && error) *error = why;
    return why.empty();
  }

  // Calls member of interface on path of bluetoothd with the arguments
  // append adds; answer gets the error text (empty: done).
  void callBluez(const std::string& path, const char* interface, const char* member,
                 const std::function<int(sd_bus_message*)>& append,
                 std::shared_ptr<std::promise<std::string>> answer) {
    plat::sdbus::Message m;
    int r = sd_bus_message_new_method_call(loop.bus(), &m.message, kBluez, path.c_str(), interface, member);
    // append may be null, for a method without arguments such as Disconnect.
    if (r >= 0 && append) r = append(m.message);
    if (r >= 0) {
      r = loop.callAsync(m.message, [answer, path, member](sd_bus_message* reply) {
        const std::string e = errorText(reply);
        answer->set_value(e.empty() ? e : std::string(member) + " on " + path + ": " + e);
      });
    }
    // The answer is set here only when the call could not be built or sent; otherwise the reply
    // handler sets it. The two cases exclude each other, which matters because setting a promise
    // twice throws.
    if (r < 0) answer->set_value(std::string(member) + " on " + path + ": cannot send (" + std::to_string(r) + ")");
  }

  // The bus stamps a message with its sender's unique name, not with org.bluez, so the comparison
  // needs the owner looked up at export.
  bool fromBluez(sd_bus_message* m) const {
    const char* sender = sd_bus_message_get_sender(m);
    return sender && !bluezOwner.empty() && bluezOwner == sender;
  }

  void notifyMessage(const std::vector<std::uint8_t>& message) {
    // With no central subscribed the whole message is dropped and counts as one failed send,
    // however many packets it would have made.
    if (!notifying) {
      std::lock_guard lock(mutex);
      ++failedSends;
      return;
    }
    // The smaller bound wins: an MTU of 23 gives packets of 18 bytes, 513 gives 508, and 517 would
    // give 512 but is held to 510.
    for (Packet& p : packetsOf(message, std::min<std::size_t>(mtu - kNotificationHeader, kLongestValue))) {
      if (notifyFd >= 0) {
        // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that would
        // end the process. After a failure the rest of the message is dropped, and it counts once.
        if (::send(notifyFd, p.data(), p.size(), MSG_NOSIGNAL) >= 0) continue;
        endAcquiredNotify();  // bluetoothd closed its end: the central went
        std::lock_guard lock(mutex);
        ++failedSends;
        return;
      }
      // Stored before the signal is emitted, because sd-bus fetches the value to send through
      // characteristicProperty().
      value = std::move(p);
      sd_bus_emit_properties_changed(loop.bus(), kCharacteristicPath, kGattCharacteristic, "Value", nullptr);
    }
  }

  void endAcquiredNotify() {
    if (notifyFd < 0) return;
    ::close(notifyFd);
    // Both fields change before the signal goes out, since the getter derives NotifyAcquired from
    // notifyFd and would otherwise report the old state.
    notifyFd = -1;
    notifying = false;
    sd_bus_emit_properties_changed(loop.bus(), kCharacteristicPath, kGattCharacteristic, "NotifyAcquired",
                                   "Notifying", nullptr);
  }

  // Reads acquired write commands from fd until bluetoothd closes it or the
  // reader is stopped; each packet is handled on the loop.
  void startPipeReader(int fd) {
    // There is one reader at most: the previous one is joined and its descriptors closed before
    // the members are overwritten.
    stopPipeReader();
    writeFd = fd;
    readerStop = ::eventfd(0, EFD_CLOEXEC);
    const std::uint64_t generation = ++readerGeneration;
    // The thread gets its descriptors and generation by value, so it does not read members that
    // the loop's thread changes.
    pipeReader = std::thread([this, fd, stop = readerStop, generation] {
      std::vector<std::uint8_t> buffer(4096);
      for (;;) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {stop, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
          if (errno == EINTR) continue;
          break;
        }
        // A requested stop returns without the task below: whoever stopped the reader decides what
        // becomes of the state. Only a closed or failed socket leaves the loop by break and
        // reports that the acquisition ended.
        if (fds[1].revents) return;
        // The socket keeps message bounds, so one recv() is one packet; the buffer is far larger
        // than the 510 bytes bluetoothd passes on. A result of 0 means that the other end was
        // closed.
        const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        loop.post([this, packet = Packet(buffer.begin(), buffer.begin() + n)] { written(packet); });
      }
      loop.post([this, generation] {
        // A reader started since (a new AcquireWrite) owns the state now.
        if (generation != readerGeneration) return;
        writeAcquired = false;
        sd_bus_emit_properties_changed(loop.bus(), kCharacteristicPath, kGattCharacteristic, "WriteAcquired", nullptr);
      });
    });
  }
  void stopPipeReader() {
    if (pipeReader.joinable()) {
      const std::uint64_t one = 1;
      // Makes the eventfd readable, which wakes a poll() that has no timeout. If the thread has
      // already ended by itself, the write does no harm and the join returns at once.
      [[maybe_unused]] ssize_t ignored = ::write(readerStop, &one, sizeof one);
      pipeReader.join();
    }
    // Closed only after the join; a descriptor closed earlier could be reused by the system while
    // the thread still polls it.
    if (writeFd >= 0) ::close(writeFd);
    if (readerStop >= 0) ::close(readerStop);
    writeFd = readerStop = -1;
  }

  // Runs on the loop's thread for both ways in, so packets are assembled one at a time.
  void written(std::span<const std::uint8_t> packet) {
    WriteWatch w;
    {
      std::lock_guard lock(mutex);
      // Copied so that the watch runs without the lock; it may then call setWriteWatch() or the
      // counters, which take the same mutex.
      w = watch;
    }
    if (w) w(packet, mtu);
    // Null before registration and once the destructor has begun: the watch still sees the packet,
    // but nothing reaches the instrument.
    if (!instrument) return;
    assembler.feed(midiBytesOf(packet), [&](std::vector<std::uint8_t> message) {
      instrument->deliver(std::move(message));
    });
    std::lock_guard lock(mutex);
    // The assembler belongs to the loop's thread, so its count is copied to where brokenMessages()
    // can read it under the mutex from another thread.
    broken = assembler.broken();
  }

  bool exportObjects(std::string* error);
};

namespace {

using State = GattMidiPeripheral::State;

State& stateOf(void* userdata) { return *static_cast<State*>(userdata); }

int refuse(sd_bus_message* m) {
  return sd_bus_reply_method_errorf(m, "org.bluez.Error.NotPermitted", "only bluetoothd may call this");
}

// Reads the a{sv} of options; keeps the "mtu".
int readOptions(sd_bus_message* m, std::uint16_t* mtu) {
  int r = sd_bus_message_enter_container(m, 'a', "{sv}");
  if (r < 0) return r;
  // Entering gives a positive value for an entry, 0 at the end of the array and a negative value
  // on failure, which the check after the loop tells apart.
  while ((r = sd_bus_message_enter_container(m, 'e', "sv")) > 0) {
    const char* key = nullptr;
    if ((r = sd_bus_message_read(m, "s", &key)) < 0) return r;
    // An "mtu" that is not an unsigned 16-bit value cannot be entered as one and is skipped like
    // an unknown option. On success two containers are open, the variant and the entry, and each
    // needs its own exit.
    if (mtu && std::string(key) == "mtu" && sd_bus_message_enter_container(m, 'v', "q") > 0) {
      if ((r = sd_bus_message_read(m, "q", mtu)) < 0) return r;
      if ((r = sd_bus_message_exit_container(m)) < 0) return r;
    } else if ((r = sd_bus_message_skip(m, "v")) < 0) {
      return r;
    }
    if ((r = sd_bus_message_exit_container(m)) < 0) return r;
  }
  if (r < 0) return r;
  return sd_bus_message_exit_container(m);
}

int onWriteValue(sd_bus_message* m, void* userdata, sd_bus_error*) {
  State& s = stateOf(userdata);
  if (!s.fromBluez(m)) return refuse(m);
  const void* data = nullptr;
  std::size_t size = 0;
  // Arguments are read in signature order, the bytes before the options. data points into the
  // message, so the packet is handled before this function returns.
  int r = sd_bus_message_read_array(m, 'y', &data, &size);
  if (r < 0) return r;
  // Starts from the current MTU, so a call without that option leaves it as it is.
  std::uint16_t mtu = s.mtu;
  if ((r = readOptions(m, &mtu)) < 0) return r;
  // Only an MTU above 5 is taken. notifyMessage() subtracts 5 from it without a sign, so a smaller
  // one would wrap to a huge length; 6 still leaves 1.
  if (mtu > kAttHeader + 2) s.mtu = mtu;
  s.written({static_cast<const std::uint8_t*>(data), size});
  return sd_bus_reply_method_return(m, "");
}

// A socket pair for bluetoothd: answers our end, or -1; the reply carries
// the other end and the MTU.
int acquire(sd_bus_message* m, State& s, int* ours) {
  std::uint16_t mtu = s.mtu;
  int r = readOptions(m, &mtu);
  if (r < 0) return r;
  if (mtu > kAttHeader + 2) s.mtu = mtu;
  int pair[2];
  // SOCK_SEQPACKET keeps each packet a message of its own; a stream socket would run them
  // together.
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) < 0) {
    return sd_bus_reply_method_errorf(m, "org.bluez.Error.Failed", "socketpair: %d", errno);
  }
  r = sd_bus_reply_method_return(m, "hq", pair[1], s.mtu);  // sd-bus sends a duplicate
  ::close(pair[1]);
  if (r < 0) {
    ::close(pair[0]);
    return r;
  }
  *ours = pair[0];
  return r;
}

int onAcquireWrite(sd_bus_message* m, void* userdata, sd_bus_error*) {
  State& s = stateOf(userdata);
  if (!s.fromBluez(m)) return refuse(m);
  int ours = -1;
  const int r = acquire(m, s, &ours);
  // Tested instead of r, because an error reply that was sent also returns success; ours stays -1
  // unless the other end went out with the reply.
  if (ours >= 0) {
    // The new reader raises the generation, so an end-of-socket task still queued by the old one
    // cannot clear the flag set next.
    s.startPipeReader(ours);
    s.writeAcquired = true;
    sd_bus_emit_properties_changed(sd_bus_message_get_bus(m), kCharacteristicPath, kGattCharacteristic,
                                   "WriteAcquired", nullptr);
  }
  return r;
}

int onAcquireNotify(sd_bus_message* m, void* userdata, sd_bus_error*) {
  State& s = stateOf(userdata);
  if (!s.fromBluez(m)) return refuse(m);
  int ours = -1;
  const int r = acquire(m, s, &ours);
  if (ours >= 0) {
    // A second acquisition replaces the first, whose descriptor would otherwise leak.
    if (s.notifyFd >= 0) ::close(s.notifyFd);
    s.notifyFd = ours;
    // Acquiring counts as subscribing: notifyMessage() sends from now on without a StartNotify
    // call.
    s.notifying = true;
    sd_bus_emit_properties_changed(sd_bus_message_get_bus(m), kCharacteristicPath, kGattCharacteristic,
                                   "NotifyAcquired", "Notifying", nullptr);
  }
  return r;
}

int onReadValue(sd_bus_message* m, void* userdata, sd_bus_error*) {
  State& s = stateOf(userdata);
  if (!s.fromBluez(m)) return refuse(m);
  std::uint16_t mtu = s.mtu;
  int r = readOptions(m, &mtu);
  if (r < 0) return r;
  if (mtu > kAttHeader + 2) s.mtu = mtu;
  return sd_bus_reply_method_return(m, "ay", 0);  // BLE MIDI: a read answers no payload
}

int setNotifying(sd_bus_message* m, State& s, bool on) {
  if (!s.fromBluez(m)) return refuse(m);
  s.notifying = on;
  sd_bus_emit_properties_changed(sd_bus_message_get_bus(m), kCharacteristicPath, kGattCharacteristic, "Notifying",
                                 nullptr);
  return sd_bus_reply_method_return(m, "");
}
int onStartNotify(sd_bus_message* m, void* userdata, sd_bus_error*) { return setNotifying(m, stateOf(userdata), true); }
int onStopNotify(sd_bus_message* m, void* userdata, sd_bus_error*) { return setNotifying(m, stateOf(userdata), false); }

// Serves property reads as well as the change signals emitted above. Names without a branch fall
// through to Value, so a property added to the vtable needs its branch here, or it is answered
// with the wrong type.
int characteristicProperty(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply,
                           void* userdata, sd_bus_error*) {
  State& s = stateOf(userdata);
  const std::string p = property;
  if (p == "UUID") return sd_bus_message_append(reply, "s", GattMidiPeripheral::kCharacteristicUuid);
  if (p == "Service") return sd_bus_message_append(reply, "o", kServicePath);
  // For an array, sd-bus takes the element count before the elements, so 3 has to match the flags
  // listed.
  if (p == "Flags") return sd_bus_message_append(reply, "as", 3, "read", "write-without-response", "notify");
  if (p == "Notifying") return sd_bus_message_append(reply, "b", static_cast<int>(s.notifying));
  if (p == "WriteAcquired") return sd_bus_message_append(reply, "b", static_cast<int>(s.writeAcquired));
  if (p == "NotifyAcquired") return sd_bus_message_append(reply, "b", static_cast<int>(s.notifyFd >= 0));
  return sd_bus_message_append_array(reply, 'y', s.value.data(), s.value.size());  // Value
}

int serviceProperty(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply, void*,
                    sd_bus_error*) {
  if (std::string(property) == "UUID") return sd_bus_message_append(reply, "s", GattMidiPeripheral::kServiceUuid);
  return sd_bus_message_append(reply, "b", 1);  // Primary
}

int advertisementProperty(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply,
                          void* userdata, sd_bus_error*) {
  State& s = stateOf(userdata);
  const std::string p = property;
  if (p == "Type") return sd_bus_message_append(reply, "s", "peripheral");
  if (p == "ServiceUUIDs") return sd_bus_message_append(reply, "as", 1, GattMidiPeripheral::kServiceUuid);
  if (p == "LocalName") return sd_bus_message_append(reply, "s", s.options.name.c_str());
  return sd_bus_message_append(reply, "as", 1, "tx-power");  // Includes
}

// Nothing is torn down here; bluetoothd only gets its answer, and the object stays exported until
// the slots are cleared.
int onRelease(sd_bus_message* m, void* userdata, sd_bus_error*) {
  if (!stateOf(userdata).fromBluez(m)) return refuse(m);
  return sd_bus_reply_method_return(m, "");
}

const sd_bus_vtable kServiceVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("UUID", "s", serviceProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Primary", "b", serviceProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_VTABLE_END};

// The four properties marked EMITS_CHANGE are those the code signals at run time; the CONST ones
// keep their value as long as the object is exported.
const sd_bus_vtable kCharacteristicVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("UUID", "s", characteristicProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Service", "o", characteristicProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Flags", "as", characteristicProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Notifying", "b", characteristicProperty, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
    SD_BUS_PROPERTY("Value", "ay", characteristicProperty, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
    SD_BUS_PROPERTY("WriteAcquired", "b", characteristicProperty, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
    SD_BUS_PROPERTY("NotifyAcquired", "b", characteristicProperty, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
    SD_BUS_METHOD("ReadValue", "a{sv}", "ay", onReadValue, 0),
    SD_BUS_METHOD("AcquireWrite", "a{sv}", "hq", onAcquireWrite, 0),
    SD_BUS_METHOD("AcquireNotify", "a{sv}", "hq", onAcquireNotify, 0),
    SD_BUS_METHOD("WriteValue", "aya{sv}", "", onWriteValue, 0),
    SD_BUS_METHOD("StartNotify", "", "", onStartNotify, 0),
    SD_BUS_METHOD("StopNotify", "", "", onStopNotify, 0),
    SD_BUS_VTABLE_END};

const sd_bus_vtable kAdvertisementVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("Type", "s", advertisementProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("ServiceUUIDs", "as", advertisementProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("LocalName", "s", advertisementProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Includes", "as", advertisementProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_METHOD("Release", "", "", onRelease, 0),
    SD_BUS_VTABLE_END};

}  // namespace

// Runs on the loop's thread before the application is registered, so the objects are there when
// bluetoothd reads them back. error is written without a check and must not be null.
bool State::exportObjects(std::string* error) {
  sd_bus* bus = loop.bus();
  plat::sdbus::Error e;
  plat::sdbus::Message reply;
  int r = sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                             "GetNameOwner", &e.error, &reply.message, "s", kBluez);
  const char* owner = nullptr;
  if (r < 0 || sd_bus_message_read(reply.message, "s", &owner) < 0 || !owner) {
    *error = "org.bluez is not on the system bus" + (e.error.message ? std::string(": ") + e.error.message : "");
    return false;
  }
  bluezOwner = owner;
  // A null interface asks for an object manager instead of a vtable. The slot is kept in slots,
  // because the export lasts only as long as its slot.
  auto add = [&](const char* path, const char* interface, const sd_bus_vtable* vtable) {
    auto slot = std::make_unique<plat::sdbus::Slot>();
    int r2 = interface ? sd_bus_add_object_vtable(bus, &slot->slot, path, interface, vtable, this)
                       : sd_bus_add_object_manager(bus, &slot->slot, path);
    if (r2 < 0) {
      *error = std::string("cannot export ") + path + " (" + std::to_string(r2) + ")";
      return false;
    }
    slots.push_back(std::move(slot));
    return true;
  };
  // Stops at the first failure, so error names the path that could not be exported; slots already
  // added stay until the destructor clears them.
  return add(kApplicationPath, nullptr, nullptr) && add(kServicePath, kGattService, kServiceVtable) &&
         add(kCharacteristicPath, kGattCharacteristic, kCharacteristicVtable) &&
         add(kAdvertisementPath, kAdvertisement, kAdvertisementVtable);
}

GattMidiPeripheral::GattMidiPeripheral(sim::MidiInstrument& instrument, GattPeripheralOptions options)
    : instrument_(instrument), state_(std::make_shared<State>(std::move(options))) {}

GattMidiPeripheral::~GattMidiPeripheral() {
  // Taken off first, so the instrument posts no further messages to a loop that is about to stop.
  instrument_.setOutput(nullptr);
  if (!started_) return;
  State* s = state_.get();
  std::string ignored;
  s->ask(
      [s](std::shared_ptr<std::promise<std::string>> answer) {
        // Cleared on the loop's thread, where written() reads it, so no packet is being delivered
        // at that moment and none is afterwards.
        s->instrument = nullptr;
        s->callBluez(s->adapterPath, "org.bluez.LEAdvertisingManager1", "UnregisterAdvertisement",
                     [](sd_bus_message* m) { return sd_bus_message_append(m, "o", kAdvertisementPath); },
                     std::make_shared<std::promise<std::string>>());
        s->callBluez(s->adapterPath, "org.bluez.GattManager1", "UnregisterApplication",
                     [](sd_bus_message* m) { return sd_bus_message_append(m, "o", kApplicationPath); }, answer);
      },
      &ignored);
  s->loop.stop();
  s->stopPipeReader();  // the loop no longer starts one
  // Only after the loop has stopped, since the slots belong to its thread and its handlers use
  // them.
  s->slots.clear();
}

bool GattMidiPeripheral::registerApplication(std::string* error) {
  std::string why;
  if (started_) return true;
  if (!state_->loop.start(&why)) {
    if (error) *error = why;
    return false;
  }
  // Set as soon as the loop runs, so the destructor stops it even when a later step fails.
  started_ = true;
  State* s = state_.get();
  sim::MidiInstrument* instrument = &instrument_;
  const bool ok = s->ask(
      [s, instrument](std::shared_ptr<std::promise<std::string>> answer) {
        std::string e;
        if (!s->exportObjects(&e)) {
          answer->set_value(e);
          return;
        }
        // Set before bluetoothd learns of the application, so the first write already finds its
        // instrument.
        s->instrument = instrument;
        // Asynchronous: bluetoothd reads the objects back before it answers.
        s->callBluez(s->adapterPath, "org.bluez.GattManager1", "RegisterApplication",
                     [](sd_bus_message* m) { return sd_bus_message_append(m, "oa{sv}", kApplicationPath, 0); },
                     answer);
      },
      error);
  if (!ok) return false;
  // The instrument keeps this callback, so it holds the state weakly: a message sent after the
  // peripheral has gone locks nothing and is dropped. The message is copied into the task, because
  // the reference ends with the call.
  std::weak_ptr<State> weak = state_;
  instrument_.setOutput([weak](const std::vector<std::uint8_t>& message) {
    auto state = weak.lock();
    if (!state) return;
    state->loop.post([s = state.get(), message] { s->notifyMessage(message); });
  });
  return true;
}

bool GattMidiPeripheral::advertise(std::string* error) {
  State* s = state_.get();
  return s->ask(
      [s](std::shared_ptr<std::promise<std::string>> answer) {
        // The trailing 0 is the element count of an empty options dictionary; the advertisement's
        // content is read from the exported object.
        s->callBluez(s->adapterPath, "org.bluez.LEAdvertisingManager1", "RegisterAdvertisement",
                     [](sd_bus_message* m) { return sd_bus_message_append(m, "oa{sv}", kAdvertisementPath, 0); },
                     answer);
      },
      error);
}

bool GattMidiPeripheral::disconnect(const std::string& centralAddress, std::string* error) {
  std::string device = state_->adapterPath + "/dev_" + centralAddress;
  // BlueZ writes the address in a device path with underscores, as a colon is not allowed in a
  // D-Bus object path: 01:23 becomes 01_23.
  for (char& c : device) c = c == ':' ? '_' : c;
  State* s = state_.get();
  return s->ask(
      [s, device](std::shared_ptr<std::promise<std::string>> answer) {
        s->callBluez(device, "org.bluez.Device1", "Disconnect", nullptr, answer);
      },
      error);
}

// Takes effect with the next packet. A packet being handled may still call its copy of the old
// watch after this returns, so what that watch refers to must live on until then.
void GattMidiPeripheral::setWriteWatch(WriteWatch watch) {
  std::lock_guard lock(state_->mutex);
  state_->watch = std::move(watch);
}

std::size_t GattMidiPeripheral::brokenMessages() const {
  std::lock_guard lock(state_->mutex);
  return state_->broken;
}

std::size_t GattMidiPeripheral::failedSends() const {
  std::lock_guard lock(state_->mutex);
  return state_->failedSends;
}

}  // namespace sim::ble
