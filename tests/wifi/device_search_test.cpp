// Discovery logic over a virtual DNS-SD backend, with the 3-second
// time-outs on a manual clock.
#include <gtest/gtest.h>

#include <tolvane.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "platform/net/virtual/dns_sd.h"
#include "platform/runtime/log.h"
#include "platform/runtime/serial_queue.h"
#include "tests/support/manual_clock_fixture.h"
#include "wifi/service_address.h"
#include "wifi/wifi_core.h"

namespace {

using namespace std::chrono_literals;
using plat::net::VirtualDnsSd;

// Runs WiFiCore's address search through the Tolvane C calls against a VirtualDnsSd, so neither a
// daemon nor real waiting is involved. Answers come back through a plain function pointer without
// a context argument, so they collect in file-level globals that a test empties before its next
// check. The fixture starts searches, moves the manual clock and drains the main queue; a test
// then compares the collected answers, the search state and the log lines. Result 0 carries an
// address and port, 1 ends a resolve by name that failed, and 2 ends a browse by its time-out.
struct Answer {
  int result;
  std::string address;
  int port;
  bool operator==(const Answer& o) const { return result == o.result && address == o.address && port == o.port; }
};

std::mutex answersMutex;
std::vector<Answer> answers;

void recordAnswer(int result, const char* address, int port) {
  std::lock_guard lock(answersMutex);
  // A std::string must not be built from a null pointer, so the missing address of results 1 and 2
  // is stored as "(null)", the text the tests expect.
  answers.push_back({result, address ? address : "(null)", port});
}

std::vector<Answer> takeAnswers() {
  std::lock_guard lock(answersMutex);
  // The exchange leaves the list empty, so each call returns only what arrived since the previous
  // one, and a later empty result proves that nothing new came.
  return std::exchange(answers, {});
}

class DeviceSearchTest : public testsupport::ManualClockTest {
 protected:
  void SetUp() override {
    ManualClockTest::SetUp();
    dnsSd_ = std::make_shared<VirtualDnsSd>();
    plat::net::setDnsSdForTesting(dnsSd_);
    // The core is one shared instance for the whole process, so a search or answers left by an
    // earlier test are cleared before the callback is installed.
    core_.resetSearchForTesting();
    takeAnswers();
    TolvaneSetIPAddressSearchCallback(&recordAnswer);
    // The sink captures this fixture, so TearDown has to remove it before the fixture is
    // destroyed.
    plat::log::setSinkForTesting([this](plat::log::Stream, const std::string& line) {
      std::lock_guard lock(linesMutex_);
      lines_.push_back(line);
    });
  }
  void TearDown() override {
    // The search is reset while the callback, the backend and the clock are still in place; the
    // base class goes last.
    core_.resetSearchForTesting();
    TolvaneSetIPAddressSearchCallback(nullptr);
    plat::log::setSinkForTesting(nullptr);
    plat::net::setDnsSdForTesting(nullptr);
    ManualClockTest::TearDown();
  }

  // The search starts on the main queue, and every answer of the backend
  // comes through it; a few rounds let each step post the next.
  void settle() {
    for (int i = 0; i < 6; ++i) drain(plat::mainQueue());
  }
  // A null name starts a browse, while a name such as "Groovebox" resolves that one instance.
  void search(const char* name) {
    TolvaneSearchIPAddress(name);
    settle();
  }
  void advance(std::chrono::milliseconds d) {
    clock_->advance(d);
    settle();
  }

  static VirtualDnsSd::Instance instrument(const std::string& name, const std::vector<std::string>& addresses,
                                           std::uint16_t port = 5004) {
    VirtualDnsSd::Instance instance;
    instance.service = {name, "_vizud._ure", "local"};
    instance.resolution = VirtualDnsSd::resolvedAt(name + ".local", port, addresses);
    return instance;
  }
  // Has neither a resolution nor an error, so a resolve of it stays open until a time-out or a
  // replacement ends it.
  static VirtualDnsSd::Instance silent(const std::string& name) {
    VirtualDnsSd::Instance instance;
    instance.service = {name, "_vizud._ure", "local"};
    instance.silent = true;
    return instance;
  }

  std::vector<std::string> lines() {
    std::lock_guard lock(linesMutex_);
    return lines_;
  }

