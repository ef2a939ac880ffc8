/*
 * Turns scans of ALSA clients and ports into a table of references, and keeps those references
 * stable from one scan to the next. update builds the next client map beside the old one, carrying
 * references over or drawing new ones, notes what has gone, then swaps the map in and rebuilds
 * refs_ from it. removeClient and removePort answer exits, first from the noted departures, then
 * from the live map. Lookups by reference go through refs_ to a client and port number and from
 * there to clients_, so the two must change together.
 */
#include "platform/midi/alsa/sequencer_model.h"

#include <alsa/asoundlib.h>

#include <algorithm>

namespace plat::midi::alsa {

bool SequencerModel::isSource(unsigned capability) {
  // Both bits are needed, hence the comparison with need and not with zero: a port with only
  // SND_SEQ_PORT_CAP_READ answers false.
  constexpr unsigned need = SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ;
  return (capability & need) == need && !(capability & SND_SEQ_PORT_CAP_NO_EXPORT);
}

bool SequencerModel::isDestination(unsigned capability) {
  constexpr unsigned need = SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE;
  return (capability & need) == need && !(capability & SND_SEQ_PORT_CAP_NO_EXPORT);
}

// Touches refs_ only. The caller erases the port itself afterwards, since p refers into its
// vector.
void SequencerModel::retire(const Port& p) {
  refs_.erase(p.entity);
  if (p.source) refs_.erase(p.source);
  if (p.destination) refs_.erase(p.destination);
}

// identities_ keeps the device reference, so that deviceFor can give it to a later client of the
// same identity.
void SequencerModel::retire(const Client& c) {
  refs_.erase(c.device);
  for (const Port& p : c.ports) retire(p);
}

void SequencerModel::index(const Client& c) {
  refs_[c.device] = Location{c.client, std::nullopt, object_type::kDevice};
  for (const Port& p : c.ports) {
    refs_[p.entity] = Location{c.client, p.port, object_type::kEntity};
    // Zero stands for a direction the port lacks; indexed, it would make locate(0) answer a port.
    if (p.source) refs_[p.source] = Location{c.client, p.port, object_type::kSource};
    if (p.destination) refs_[p.destination] = Location{c.client, p.port, object_type::kDestination};
  }
}

void SequencerModel::update(const std::vector<ClientScan>& scan,
                            const std::function<std::string(const ClientScan&)>& driverFor,
                            const std::function<std::string(const ClientScan&)>& identityFor) {
  std::map<int, Client> next;
  std::map<int, std::string> nextIdentity;
  // Device references that clients kept under their numbers hold.
  std::vector<ObjectRef> held;
  // Runs over the whole scan before any reference is drawn. Otherwise a new client early in the
  // scan could take the reference of a present client that comes later in it.
  for (const ClientScan& s : scan) {
    if (auto old = clients_.find(s.client); old != clients_.end()) held.push_back(old->second.device);
  }
  // Gives the oldest reference of the identity that is not held, else a new one filed under it.
  // With two equal devices holding 5 and 9, a third gets a new reference; had the client with 5
  // gone, the next to appear would get 5. An empty identity is never filed, so nothing can be
  // given back for it.
  auto deviceFor = [&](const std::string& identity) {
    if (identity.empty()) return newRef();
    std::vector<ObjectRef>& refs = identities_[identity];
    for (ObjectRef ref : refs) {
      if (std::find(held.begin(), held.end(), ref) == held.end()) {
        held.push_back(ref);
        return ref;
      }
    }
    refs.push_back(newRef());
    held.push_back(refs.back());
    return refs.back();
  };
  for (const ClientScan& s : scan) {
    if (std::find(ignored_.begin(), ignored_.end(), s.client) != ignored_.end()) continue;
    Client c;
    auto old = clients_.find(s.client);
    const bool same = old != clients_.end();
    if (same) {
      nextIdentity[s.client] = identityOf_[s.client];
    } else {
      nextIdentity[s.client] = identityFor ? identityFor(s) : s.identity;
    }
    c.device = same ? old->second.device : deviceFor(nextIdentity[s.client]);
    // A user client names itself only after it has appeared (until then it
    // is "Client-<number>"): when its name changes, so does its identity,
    // and a device of that identity that came back takes its reference back.
    if (same && !s.kernel && s.name != old->second.name) {
      const std::string identity = identityFor ? identityFor(s) : s.identity;
      if (!identity.empty() && identity != nextIdentity[s.client]) {
        std::vector<ObjectRef>& refs = identities_[identity];
        // Say a client known as "Client-128" is now "Synth". If an earlier "Synth" left reference
        // 5 and no one holds it, the client moves to 5; otherwise it keeps its own reference,
        // which is filed under the new identity for a later return.
        auto free = std::find_if(refs.begin(), refs.end(), [&](ObjectRef ref) {
          return std::find(held.begin(), held.end(), ref) == held.end();
        });
        if (free != refs.end()) {
          c.device = *free;
          held.push_back(*free);
        } else {
          refs.push_back(c.device);
        }
        nextIdentity[s.client] = identity;
      }
    }
    c.pid = s.pid;
    c.card = s.card;
    // A kernel client's driver is asked once; a user client's follows its
    // name, which it usually sets only after it has appeared (and the
    // sequencer announces no renames).
    if (same && s.kernel) {
      c.driver = old->second.driver;
    } else {
      c.driver = driverFor ? driverFor(s) : s.name;
    }
    c.client = s.client;
    c.name = s.name;
    c.kernel = s.kernel;
    for (const PortScan& ps : s.ports) {
      const bool source = isSource(ps.capability);
      const bool destination = isDestination(ps.capability);
      // A port usable in neither direction is left out; if it was an entity before, the check
      // after this loop notes it as departed.
      if (!source && !destination) continue;
      Port p;
      p.port = ps.port;
      p.name = ps.name;
      const Port* before = nullptr;
      if (same) {
        for (const Port& op : old->second.ports) {
          if (op.port == ps.port) before = &op;
        }
      }
      // A port whose directions changed is a new entity to the layer above.
      if (before && (before->source != 0) == source && (before->destination != 0) == destination) {
        p.entity = before->entity;
        p.source = before->source;
        p.destination = before->destination;
      } else {
        p.entity = newRef();
        p.source = source ? newRef() : 0;
        p.destination = destination ? newRef() : 0;
      }
      c.ports.push_back(std::move(p));
    }
    if (same) {
      for (const Port& op : old->second.ports) {
        const bool kept = std::any_of(c.ports.begin(), c.ports.end(), [&](const Port& p) { return p.port == op.port; });
        if (!kept) departedPorts_.emplace(std::pair{s.client, op.port}, std::pair{c.device, op.entity});
      }
    }
    next[s.client] = std::move(c);
  }
  // Ports and client are noted separately, because their exits are taken by separate calls,
  // removePort and removeClient.
  for (const auto& [number, c] : clients_) {
    if (next.contains(number)) continue;
    for (const Port& p : c.ports) departedPorts_.emplace(std::pair{number, p.port}, std::pair{c.device, p.entity});
    departedClients_.emplace(number, c.device);
  }
  // Starting from empty drops every reference that was not carried over: locate no longer finds
  // it, while the departed maps can still report it.
  refs_.clear();
  clients_ = std::move(next);
  identityOf_ = std::move(nextIdentity);
  for (const auto& [number, c] : clients_) index(c);
}

std::optional<ObjectRef> SequencerModel::removeClient(int client) {
  // The exit read now is that of the oldest client under this number.
  if (auto gone = departedClients_.find(client); gone != departedClients_.end()) {
    ObjectRef device = gone->second;
    departedClients_.erase(gone);
    return device;
  }
  auto it = clients_.find(client);
  if (it == clients_.end()) return std::nullopt;
  ObjectRef device = it->second.device;
  retire(it->second);
  clients_.erase(it);
  identityOf_.erase(client);
  return device;
}

std::optional<std::pair<ObjectRef, ObjectRef>> SequencerModel::removePort(int client, int port) {
  if (auto gone = departedPorts_.find({client, port}); gone != departedPorts_.end()) {
    auto refs = gone->second;
    departedPorts_.erase(gone);
    return refs;
  }
  auto it = clients_.find(client);
  if (it == clients_.end()) return std::nullopt;
  auto& ports = it->second.ports;
  auto p = std::find_if(ports.begin(), ports.end(), [&](const Port& e) { return e.port == port; });
  if (p == ports.end()) return std::nullopt;
  // Copied before the erase, after which p is no longer valid.
  std::pair<ObjectRef, ObjectRef> refs{it->second.device, p->entity};
  retire(*p);
  ports.erase(p);
  return refs;
}

// The pointer, like those from port and portOf, is good only until the next update or removal.
const SequencerModel::Client* SequencerModel::client(int number) const {
  auto it = clients_.find(number);
  return it == clients_.end() ? nullptr : &it->second;
}

const SequencerModel::Client* SequencerModel::deviceClient(ObjectRef device) const {
  auto loc = locate(device);
  if (!loc || loc->type != object_type::kDevice) return nullptr;
  return client(loc->client);
}

const SequencerModel::Port* SequencerModel::port(int clientNumber, int portNumber) const {
  const Client* c = client(clientNumber);
  if (!c) return nullptr;
  for (const Port& p : c->ports) {
    if (p.port == portNumber) return &p;
  }
  return nullptr;
}

std::optional<SequencerModel::Location> SequencerModel::locate(ObjectRef ref) const {
  auto it = refs_.find(ref);
  if (it == refs_.end()) return std::nullopt;
  return it->second;
}

// Entity, source and destination references lead to the same Port; a device reference carries no
// port number and answers null.
const SequencerModel::Port* SequencerModel::portOf(ObjectRef ref) const {
  auto loc = locate(ref);
  if (!loc || !loc->port) return nullptr;
  return port(loc->client, *loc->port);
}

std::vector<ObjectRef> SequencerModel::destinations() const {
  std::vector<ObjectRef> out;
  for (const auto& [number, c] : clients_) {
    for (const Port& p : c.ports) {
      if (p.destination) out.push_back(p.destination);
    }
  }
  return out;
}

}  // namespace plat::midi::alsa
