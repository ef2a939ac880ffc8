// Network information against python3-dbusmock's NetworkManager template.
#include <gtest/gtest.h>

#include <tolvane.h>

#include <string>
#include <vector>

#include "platform/net/linux/ap_security.h"
#include "platform/net/network_info.h"
#include "tests/wifi/nm_mock.h"
#include "tests/support/test_services.h"

namespace {

// Filled by a callback that has no user-data argument, so it lives outside the fixture and SetUp
// empties it.
std::vector<std::pair<int, std::string>> ssids;
void recordSsid(int result, const char* ssid) { ssids.emplace_back(result, ssid ? ssid : "(null)"); }

class NetworkManagerTest : public ::testing::Test {
 protected:
  // The mock service outlives each test, so its devices are cleared and the radio switched on
  // before anything is set up. The callback is registered last, after the list has been emptied.
  void SetUp() override {
    SKIP_WITHOUT_TEST_SERVICES();
    plat::net::setNetworkInfoForTesting(nullptr);  // the NetworkManager backend
    ASSERT_TRUE(mock_.connected());
    ASSERT_TRUE(mock_.reset()) << mock_.lastError();
    ASSERT_TRUE(mock_.setWirelessEnabled(true)) << mock_.lastError();
    ssids.clear();
    TolvaneSetSSIDCallback(&recordSsid);
  }
  void TearDown() override { TolvaneSetSSIDCallback(nullptr); }

  // Uses EXPECT because gtest's ASSERT macros need a function returning void; a failed step is
  // reported and the test goes on. The result is the device's path, not the access point's.
  std::string connectTo(const std::string& ssid, std::uint32_t flags, std::uint32_t wpa, std::uint32_t rsn) {
    const std::string device = mock_.addWifiDevice("wlan0");
    EXPECT_FALSE(device.empty()) << mock_.lastError();
    const std::string ap = mock_.connect(device, "ap0", ssid, flags, wpa, rsn);
    EXPECT_FALSE(ap.empty()) << mock_.lastError();
    return device;
  }

  wifitest::NetworkManagerMock mock_;
};

// Takes each flag combination the whole way, from properties on the bus to the exported answer
// code.
TEST_F(NetworkManagerTest, EachSecurityOfTheActiveAccessPointGivesItsAnswer) {
  using namespace plat::net;
  struct Case {
    const char* name;
    std::uint32_t flags, wpa, rsn;
    int answer;
  };
  // PSK gives 4 whether it is in rsn alone or in both words, and SAE gives 7 with or without PSK.
  // The last row differs from WEP only in its rsn word 0x88, which names no key management, and
  // that turns 10 into 8.
  const std::vector<Case> cases = {
      {"open", 0, 0, 0, 0},
      {"WPA2 personal", kApFlagPrivacy, 0, kApSecKeyMgmtPsk | 0x88, 4},
      {"WPA/WPA2 mixed", kApFlagPrivacy, kApSecKeyMgmtPsk | 0x44, kApSecKeyMgmtPsk | 0x88, 4},
      {"WPA3 personal", kApFlagPrivacy, 0, kApSecKeyMgmtSae | 0x88, 7},
      {"WPA3 transition", kApFlagPrivacy, 0, kApSecKeyMgmtSae | kApSecKeyMgmtPsk | 0x88, 7},
      {"WEP", kApFlagPrivacy, 0, 0, 10},
      {"WPA2 enterprise", kApFlagPrivacy, 0, kApSecKeyMgmt8021X | 0x88, 10},
      {"OWE", kApFlagPrivacy, 0, kApSecKeyMgmtOwe | 0x88, 10},
      {"OWE transition", 0, 0, kApSecKeyMgmtOweTransition, 10},
      {"unknown key management", kApFlagPrivacy, 0, 0x88, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // connectTo uses the same device and access point names for every row, so the previous row's
    // objects have to go first.
    ASSERT_TRUE(mock_.reset()) << mock_.lastError();
    connectTo("Studio", c.flags, c.wpa, c.rsn);
    EXPECT_EQ(TolvaneGetSecurityType(), c.answer);
  }
}

TEST_F(NetworkManagerTest, ConnectedTheSSIDIsDeliveredAsUtf8) {
  connectTo("Proberaum \xE2\x99\xAB", plat::net::kApFlagPrivacy, 0, plat::net::kApSecKeyMgmtPsk);
  EXPECT_EQ(TolvaneRequestSSID(), 0);
  ASSERT_EQ(ssids.size(), 1u);
  EXPECT_EQ(ssids[0], std::make_pair(0, std::string("Proberaum \xE2\x99\xAB")));
  EXPECT_TRUE(plat::net::networkInfo().wifiState().poweredOn);
}

TEST_F(NetworkManagerTest, WiFiOffOrNotConnectedAnswersFive) {
  connectTo("Studio", 0, 0, 0);
  // The device keeps its active access point while the radio is off, so this shows that the switch
  // alone is enough for answer 5.
  ASSERT_TRUE(mock_.setWirelessEnabled(false)) << mock_.lastError();
  EXPECT_EQ(TolvaneRequestSSID(), 5);
  EXPECT_EQ(TolvaneGetSecurityType(), 8);

  // The second half reaches the same answers another way: radio on and a device present, but no
  // active access point.
  ASSERT_TRUE(mock_.reset()) << mock_.lastError();
  ASSERT_TRUE(mock_.setWirelessEnabled(true)) << mock_.lastError();
  ASSERT_FALSE(mock_.addWifiDevice("wlan1").empty()) << mock_.lastError();  // never connected
  EXPECT_EQ(TolvaneRequestSSID(), 5);
  EXPECT_EQ(TolvaneGetSecurityType(), 8);
  EXPECT_TRUE(ssids.empty());
}

TEST_F(NetworkManagerTest, NoDeviceOrNoCallbackAnswersSix) {
  // Relies on SetUp having left the mock without devices. After connectTo the network is there, so
  // the second 6 is due to the missing callback.
  EXPECT_EQ(TolvaneRequestSSID(), 6);  // no WiFi device at all
  EXPECT_EQ(TolvaneGetSecurityType(), 8);
  connectTo("Studio", 0, 0, 0);
  TolvaneSetSSIDCallback(nullptr);
  EXPECT_EQ(TolvaneRequestSSID(), 6);
  EXPECT_TRUE(ssids.empty());
}

}  // namespace
