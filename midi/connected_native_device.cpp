/*
 * Resolves a device id to one entity of the MIDI system and joins a connection to that entity's
 * endpoints. The constructor parses the id and looks the entity up; openPorts then connects
 * sources to the input port and picks the destination that the base class's send uses. An id that
 * doesn't parse leaves entity_ empty, so the connection exists and has ports but no endpoints.
 */
#include "midi/connected_native_device.h"

#include <charconv>
#include <cstdint>
#include <string_view>
#include <vector>

#include "midi/midi_log.h"

namespace hollin {
namespace {

// Empty pieces are dropped, so "12::3" gives "12" and "3", and ":5" gives "5" as its first piece.
// The pieces are views into the caller's text and must not outlive it.
std::vector<std::string_view> splitAtColons(std::string_view id) {
  std::vector<std::string_view> pieces;
  while (!id.empty()) {
    std::size_t colon = id.find(':');
    std::string_view piece = id.substr(0, colon);
    if (!piece.empty()) pieces.push_back(piece);
    // Without this exit, npos + 1 would wrap to 0, nothing would be removed and the loop would
    // never end.
    if (colon == std::string_view::npos) break;
    id.remove_prefix(colon + 1);
  }
  return pieces;
}

// The whole piece as a decimal number, or nothing.
template <class T>
std::optional<T> readDecimal(std::string_view piece) {
  T value{};
  auto [end, error] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
  // from_chars stops at the first character that doesn't fit: "12x" reads 12 but leaves end at the
  // x, so it is refused. A value too large for T sets error.
  if (error != std::errc{} || end != piece.data() + piece.size()) return std::nullopt;
  return value;
}

}  // namespace

std::shared_ptr<ConnectedNativeDevice> ConnectedNativeDevice::create(
    std::string name, std::string id, std::string type, std::shared_ptr<plat::SerialQueue> receiptCallbackQueue,
    std::shared_ptr<plat::CallbackLock> semaphore, std::shared_ptr<plat::midi::Backend> backend, ObjectRef client,
    std::optional<std::vector<Port>> ports, ReceiptCallbackList callbacks,
    ConnectionUpdateCallbackList connectionCallbacks) {
  auto device = std::make_shared<ConnectedNativeDevice>(
      std::move(name), std::move(id), std::move(type), std::move(receiptCallbackQueue), std::move(semaphore),
      std::move(backend), client, std::move(ports), std::move(callbacks), std::move(connectionCallbacks));
  // The input port must exist before openPorts, which passes inputPort_ to the backend when it
  // connects a source.
  device->createPorts();
  device->openPorts();
  return device;
}

ConnectedNativeDevice::ConnectedNativeDevice(std::string name, std::string id, std::string type,
                                             std::shared_ptr<plat::SerialQueue> receiptCallbackQueue,
                                             std::shared_ptr<plat::CallbackLock> semaphore,
                                             std::shared_ptr<plat::midi::Backend> backend, ObjectRef client,
                                             std::optional<std::vector<Port>> ports, ReceiptCallbackList callbacks,
                                             ConnectionUpdateCallbackList connectionCallbacks)
    : ConnectedVirtualOrNativeDevice(std::move(name), std::move(id), std::move(type), std::move(receiptCallbackQueue),
                                     std::move(semaphore), std::move(backend), client, std::move(ports),
                                     std::move(callbacks)) {
  setConnectionUpdateCallbacks(std::move(connectionCallbacks));
  // Reads the member, since the parameter id was moved from above; the pieces point into id_.
  const std::vector<std::string_view> pieces = splitAtColons(id_);
  const auto device = pieces.size() > 0 ? readDecimal<std::uint32_t>(pieces[0]) : std::nullopt;
  const auto index = pieces.size() > 1 ? readDecimal<std::int64_t>(pieces[1]) : std::nullopt;
  if (!device) {
    writeLine("no deviceId");
  } else if (!index) {
    writeLine("no entityId");
  } else {
    // A negative index such as "12:-1" would turn into a huge size_t, so entity 0 is stored
    // without asking the backend.
    entity_ = *index < 0 ? 0 : backend_->deviceEntity(*device, static_cast<std::size_t>(*index));
  }
}

void ConnectedNativeDevice::openPorts() {
  writeLine("open native ports");
  if (!entity_) return;
  // A zero reference becomes an empty optional, which send tests before it uses the endpoint.
  auto endpointOrNothing = [](ObjectRef ref) { return ref ? std::optional<ObjectRef>(ref) : std::nullopt; };
  if (!ports_) {
    writeLine("open default ports");
    if (plat::midi::Status status = connectSource(backend_->entitySource(*entity_, 0))) {
      writeLine((LineBuffer() << "Error " << std::int64_t{status} << " while calling MIDIPortConnectSource").view());
    }
    outEndpoint_ = endpointOrNothing(backend_->entityDestination(*entity_, 0));
    return;
  }
  for (const Port& port : *ports_) {
    // All negative port ids share the one index SIZE_MAX.
    const std::size_t index = port.id < 0 ? SIZE_MAX : static_cast<std::size_t>(port.id);
    if (port.type == kPortTypeIn) {
      plat::midi::Status status = connectSource(backend_->entitySource(*entity_, index));
      writeLine((LineBuffer() << "port open status " << std::int64_t{status}).view());
    } else if (port.type == kPortTypeOut) {
      // With several out ports in the list, the last one decides the endpoint.
      outEndpoint_ = endpointOrNothing(backend_->entityDestination(*entity_, index));
    } else {
      writeLine("unknown port type " + port.type);
    }
  }
}

void ConnectedNativeDevice::close() { ConnectedVirtualOrNativeDevice::close(); }

std::string ConnectedNativeDevice::description() const {
  return "ConnectedNativeDevice(name: " + name_ + ", id: " + id_ + ", type: " + deviceType_ + ")";
}

}  // namespace hollin
