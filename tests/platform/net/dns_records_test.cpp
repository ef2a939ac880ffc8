// DNS record data from the daemon, and the steps of resolving through it.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <string>
#include <vector>

#include "platform/net/linux/dns_records.h"
#include "platform/net/linux/service_resolution.h"
#include "sim/tcp/dns_wire.h"
#include "wifi/service_address.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using plat::net::ServiceResolution;

TEST(DnsRecords, ASrvRecordRoundTripsThroughTheSimulatorsEncoder) {
  // The arguments are priority, weight, port and target labels. Encoding with the simulator's own
  // function also checks that both sides agree on the wire format.
  const Bytes wire = sim::encodeSrvRecord(1, 2, 50123, {"My Instrument.local", "local"});
  const auto srv = plat::net::parseSrvRecord(wire.data(), wire.size());
  ASSERT_TRUE(srv);
  EXPECT_EQ(srv->priority, 1);
  EXPECT_EQ(srv->weight, 2);
  EXPECT_EQ(srv->port, 50123);
  EXPECT_EQ(srv->target, (plat::net::DnsName{"My Instrument.local", "local"}));  // a dot inside a label stays
}

TEST(DnsRecords, MalformedSrvRecordsAreRefused) {
  // The first six bytes are priority, weight and port, two bytes each in network order; 0x13 0x88
  // is port 5000. What varies is the target name after them, which must end in a zero byte exactly
  // at the end of the data.
  const std::vector<std::pair<const char*, Bytes>> cases = {
      {"empty", {}},
      {"no target", {0, 0, 0, 0, 0x13, 0x88}},
      {"label runs past the end", {0, 0, 0, 0, 0x13, 0x88, 5, 'h', 'o'}},
      {"no terminating root label", {0, 0, 0, 0, 0x13, 0x88, 1, 'h'}},
      {"compression pointer", {0, 0, 0, 0, 0x13, 0x88, 0xC0, 0x0C}},
      {"bytes after the target", {0, 0, 0, 0, 0x13, 0x88, 1, 'h', 0, 9}},
  };
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(plat::net::parseSrvRecord(bytes.data(), bytes.size()));
  }
  // A DNS label holds at most 63 bytes, so a length of 64 is refused although the data is
  // complete.
  Bytes longLabel = {0, 0, 0, 0, 0, 1, 64};
  longLabel.insert(longLabel.end(), 64, 'a');
  longLabel.push_back(0);
  EXPECT_FALSE(plat::net::parseSrvRecord(longLabel.data(), longLabel.size()));

  // The labels here are legal at 63 bytes. It is the sum, 5 * 64 + 1 = 321, that exceeds the 255
  // bytes DNS allows a name.
  Bytes longName = {0, 0, 0, 0, 0, 1};
  for (int i = 0; i < 5; ++i) {
    longName.push_back(63);
    longName.insert(longName.end(), 63, 'b');
  }
  longName.push_back(0);  // 321 bytes of name
  EXPECT_FALSE(plat::net::parseSrvRecord(longName.data(), longName.size()));
}

TEST(DnsRecords, AddressRecordsHaveExactlyTheirLength) {
  const Bytes four = {127, 0, 0, 1};
  const Bytes sixteen(16, 1);
  EXPECT_TRUE(plat::net::parseARecord(four.data(), 4));
  EXPECT_FALSE(plat::net::parseARecord(four.data(), 3));
  // Longer data is refused as well as shorter: the length has to match, not just suffice.
  EXPECT_FALSE(plat::net::parseARecord(sixteen.data(), 16));
  EXPECT_TRUE(plat::net::parseAaaaRecord(sixteen.data(), 16));
  EXPECT_FALSE(plat::net::parseAaaaRecord(four.data(), 4));
}

// Builds a record with a fixed two-label host, so the tests vary the port alone.
plat::net::SrvRecord srvFor(std::uint16_t port) {
  plat::net::SrvRecord srv;
  srv.port = port;
  srv.target = {"box", "local"};
  return srv;
}

TEST(ServiceResolution, AnIPv4AddressCompletesIt) {
  ServiceResolution steps;
  EXPECT_EQ(steps.ipv4Address({10, 0, 0, 1}), ServiceResolution::Step::Wait);  // before the SRV: ignored
  EXPECT_EQ(steps.serviceRecord(srvFor(5004)), ServiceResolution::Step::LookUpAddresses);
  // A second service record is ignored; the port checked below is still 5004.
  EXPECT_EQ(steps.serviceRecord(srvFor(9999)), ServiceResolution::Step::Wait);
  EXPECT_EQ(steps.host(), (plat::net::DnsName{"box", "local"}));
  // An IPv6 address is kept but does not complete the resolution while an IPv4 one may still come.
  EXPECT_EQ(steps.ipv6Address({}), ServiceResolution::Step::Wait);
  EXPECT_EQ(steps.ipv4Address({192, 168, 0, 9}), ServiceResolution::Step::Report);
  EXPECT_EQ(steps.ipv4Address({192, 168, 0, 10}), ServiceResolution::Step::Wait);  // reported once

  EXPECT_EQ(steps.result().hostName, "box.local");
  EXPECT_EQ(steps.result().port, 5004);
  // The IPv6 address and 192.168.0.9. The address before the service record and the one after the
  // report were not kept.
  ASSERT_EQ(steps.result().addresses.size(), 2u);
  const auto endpoint = wifi::firstIPv4Endpoint(steps.result().addresses);
  ASSERT_TRUE(endpoint);
  EXPECT_EQ(endpoint->address, "192.168.0.9");
  EXPECT_EQ(endpoint->port, 5004);
}

TEST(ServiceResolution, IPv6AloneCompletesItOnceTheIPv4LookupHasNothing) {
  ServiceResolution steps;
  steps.serviceRecord(srvFor(1));
  // The end of the IPv4 lookup is remembered, so the IPv6 address that follows is reported at
  // once.
  EXPECT_EQ(steps.ipv4AllForNow(), ServiceResolution::Step::Wait);  // nothing at all yet
  std::array<std::uint8_t, 16> loopback{};
  loopback[15] = 1;
  EXPECT_EQ(steps.ipv6Address(loopback), ServiceResolution::Step::Report);
  EXPECT_FALSE(wifi::firstIPv4Endpoint(steps.result().addresses));

  // The same two events in the opposite order: now the end of the IPv4 lookup triggers the report.
  ServiceResolution other;
  other.serviceRecord(srvFor(1));
  EXPECT_EQ(other.ipv6Address(loopback), ServiceResolution::Step::Wait);
  EXPECT_EQ(other.ipv4AllForNow(), ServiceResolution::Step::Report);
}

TEST(DnsWire, NamesAndTextRecords) {
  EXPECT_EQ(sim::encodeDnsName({"a", "bc"}), (Bytes{1, 'a', 2, 'b', 'c', 0}));
  // A label over 63 bytes cannot be encoded, and the answer is an empty buffer.
  EXPECT_TRUE(sim::encodeDnsName({std::string(64, 'x')}).empty());
  // With no entries the data is still one byte, a single zero-length string.
  EXPECT_EQ(sim::encodeTxtRecord({}), (Bytes{0}));
  EXPECT_EQ(sim::encodeTxtRecord({"k=v"}), (Bytes{3, 'k', '=', 'v'}));
}

}  // namespace
