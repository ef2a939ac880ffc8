// Where --wifi points, the same for every command: a dotted IPv4 address, a
// host name (resolved by the system's resolver) or the DNS-SD name of an
// instrument that discovery found (resolved through libtolvane), each with
// an optional ":PORT"; without one the port is the instrument's (the one
// its DNS-SD service gives, else the instrument's default 5000). Discovery
// itself: every instrument libtolvane's DNS-SD browse finds.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace host {

constexpr int kInstrumentPort = 5000;

struct WiFiPlace {
  std::string address;  // dotted IPv4
  int port = 0;
};

// A well-formed value (nothing is resolved): empty when it is, else the
// reason.
std::string wifiSyntaxProblem(const std::string& text);

// Resolves text as the comment above says; nothing, with the cause naming
// text, when it cannot.
std::optional<WiFiPlace> resolveWiFi(const std::string& text, std::string* error);

// Browses for instruments for about the given time (at least one 3-second
// browse); each place once, in the order found.
std::vector<WiFiPlace> discoverInstruments(std::chrono::seconds duration);

}  // namespace host
