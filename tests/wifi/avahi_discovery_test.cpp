// Discovery against the running avahi-daemon, with the simulator
// advertising itself; the 3-second time-outs run on a manual clock.
#include <gtest/gtest.h>

#include <tolvane.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <optional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/net/dns_sd.h"
#include "platform/net/linux/dns_sd.h"
#include "platform/runtime/serial_queue.h"
#include "sim/tcp/service_advertiser.h"
#include "sim/tcp/tcp_server.h"
#include "tests/support/manual_clock_fixture.h"
#include "tests/support/test_services.h"
#include "wifi/wifi_core.h"

namespace {

using namespace std::chrono_literals;

struct Answer {
  int result;
  std::string address;
  int port;
  bool operator==(const Answer& o) const { return result == o.result && address == o.address && port == o.port; }
};

std::mutex answersMutex;
std::condition_variable answersChanged;
std::vector<Answer> answers;

void recordAnswer(int result, const char* address, int port) {
  {
    std::lock_guard lock(answersMutex);
    answers.push_back({result, address ? address : "(null)", port});
  }
  answersChanged.notify_all();
}

// Waits (real time) for the daemon's answers to reach the callback.
std::vector<Answer> waitForAnswers(std::size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock lock(answersMutex);
  answersChanged.wait_for(lock, timeout, [&] { return answers.size() >= n; });
  return answers;
}

std::vector<Answer> takeAnswers() {
  std::lock_guard lock(answersMutex);
  return std::exchange(answers, {});
}

class NoRole final : public sim::Role {
 public:
  void received(sim::Connection&, const std::uint8_t*, std::size_t) override {}
};

class AvahiDiscoveryTest : public testsupport::ManualClockTest {
 protected:
  void SetUp() override {
    SKIP_WITHOUT_TEST_SERVICES();
    ManualClockTest::SetUp();
    plat::net::setDnsSdForTesting(nullptr);  // the Avahi backend
    core_.resetSearchForTesting();
    takeAnswers();
    TolvaneSetIPAddressSearchCallback(&recordAnswer);
  }
  void TearDown() override {
    if (!std::getenv("DBUS_SYSTEM_BUS_ADDRESS")) return;
    core_.resetSearchForTesting();
    TolvaneSetIPAddressSearchCallback(nullptr);
    ManualClockTest::TearDown();
  }

  std::string unique(const std::string& base) { return base + " " + std::to_string(::getpid()); }

  // Starts a simulator server and advertises it.
  void advertise(const std::string& instance, const std::string& hostLabel,
                 std::optional<std::array<std::uint8_t, 4>> ipv4,
                 std::optional<std::array<std::uint8_t, 16>> ipv6 = std::nullopt) {
    server_ = std::make_unique<sim::TcpServer>(std::make_shared<NoRole>());
    std::string error;
    ASSERT_TRUE(server_->start(&error)) << error;
    sim::ServiceAdvertiser::Advertisement ad;
    ad.instanceName = instance;
    ad.port = server_->port();
    ad.hostLabel = hostLabel + "-" + std::to_string(::getpid());
    ad.ipv4 = ipv4;
    ad.ipv6 = ipv6;
    ad.txt = {"txtvers=1"};
    ASSERT_TRUE(advertiser_.advertise(ad, &error)) << error;
  }

  void advance(std::chrono::milliseconds d) {
    clock_->advance(d);
    for (int i = 0; i < 4; ++i) drain(plat::mainQueue());
  }

  WiFiCore& core_ = WiFiCore::sharedInstance();
  std::unique_ptr<sim::TcpServer> server_;
  sim::ServiceAdvertiser advertiser_;
};

// First: nothing of this binary is advertised yet.
TEST_F(AvahiDiscoveryTest, ABrowseWithNothingThereReportsExactlyOneTwoAfterThreeSeconds) {
  TolvaneSearchIPAddress(nullptr);
  drain(plat::mainQueue());
  EXPECT_TRUE(waitForAnswers(1, 1500ms).empty());  // the daemon has had its chance
  advance(2999ms);
  EXPECT_TRUE(takeAnswers().empty());
  advance(1ms);
  EXPECT_EQ(takeAnswers(), (std::vector<Answer>{{2, "(null)", 0}}));
  advance(10s);
  EXPECT_TRUE(takeAnswers().empty());
}

TEST_F(AvahiDiscoveryTest, ABrowseFindsTheSimulatorAtLoopbackAndItsPort) {
  advertise(unique("Simulated Instrument"), "sim", std::array<std::uint8_t, 4>{127, 0, 0, 1});
  TolvaneSearchIPAddress("");
  const auto found = waitForAnswers(1, 10s);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0], (Answer{0, "127.0.0.1", server_->port()}));
  takeAnswers();
  advance(3s);  // every found service resolved: no time-out
  EXPECT_TRUE(takeAnswers().empty());
}

