// Advertises the simulated instrument through the local Avahi daemon as a
// DNS-SD service of type "_vizud._ure" in domain "local".
//
// Avahi refuses to publish a service whose type's second label is not _tcp
// or _udp, so the advertisement is made of raw records added to an entry
// group: the PTR from "_vizud._ure.local" to the instance, the instance's
// SRV (port and host) and TXT records, and the host's A and/or AAAA record.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

struct AvahiThreadedPoll;
struct AvahiClient;
struct AvahiEntryGroup;

namespace sim {

inline constexpr const char* kInstrumentServiceType = "_vizud._ure";
inline constexpr const char* kInstrumentServiceDomain = "local";

class ServiceAdvertiser {
 public:
  struct Advertisement {
    std::string instanceName;   // for example "Simulated Instrument"
    std::uint16_t port = 0;
    std::string hostLabel;      // the host is "<hostLabel>.local"
    std::optional<std::array<std::uint8_t, 4>> ipv4 = std::array<std::uint8_t, 4>{127, 0, 0, 1};
    std::optional<std::array<std::uint8_t, 16>> ipv6;
    std::vector<std::string> txt;
  };

  ServiceAdvertiser();
  ~ServiceAdvertiser();  // withdraws
  ServiceAdvertiser(const ServiceAdvertiser&) = delete;
  ServiceAdvertiser& operator=(const ServiceAdvertiser&) = delete;

  // Publishes the records and waits (at most 10 seconds) until the daemon
  // has established them. False, with error set, when the daemon cannot be
  // reached, refuses a record, or reports a name collision.
  bool advertise(const Advertisement& advertisement, std::string* error = nullptr);

  // Removes the records again.
  void withdraw();

 private:
  enum class GroupState { Idle, Registering, Established, Failed };
  static void onGroupState(AvahiEntryGroup* group, int state, void* userdata);
  bool connect(std::string* error);

  AvahiThreadedPoll* poll_ = nullptr;
  AvahiClient* client_ = nullptr;
  AvahiEntryGroup* group_ = nullptr;
  std::mutex mutex_;
  std::condition_variable changed_;
  GroupState state_ = GroupState::Idle;
};

}  // namespace sim
