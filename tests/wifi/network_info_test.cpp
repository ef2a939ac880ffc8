// Network information: access-point flags to security, security to the
// answer codes, and WiFiCore's SSID and security answers over a virtual
// backend.
#include <gtest/gtest.h>

#include <tolvane.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/net/linux/ap_security.h"
#include "platform/net/virtual/network_info.h"
#include "wifi/network_answers.h"
#include "wifi/wifi_core.h"

namespace {

using plat::net::WifiSecurity;
using plat::net::WifiState;

constexpr std::uint32_t kPrivacy = plat::net::kApFlagPrivacy;
constexpr std::uint32_t kPsk = plat::net::kApSecKeyMgmtPsk;
constexpr std::uint32_t kEap = plat::net::kApSecKeyMgmt8021X;
constexpr std::uint32_t kSae = plat::net::kApSecKeyMgmtSae;
constexpr std::uint32_t kOwe = plat::net::kApSecKeyMgmtOwe;
constexpr std::uint32_t kOweTm = plat::net::kApSecKeyMgmtOweTransition;
constexpr std::uint32_t kSuiteB = plat::net::kApSecKeyMgmtEapSuiteB192;
constexpr std::uint32_t kCcmp = 0x08 | 0x80;
constexpr std::uint32_t kTkip = 0x04 | 0x40;

// One access point as its three flag words, with the expected result of both stages: the security
// derived from the flags, then the code answered for it.
struct SecurityCase {
  const char* name;
  std::uint32_t flags, wpa, rsn;
  WifiSecurity security;
  int answer;
};

// Which word holds the key management matters: PSK in wpa alone is WPA, in rsn alone WPA2, in both
// mixed, and all three answer 4. Privacy with both words zero is WEP (10), but privacy with only
// cipher bits is Unknown (8). OWE transition has no privacy bit and is still not Open, because its
// rsn word is set.
const std::vector<SecurityCase> kSecurityCases = {
    {"open", 0, 0, 0, WifiSecurity::Open, 0},
    {"WEP", kPrivacy, 0, 0, WifiSecurity::WEP, 10},
    {"WPA personal", kPrivacy, kPsk | kTkip, 0, WifiSecurity::WPAPersonal, 4},
    {"WPA2 personal", kPrivacy, 0, kPsk | kCcmp, WifiSecurity::WPA2Personal, 4},
    {"WPA/WPA2 mixed", kPrivacy, kPsk | kTkip, kPsk | kCcmp, WifiSecurity::WPAPersonalMixed, 4},
    {"WPA3 personal (SAE)", kPrivacy, 0, kSae | kCcmp, WifiSecurity::WPA3Personal, 7},
    {"WPA3 transition", kPrivacy, 0, kSae | kPsk | kCcmp, WifiSecurity::WPA3Transition, 7},
    {"WPA2 enterprise", kPrivacy, 0, kEap | kCcmp, WifiSecurity::Enterprise, 10},
    {"WPA enterprise", kPrivacy, kEap | kTkip, 0, WifiSecurity::Enterprise, 10},
    {"WPA3 enterprise suite-B", kPrivacy, 0, kSuiteB, WifiSecurity::Enterprise, 10},
    {"OWE", kPrivacy, 0, kOwe | kCcmp, WifiSecurity::OWE, 10},
    {"OWE transition", 0, 0, kOweTm, WifiSecurity::OWETransition, 10},
    {"ciphers without key management", kPrivacy, 0, kCcmp, WifiSecurity::Unknown, 8},
};

TEST(AccessPointSecurity, FlagsMapToTheSecurityAnswer) {
  for (const SecurityCase& c : kSecurityCases) {
    SCOPED_TRACE(c.name);
    const WifiSecurity security = plat::net::securityFromAccessPointFlags(c.flags, c.wpa, c.rsn);
    EXPECT_EQ(security, c.security);
    // Interface, power and name are filled in so that the answer depends on the security alone; a
    // default state would give 8 on every row.
    WifiState state;
    state.hasInterface = true;
    state.poweredOn = true;
    state.ssid = "net";
    state.security = security;
    EXPECT_EQ(wifi::securityTypeAnswer(state), c.answer);
  }
  EXPECT_EQ(wifi::securityTypeAnswer(WifiState{}), 8);  // no interface
}

// An SSID is a string of bytes with no declared encoding, so the conversion has to choose. Input
// that is valid UTF-8 passes through; otherwise each byte is taken as one Latin-1 character, as
// 0xE9 becomes C3 A9.
TEST(SsidText, ValidUtf8StaysAndOtherBytesAreReadAsLatin1) {
  EXPECT_EQ(wifi::ssidAsUtf8("Studio"), "Studio");
  EXPECT_EQ(wifi::ssidAsUtf8("Caf\xC3\xA9 \xE2\x99\xAB"), "Caf\xC3\xA9 \xE2\x99\xAB");
  EXPECT_EQ(wifi::ssidAsUtf8("Caf\xE9"), "Caf\xC3\xA9");          // Latin-1 é
  // Both bytes are converted separately: C0 gives C3 80 and AF gives C2 AF.
  EXPECT_EQ(wifi::ssidAsUtf8("\xC0\xAF"), "\xC3\x80\xC2\xAF");    // overlong form is not UTF-8
  // The explicit length 5 gets the zero byte into the string; the result ends in front of it.
  EXPECT_EQ(wifi::ssidAsUtf8(std::string("ab\0cd", 5)), "ab");
}

// WiFiCore over a virtual backend.
class WiFiCoreNetworkTest : public ::testing::Test {
 protected:
  // The call list is static and outlives each fixture, so it is emptied here along with installing
  // a fresh backend.
  void SetUp() override {
    info_ = std::make_shared<plat::net::VirtualNetworkInfo>();
    plat::net::setNetworkInfoForTesting(info_);
    calls().clear();
  }
  // Callback and backend are held outside the fixture, so both are taken out again; otherwise a
  // later test could still reach this one's.
  void TearDown() override {
    WiFiCore::sharedInstance().setSSIDCallback(nullptr);
    plat::net::setNetworkInfoForTesting(nullptr);
  }