TEST_F(AvahiDiscoveryTest, AResolveByNameAnswersZeroAndAnUnknownNameOne) {
  const std::string name = unique("Named Instrument");
  advertise(name, "named", std::array<std::uint8_t, 4>{127, 0, 0, 1});
  TolvaneSearchIPAddress(name.c_str());
  const auto resolved = waitForAnswers(1, 10s);
  ASSERT_EQ(resolved.size(), 1u);
  EXPECT_EQ(resolved[0], (Answer{0, "127.0.0.1", server_->port()}));
  takeAnswers();

  TolvaneSearchIPAddress(unique("Nobody Here").c_str());
  drain(plat::mainQueue());
  advance(2999ms);
  EXPECT_TRUE(takeAnswers().empty());
  advance(1ms);
  EXPECT_EQ(takeAnswers(), (std::vector<Answer>{{1, "(null)", 0}}));
}

// The Avahi backend, with a note of every resolve's outcome per instance,
// so a test can tell when a resolve that reports nothing has ended.
class ObservedAvahi final : public plat::net::DnsSd {
 public:
  std::unique_ptr<plat::net::DnsSdOperation> browse(const std::string& type, const std::string& domain,
                                                    plat::net::BrowseHandlers handlers) override {
    return avahi_.browse(type, domain, std::move(handlers));
  }
  std::unique_ptr<plat::net::DnsSdOperation> resolve(const plat::net::ServiceInstance& service,
                                                     plat::net::ResolveHandlers handlers) override {
    auto resolved = std::move(handlers.resolved);
    handlers.resolved = [this, name = service.name, resolved](const plat::net::ResolvedService& result) {
      if (resolved) resolved(result);  // first: it hands the answer to the main queue
      {
        std::lock_guard lock(mutex_);
        ++resolvedCount_[name];
        lastAddresses_[name] = result.addresses.size();
      }
      changed_.notify_all();
    };
    return avahi_.resolve(service, std::move(handlers));
  }

  // Waits (real time) until name has resolved count times; answers how
  // many addresses the last resolution had.
  std::optional<std::size_t> waitForResolved(const std::string& name, int count) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, 10s, [&] { return resolvedCount_[name] >= count; })) return std::nullopt;
    return lastAddresses_[name];
  }

 private:
  plat::net::AvahiDnsSd avahi_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, int> resolvedCount_;
  std::map<std::string, std::size_t> lastAddresses_;
};

TEST_F(AvahiDiscoveryTest, AServiceWithOnlyAnIPv6AddressReportsNothing) {
  auto observed = std::make_shared<ObservedAvahi>();
  plat::net::setDnsSdForTesting(observed);
  const std::string name = unique("IPv6 Instrument");
  std::array<std::uint8_t, 16> loopback6{};
  loopback6[15] = 1;
  advertise(name, "six", std::nullopt, loopback6);
  const int port = server_->port();

  TolvaneSearchIPAddress(name.c_str());
  EXPECT_EQ(observed->waitForResolved(name, 1), std::optional<std::size_t>(1));  // resolved, IPv6 only
  for (int i = 0; i < 4; ++i) drain(plat::mainQueue());
  EXPECT_FALSE(core_.searchStateForTesting().resolvingByName);

  TolvaneSearchIPAddress(nullptr);  // the browse finds it and resolves it again
  EXPECT_EQ(observed->waitForResolved(name, 2), std::optional<std::size_t>(1));
  advance(5s);
  for (const Answer& answer : takeAnswers()) {
    // Instruments left in the daemon's cache by earlier tests may answer;
    // this one never does.
    EXPECT_NE(answer.port, port);
    EXPECT_NE(answer.result, 1);
  }
  plat::net::setDnsSdForTesting(nullptr);
}

}  // namespace
