/*
 * Publishes one instance as raw records through an Avahi client whose events run on a poll thread
 * of its own. advertise drops the previous entry group, connects if needed, encodes the names,
 * adds and commits the records, then sleeps until onGroupState reports the outcome or the time
 * runs out. The poll lock covers work on the entry group, while mutex_ guards only state_, which
 * both threads use. A failure after the group is created withdraws it, so no half-published
 * instance stays behind.
 */
#include "sim/tcp/service_advertiser.h"

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/domain.h>
#include <avahi-common/error.h>
#include <avahi-common/thread-watch.h>

#include <chrono>

#include "sim/tcp/dns_wire.h"

namespace sim {
namespace {

constexpr std::uint16_t kClassIn = 1;
constexpr std::uint16_t kTypeA = 1;
constexpr std::uint16_t kTypePtr = 12;
constexpr std::uint16_t kTypeTxt = 16;
constexpr std::uint16_t kTypeAaaa = 28;
constexpr std::uint16_t kTypeSrv = 33;
constexpr std::uint32_t kTtl = 120;
constexpr auto kEstablishTimeout = std::chrono::seconds(10);

// Splits "_vizud._ure" into its labels.
std::vector<std::string> labelsOf(const std::string& dotted) {
  // "_vizud._ure" gives "_vizud" and "_ure"; a trailing dot adds no empty label.
  std::vector<std::string> labels;
  std::string current;
  for (char c : dotted) {
    if (c == '.') {
      labels.push_back(current);
      current.clear();
    } else {
      current += c;
    }
  }
  if (!current.empty()) labels.push_back(current);
  return labels;
}

}  // namespace

ServiceAdvertiser::ServiceAdvertiser() = default;

ServiceAdvertiser::~ServiceAdvertiser() {
  withdraw();
  // The thread stops first, so that no callback runs while the client is freed. The poll goes last
  // because the client was made on it, and withdraw comes before all this because it needs the
  // poll lock.
  if (poll_) avahi_threaded_poll_stop(poll_);
  if (client_) avahi_client_free(client_);
  if (poll_) avahi_threaded_poll_free(poll_);
}

bool ServiceAdvertiser::connect(std::string* error) {
  if (client_) return true;
  poll_ = avahi_threaded_poll_new();
  if (!poll_) {
    if (error) *error = "cannot create the Avahi poll";
    return false;
  }
  int code = 0;
  client_ = avahi_client_new(avahi_threaded_poll_get(poll_), AvahiClientFlags(0), nullptr, nullptr, &code);
  if (!client_) {
    if (error) *error = avahi_strerror(code);
    avahi_threaded_poll_free(poll_);
    poll_ = nullptr;
    return false;
  }
  if (avahi_threaded_poll_start(poll_) < 0) {
    if (error) *error = "cannot start the Avahi poll thread";
    return false;
  }
  return true;
}

void ServiceAdvertiser::onGroupState(AvahiEntryGroup*, int state, void* userdata) {
  auto* self = static_cast<ServiceAdvertiser*>(userdata);
  std::lock_guard lock(self->mutex_);
  switch (state) {
    case AVAHI_ENTRY_GROUP_ESTABLISHED:
      self->state_ = GroupState::Established;
      break;
    case AVAHI_ENTRY_GROUP_COLLISION:
    case AVAHI_ENTRY_GROUP_FAILURE:
      self->state_ = GroupState::Failed;
      break;
    // States that are not an outcome leave state_ alone, and the waiting advertise goes back to
    // sleep.
    default:
      break;
  }
  self->changed_.notify_all();
}

bool ServiceAdvertiser::advertise(const Advertisement& ad, std::string* error) {
  // The old records go first, so they are gone even when the new ones fail.
  withdraw();
  if (!connect(error)) return false;

  auto fail = [&](const std::string& what) {
    if (error) *error = what;
    return false;
  };

  const std::vector<std::string> typeLabels = labelsOf(kInstrumentServiceType);
  // The instance name is one label here even with dots in it, and the wire format needs no
  // escaping. The text form joined below does, which is why Avahi builds it.
  std::vector<std::string> instanceLabels = {ad.instanceName};
  instanceLabels.insert(instanceLabels.end(), typeLabels.begin(), typeLabels.end());
  instanceLabels.push_back(kInstrumentServiceDomain);
  const std::vector<std::string> hostLabels = {ad.hostLabel, kInstrumentServiceDomain};

  char instanceName[AVAHI_DOMAIN_NAME_MAX];
  if (avahi_service_name_join(instanceName, sizeof instanceName, ad.instanceName.c_str(), kInstrumentServiceType,
                              kInstrumentServiceDomain) < 0) {
    return fail("invalid instance name");
  }
  const std::string typeName = std::string(kInstrumentServiceType) + "." + kInstrumentServiceDomain;
  const std::string hostName = ad.hostLabel + "." + kInstrumentServiceDomain;
  const std::vector<std::uint8_t> ptr = encodeDnsName(instanceLabels);
  const std::vector<std::uint8_t> srv = encodeSrvRecord(0, 0, ad.port, hostLabels);
  const std::vector<std::uint8_t> txt = encodeTxtRecord(ad.txt);
  if (ptr.empty() || srv.empty() || txt.empty()) return fail("a name does not fit into DNS");

  // Holds off the poll thread while the group is built, so its events cannot interfere halfway.
  avahi_threaded_poll_lock(poll_);
  {
    std::lock_guard lock(mutex_);
    // Set before the commit: set later, it could overwrite an outcome already reported, and the
    // wait would run out.
    state_ = GroupState::Registering;
  }
  group_ = avahi_entry_group_new(
      client_, [](AvahiEntryGroup* g, AvahiEntryGroupState s, void* u) { onGroupState(g, int(s), u); }, this);
  std::string problem;
  auto add = [&](AvahiPublishFlags flags, const std::string& name, std::uint16_t type, const void* data,
                 std::size_t size) {
    // The first failure skips the later adds and is the one reported.
    if (!problem.empty()) return;
    if (avahi_entry_group_add_record(group_, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, flags, name.c_str(), kClassIn,
                                     type, kTtl, data, size) < 0) {
      problem = name + ": " + avahi_strerror(avahi_client_errno(client_));
    }
  };
  if (!group_) {
    problem = avahi_strerror(avahi_client_errno(client_));
  } else {
    // Not unique, since other instances of the type have their own PTR under this shared name. The
    // records below belong to this instance or host alone.
    add(AvahiPublishFlags(0), typeName, kTypePtr, ptr.data(), ptr.size());
    add(AVAHI_PUBLISH_UNIQUE, instanceName, kTypeSrv, srv.data(), srv.size());
    add(AVAHI_PUBLISH_UNIQUE, instanceName, kTypeTxt, txt.data(), txt.size());
    if (ad.ipv4) add(AVAHI_PUBLISH_UNIQUE, hostName, kTypeA, ad.ipv4->data(), ad.ipv4->size());
    if (ad.ipv6) add(AVAHI_PUBLISH_UNIQUE, hostName, kTypeAaaa, ad.ipv6->data(), ad.ipv6->size());
    if (problem.empty() && avahi_entry_group_commit(group_) < 0) {
      problem = avahi_strerror(avahi_client_errno(client_));
    }
  }
  avahi_threaded_poll_unlock(poll_);
  if (!problem.empty()) {
    // withdraw takes the poll lock itself, so it has to come after the unlock.
    withdraw();
    return fail(problem);
  }

  std::unique_lock lock(mutex_);
  const bool settled = changed_.wait_for(lock, kEstablishTimeout, [this] { return state_ != GroupState::Registering; });
  const bool established = settled && state_ == GroupState::Established;
  // withdraw locks mutex_ too, so holding it further would deadlock.
  lock.unlock();
  if (!established) {
    withdraw();
    return fail(settled ? "the daemon refused the records (name collision?)" : "the records were not established in time");
  }
  return true;
}

void ServiceAdvertiser::withdraw() {
  if (!group_) return;
  // Under the poll lock no group callback is running, and once the group is freed none can come to
  // change the Idle state set below.
  avahi_threaded_poll_lock(poll_);
  avahi_entry_group_free(group_);
  group_ = nullptr;
  avahi_threaded_poll_unlock(poll_);
  std::lock_guard lock(mutex_);
  state_ = GroupState::Idle;
}

}  // namespace sim