  // The callback is a plain function pointer without a user-data argument, so what it records must
  // be reachable without a fixture object.
  static std::vector<std::pair<int, std::string>>& calls() {
    static std::vector<std::pair<int, std::string>> c;
    return c;
  }
  // A null name is stored as "(null)", since building a std::string from a null pointer is
  // undefined.
  static void record(int result, const char* ssid) { calls().emplace_back(result, ssid ? ssid : "(null)"); }

  void connectedTo(const std::string& ssid, WifiSecurity security) {
    WifiState state;
    state.hasInterface = true;
    state.poweredOn = true;
    state.ssid = ssid;
    state.security = security;
    info_->setWifiState(state);
  }

  std::shared_ptr<plat::net::VirtualNetworkInfo> info_;
};

TEST_F(WiFiCoreNetworkTest, RequestSSIDDeliversTheNameOnTheCallingThread) {
  TolvaneSetSSIDCallback(&record);
  connectedTo("Studio \xE2\x99\xAB", WifiSecurity::WPA2Personal);
  EXPECT_EQ(TolvaneRequestSSID(), 0);
  // The list is read right after the request, with no wait or lock, which relies on the callback
  // having run before TolvaneRequestSSID returned.
  ASSERT_EQ(calls().size(), 1u);
  EXPECT_EQ(calls()[0], std::make_pair(0, std::string("Studio \xE2\x99\xAB")));
  EXPECT_EQ(TolvaneGetSecurityType(), 4);
  EXPECT_TRUE(WiFiCore::sharedInstance().isWifiPoweredOn());
}

// Walks through the refusals: 5 when there is an interface but no connection, 6 when there is no
// interface or no callback. The result code alone carries the refusal, so the list must still be
// empty at the end.
TEST_F(WiFiCoreNetworkTest, RequestSSIDAnswersWithoutCallingBack) {
  TolvaneSetSSIDCallback(&record);
  WifiState off;
  off.hasInterface = true;  // radio off: not connected
  info_->setWifiState(off);
  EXPECT_EQ(TolvaneRequestSSID(), 5);
  EXPECT_FALSE(WiFiCore::sharedInstance().isWifiPoweredOn());
  EXPECT_EQ(TolvaneGetSecurityType(), 8);

  info_->setWifiState(WifiState{});  // no interface
  EXPECT_EQ(TolvaneRequestSSID(), 6);
  EXPECT_EQ(TolvaneGetSecurityType(), 8);

  // The network is connected and open here, so the 6 below can only come from the missing
  // callback; the security answer 0 confirms that the backend is readable.
  connectedTo("Studio", WifiSecurity::Open);
  TolvaneSetSSIDCallback(nullptr);
  EXPECT_EQ(TolvaneRequestSSID(), 6);  // no callback
  EXPECT_EQ(TolvaneGetSecurityType(), 0);
  EXPECT_TRUE(calls().empty());
}

TEST_F(WiFiCoreNetworkTest, TheRemainingEntryPointsDoNothing) {
  // The lambda captures nothing and so converts to a function pointer; if it ever ran, FAIL would
  // mark the test as failed.
  TolvaneSetSecurityTypeCallback([](int) { FAIL() << "never called"; });
  TolvaneOpenLocationSetting(42);
  TolvaneOpenWiFiSetting();
  EXPECT_FALSE(TolvaneDummyStart("127.0.0.1", 1));
  EXPECT_FALSE(TolvaneDummyStart(nullptr, 0));
  TolvaneSetSecurityTypeCallback(nullptr);
}

}  // namespace
