#include "midi/connected_virtual_or_native_device.h"

#include <algorithm>
#include <string>

#include "midi/midi_log.h"

namespace hollin {

using plat::midi::Packet;

ConnectedVirtualOrNativeDevice::ConnectedVirtualOrNativeDevice(
    std::string name, std::string id, std::string type, std::shared_ptr<plat::SerialQueue> receiptCallbackQueue,
    std::shared_ptr<plat::CallbackLock> semaphore, std::shared_ptr<plat::midi::Backend> backend, ObjectRef client,
    std::optional<std::vector<Port>> ports, ReceiptCallbackList callbacks)
    : ConnectedDevice(std::move(name), std::move(id), std::move(type), std::move(receiptCallbackQueue),
                      std::move(semaphore)),
      backend_(std::move(backend)),
      client_(client),
      ports_(std::move(ports)),
      input_(std::make_shared<Input>(deliveries_)) {
  setReceiveCallbacks(std::move(callbacks));
}

ConnectedVirtualOrNativeDevice::~ConnectedVirtualOrNativeDevice() { close(); }

void ConnectedVirtualOrNativeDevice::createPorts() {
  // The backend holds the handler while it runs it, and with it the input,
  // however long the connection lasts.
  backend_->createInputPort(
      client_, "Tambrel_InPort",
      [input = input_](plat::midi::PacketList list) {
        try {
          input->handle(list);
        } catch (...) {
          // Nothing may escape onto the backend's receive thread.
        }
      },
      inputPort_);
  backend_->createOutputPort(client_, "Tambrel_OutPort", outputPort_);
}

plat::midi::Status ConnectedVirtualOrNativeDevice::connectSource(ObjectRef source) {
  inSource_ = source;
  return backend_->connectSource(inputPort_, source);
}

void ConnectedVirtualOrNativeDevice::Input::handle(plat::midi::PacketList list) {
  if (stopped_.load(std::memory_order_relaxed)) return;
  for (const Packet& packet : list) reassembler_.feed(packet.bytes, packet.timestamp, *this);
}

void ConnectedVirtualOrNativeDevice::Input::message(std::span<std::uint8_t> bytes) {
  // Connections of the MIDI system deliver time stamp 0.
  deliveries_->toReceiveCallbacks(0, bytes.size(), bytes.data());
}

void ConnectedVirtualOrNativeDevice::Input::broken(std::span<const std::uint8_t> discarded,
                                                   std::uint64_t timestamp) {
  writeBrokenSysEx(discarded, timestamp);
}

bool ConnectedVirtualOrNativeDevice::send(std::span<const std::uint8_t> bytes, std::optional<std::uint64_t>) {
  if (!outEndpoint_) {
    writeLine((LineBuffer() << "No MIDI destination for id " << id_).view());
    return false;
  }
  plat::midi::Status status;
  {
    std::lock_guard lock(sendMutex_);
    if (bytes.size() <= plat::midi::kMaxPacketLength) {
      // Time 0 asks for immediate sending.
      const Packet packet{0, bytes};
      status = backend_->send(outputPort_, *outEndpoint_, plat::midi::PacketList(&packet, 1));
    } else {
      // Longer than one packet can carry: one list of full packets.
      std::vector<Packet> packets;
      for (std::size_t offset = 0; offset < bytes.size(); offset += plat::midi::kMaxPacketLength) {
        packets.push_back(Packet{0, bytes.subspan(offset, std::min(plat::midi::kMaxPacketLength, bytes.size() - offset))});
      }
      status = backend_->send(outputPort_, *outEndpoint_, packets);
    }
  }
  if (status != plat::midi::status::kOk) {
    writeLine((LineBuffer() << "Error " << std::int64_t{status} << " while calling MIDISend for id " << id_).view());
    return false;
  }
  return true;
}

void ConnectedVirtualOrNativeDevice::close() {
  if (closed_.exchange(true)) return;
  input_->stop();
  if (inSource_) backend_->disconnectSource(inputPort_, *inSource_);
  backend_->disposePort(inputPort_);
  // A send in progress on another thread ends before the output port goes,
  // so nothing reaches the device once close has returned.
  std::lock_guard lock(sendMutex_);
  backend_->disposePort(outputPort_);
}

std::string ConnectedVirtualOrNativeDevice::description() const {
  return "ConnectedVirtualOrNativeDevice(name: " + name_ + ", id: " + id_ + ", type: " + deviceType_ + ")";
}

}  // namespace hollin