  WiFiCore& core_ = WiFiCore::sharedInstance();
  std::shared_ptr<VirtualDnsSd> dnsSd_;
  std::mutex linesMutex_;
  std::vector<std::string> lines_;
};

TEST_F(DeviceSearchTest, ABrowseReportsEachInstrumentThatResolvesAndEndsWithoutATimeout) {
  dnsSd_->add(instrument("Groovebox A", {"fe80::1", "192.168.1.20"}, 5004));
  dnsSd_->add(instrument("Groovebox B", {"192.168.1.21"}, 5005));
  search(nullptr);
  EXPECT_EQ(takeAnswers(), (std::vector<Answer>{{0, "192.168.1.20", 5004}, {0, "192.168.1.21", 5005}}));
  const auto state = core_.searchStateForTesting();
  EXPECT_FALSE(state.browsing);  // everything known was found
  EXPECT_EQ(state.resolvingServices, 0);
  EXPECT_FALSE(state.timeoutPending);
  // Five seconds is past the 3-second limit, so a time-out left armed would show up here as a 2.
  advance(5s);
  EXPECT_TRUE(takeAnswers().empty());
}

TEST_F(DeviceSearchTest, ABrowseWithNothingThereReportsExactlyOneTwoAfterThreeSeconds) {
  search("");
  EXPECT_TRUE(core_.searchStateForTesting().browsing);
  advance(2999ms);
  EXPECT_TRUE(takeAnswers().empty());
  advance(1ms);
  EXPECT_EQ(takeAnswers(), (std::vector<Answer>{{2, "(null)", 0}}));
  advance(10s);
  EXPECT_TRUE(takeAnswers().empty());
  EXPECT_FALSE(core_.searchStateForTesting().browsing);
}

TEST_F(DeviceSearchTest, AnInstrumentThatAppearsLaterIsStillFoundWithinTheBrowse) {
  search(nullptr);
  advance(1s);
  dnsSd_->add(instrument("Late", {"10.0.0.7"}));
  settle();
  EXPECT_EQ(takeAnswers(), (std::vector<Answer>{{0, "10.0.0.7", 5004}}));
  // The clock now stands at 4 s, past the browse's limit, yet no 2 follows because the only
  // service found has resolved.
  advance(3s);
  EXPECT_TRUE(takeAnswers().empty());
}

// Result 2 does not mean that nothing was found: "Good" answers 0 at once, and "Mute", still open
// at 3 s, brings the 2 as well.
TEST_F(DeviceSearchTest, ABrowseWhoseServicesDoNotAllResolveEndsWithTwo) {
  dnsSd_->add(instrument("Good", {"10.0.0.1"}));
  dnsSd_->add(silent("Mute"));
  search(nullptr);
  EXPECT_EQ(takeAnswers(), (std::vector<Answer>{{0, "10.0.0.1", 5004}}));
  advance(3s);
  EXPECT_EQ(takeAnswers(), (std::vector<Answer>{{2, "(null)", 0}}));
  const auto state = core_.searchStateForTesting();
  EXPECT_EQ(state.resolvingServices, 1);  // stays listed until the next browse
  EXPECT_EQ(state.servicesStillResolving, 0);
  // The entry stays listed, but the time-out has stopped the resolve in the backend.
  EXPECT_EQ(dnsSd_->runningResolves(), 0u);
}

TEST_F(DeviceSearchTest, AServiceWithOnlyIPv6AddressesReportsNothing) {
  dnsSd_->add(instrument("Six", {"fe80::2", "2001:db8::5"}));
  search(nullptr);
  search("Six");
  // Neither 1 nor 2 arrives: a resolve that yields no IPv4 address still counts as ended, both for
  // the browse and by name.
  advance(5s);
  EXPECT_TRUE(takeAnswers().empty());
}

TEST_F(DeviceSearchTest, AResolveByNameAnswersZeroOrOne) {
  dnsSd_->add(instrument("Groovebox", {"192.168.7.9"}, 6000));
  dnsSd_->add(silent("Sleeper"));
  VirtualDnsSd::Instance broken;
  broken.service = {"Broken", "_vizud._ure", "local"};
  broken.failError = "Invalid service type";
  dnsSd_->add(broken);

  search("Groovebox");
  EXPECT_EQ(takeAnswers(), (std::vector<Answer>{{0, "192.168.7.9", 6000}}));

  search("Broken");  // fails at once
  EXPECT_EQ(takeAnswers(), (std::vector<Answer>{{1, "(null)", 0}}));

  search("Sleeper");  // never answers: the 3 seconds end it
  advance(2999ms);
  EXPECT_TRUE(takeAnswers().empty());
  advance(1ms);
  EXPECT_EQ(takeAnswers(), (std::vector<Answer>{{1, "(null)", 0}}));
  EXPECT_FALSE(core_.searchStateForTesting().resolvingByName);
  advance(10s);
  EXPECT_TRUE(takeAnswers().empty());

  const auto log = lines();
  // One line each for "Broken" and the timed-out "Sleeper"; the successful resolve logs nothing.
  ASSERT_EQ(log.size(), 2u);
  EXPECT_NE(log[0].find("### netService:didNotResolve: Invalid service type"), std::string::npos);
  EXPECT_NE(log[1].find("### netService:didNotResolve: "), std::string::npos);
}

TEST_F(DeviceSearchTest, ANewResolveByNameReplacesTheRunningOne) {
  dnsSd_->add(silent("First"));
  dnsSd_->add(silent("Second"));
  search("First");
  advance(2s);
  search("Second");
  // The clock stands at 4 s: "First" would have ended at 3 s, while "Second" started at 2 s and is
  // due at 5 s.
  advance(2s);  // the first one's 3 seconds are over; it was replaced
  EXPECT_TRUE(takeAnswers().empty());
  advance(1s);
  EXPECT_EQ(takeAnswers(), (std::vector<Answer>{{1, "(null)", 0}}));
}

TEST_F(DeviceSearchTest, ABrowsedServiceResolvingDoesNotEndAResolveByName) {
  dnsSd_->add(silent("Named"));
  search("Named");
  dnsSd_->add(instrument("Browsed", {"10.1.1.1"}));
  search(nullptr);
  EXPECT_EQ(takeAnswers(), (std::vector<Answer>{{0, "10.1.1.1", 5004}}));
  EXPECT_TRUE(core_.searchStateForTesting().resolvingByName);
  // Both searches started at the same clock time, so both time-outs fall due in this step; the
  // expected order, 1 before 2, is the order in which they were started.
  advance(3s);
  // The named resolve still answers; the browse, which found the silent
  // instance too, ends by its time-out.
  EXPECT_EQ(takeAnswers(), (std::vector<Answer>{{1, "(null)", 0}, {2, "(null)", 0}}));
}

TEST_F(DeviceSearchTest, ANewBrowseReplacesTheRunningOne) {
  dnsSd_->add(silent("Mute"));
  search(nullptr);
  advance(2s);
  search(nullptr);
  EXPECT_EQ(core_.searchStateForTesting().resolvingServices, 1);  // emptied, then found again
  advance(2s);
  EXPECT_TRUE(takeAnswers().empty());  // the first browse's time-out was cancelled
  advance(1s);
  EXPECT_EQ(takeAnswers(), (std::vector<Answer>{{2, "(null)", 0}}));
}

TEST_F(DeviceSearchTest, ABrowseThatCannotStartIsLoggedAndEndsByItsTimeout) {
  dnsSd_->setBrowseError("Daemon not running");
  search(nullptr);
  // The failed start is only logged; the caller hears of it through the ordinary time-out.
  EXPECT_TRUE(takeAnswers().empty());
  advance(3s);
  EXPECT_EQ(takeAnswers(), (std::vector<Answer>{{2, "(null)", 0}}));
  const auto log = lines();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_NE(log[0].find("### netServiceBrowser:didNotSearch: Daemon not running"), std::string::npos);
}

// One search finds an instrument and the other names one that was never added, so success and
// failure both run with no callback to take them.
TEST_F(DeviceSearchTest, WithoutACallbackNothingIsCalled) {
  TolvaneSetIPAddressSearchCallback(nullptr);
  dnsSd_->add(instrument("Quiet", {"10.0.0.3"}));
  search(nullptr);
  search("Nobody");
  advance(3s);
  EXPECT_TRUE(takeAnswers().empty());
}

TEST(ServiceAddress, TheFirstIPv4SocketAddressIsTaken) {
  auto resolved = VirtualDnsSd::resolvedAt("h.local", 7000, {"fe80::1", "10.0.0.1", "10.0.0.2"});
  auto endpoint = wifi::firstIPv4Endpoint(resolved.addresses);
  ASSERT_TRUE(endpoint);
  EXPECT_EQ(endpoint->address, "10.0.0.1");
  EXPECT_EQ(endpoint->port, 7000);

  // Entry 1 is 10.0.0.1. Only its length changes, so a check of the address family alone would
  // still pick it instead of 10.0.0.2.
  resolved.addresses[1].length = 8;  // an IPv4 entry of the wrong length is skipped
  EXPECT_EQ(wifi::firstIPv4Endpoint(resolved.addresses)->address, "10.0.0.2");
  EXPECT_FALSE(wifi::firstIPv4Endpoint(VirtualDnsSd::resolvedAt("h", 1, {"::1"}).addresses));
}

}  // namespace
