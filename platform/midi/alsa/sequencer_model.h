// The sequencer's clients and ports as objects of the MIDI platform layer.
//
// A client is a device; each of its ports that other clients may subscribe
// to is an entity, whose index within the device is its port number (so
// that a port that goes does not renumber the others, and a device id
// "<device>:<index>" keeps naming the same port); the port is the entity's
// source when others may read from it and its destination when others may
// write to it. Client and port numbers come back after a client
// exits, references never do: a client or port that appears gets fresh
// references, and the ones of a client or port that went are retired, with
// one exception: a client that appears gets back the device reference that
// an earlier client of the same identity had (a USB device plugged in again
// under a new client number), unless a present client holds it, so that
// the device id "<device>:<index>" means the same device again. Entities,
// sources and destinations are always fresh.
// A client keeps its references while its number is in use: a scan that
// runs before the announce port reports a client's exit and the start of a
// new client under the same number cannot tell them apart, and the exit,
// when it is read, retires the references and a later scan gives the new
// client fresh ones. A client or port that a scan finds gone before its
// exit is read is remembered until that exit, so every exit is reported
// with the references the layer above knew.
//
// Pure bookkeeping, no sequencer calls: the backend feeds it what it reads
// from the sequencer (a whole scan, or one exit from the announce port).
// Not thread-safe; the backend guards it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/midi/midi_platform.h"

namespace plat::midi::alsa {

// One port as a scan reads it.
struct PortScan {
  int port = 0;
  std::string name;
  unsigned capability = 0;  // SND_SEQ_PORT_CAP_* bits
};

// One client as a scan reads it, its ports in port-number order.
struct ClientScan {
  int client = 0;
  std::string name;
  bool kernel = false;
  int card = -1;  // the sound card of a kernel client, -1 when none
  std::vector<PortScan> ports;
  int pid = -1;  // the process of a user client, -1 when unknown
  // What survives a re-plug of the device: for a kernel client of a USB
  // card the card's USB path, of another card its id string; otherwise the
  // client's kind and name. Empty: none (fresh references every time).
  std::string identity;
};

class SequencerModel {
 public:
  struct Port {
    int port = 0;
    std::string name;
    ObjectRef entity = 0;
    ObjectRef source = 0;       // 0 when others cannot read from the port
    ObjectRef destination = 0;  // 0 when others cannot write to it
  };
  struct Client {
    int client = 0;
    std::string name;
    bool kernel = false;
    std::string driver;
    int pid = -1;
    int card = -1;
    ObjectRef device = 0;
    std::vector<Port> ports;  // the entities, by port number

    // Entity indexes run from 0 to the highest port number; an index whose
    // port is no entity answers null.
    std::size_t entityCount() const { return ports.empty() ? 0 : static_cast<std::size_t>(ports.back().port) + 1; }
    const Port* entityAt(std::size_t index) const {
      for (const Port& p : ports) {
        if (static_cast<std::size_t>(p.port) == index) return &p;
      }
      return nullptr;
    }
  };
  // What a reference names.
  struct Location {
    int client = 0;
    std::optional<int> port;  // none for a device
    std::int32_t type = object_type::kOther;
  };

  // Whether other clients can exchange MIDI with a port of these
  // capabilities (it is an entity), and in which directions.
  static bool isSource(unsigned capability);
  static bool isDestination(unsigned capability);

  // Clients that are never devices (the system client, our own).
  void ignoreClient(int client) { ignored_.push_back(client); }

  // Brings the model to a full scan of the system. A client seen before
  // under the same number keeps its references, and so do its ports of the
  // same number and directions; driverFor names the driver of a kernel
  // client new to the model, and of every user client each time;
  // identityFor names the identity of a client new to the model (when
  // absent, the scan's own identity field is taken).
  void update(const std::vector<ClientScan>& scan, const std::function<std::string(const ClientScan&)>& driverFor,
              const std::function<std::string(const ClientScan&)>& identityFor = nullptr);

  // A client or a port announced as gone: answers the references it had
  // (device, or device and entity), and retires them; nothing for one the
  // model never had.
  std::optional<ObjectRef> removeClient(int client);
  std::optional<std::pair<ObjectRef, ObjectRef>> removePort(int client, int port);

  const Client* client(int number) const;
  const Client* deviceClient(ObjectRef device) const;
  const Port* port(int client, int port) const;
  std::optional<Location> locate(ObjectRef ref) const;
  // The entity port of an entity, source or destination reference.
  const Port* portOf(ObjectRef ref) const;

  // Every destination, by client number and then position.
  std::vector<ObjectRef> destinations() const;

  ObjectRef newRef() { return nextRef_++; }

 private:
  void retire(const Client& c);
  void retire(const Port& p);
  void index(const Client& c);

  std::map<int, Client> clients_;
  std::map<ObjectRef, Location> refs_;
  // Found gone by a scan, their exits not read yet (oldest first).
  std::multimap<int, ObjectRef> departedClients_;
  std::multimap<std::pair<int, int>, std::pair<ObjectRef, ObjectRef>> departedPorts_;
  std::vector<int> ignored_;
  ObjectRef nextRef_ = 1;
  // Every device reference given to an identity, oldest first.
  std::map<std::string, std::vector<ObjectRef>> identities_;
  std::map<int, std::string> identityOf_;  // of the present clients, by number
};

}  // namespace plat::midi::alsa
