// WiFiCore: the one object of libtolvane that its C entry points talk to.
//
// It owns the WiFi link (one WiFiThread at a time for the whole process; its
// operations are WiFiLink's, see wifi/wifi_link.h), reads the name and
// security of the WiFi network the computer is on, and finds the instrument
// on the local network by DNS-SD. Private to libtolvane: other libraries see
// only WiFiLink.
#pragma once

#include <tolvane.h>

#include "wifi/wifi_link.h"

class WiFiCore : public WiFiLink {
 public:
  static WiFiCore& sharedInstance();

  // --- Network information ---------------------------------------------------

  void setSSIDCallback(TolvaneSSIDCallback callback);
  void setSecurityTypeCallback(TolvaneSecurityTypeCallback callback);  // stored, never called
  void setIPAddressSearchCallback(TolvaneIPAddressSearchCallback callback);

  // Result codes and threads: see TolvaneRequestSSID and
  // TolvaneGetSecurityType in tolvane.h.
  int requestSSID();
  int getSecurityType();
  bool isWifiPoweredOn();

  // --- Discovery ---------------------------------------------------------------

  // Resolves the named instrument, or browses for every instrument when name
  // is null or empty. Returns at once; the answers come through the
  // IP-address search callback on the library's main queue.
  void searchIPAddress(const char* name);

  // --- Settings panes (there are none on Linux: both do nothing) ----------------

  void openLocationSetting(int ignored);
  void openWiFiSetting();

  // --- Tests -------------------------------------------------------------------

  struct SearchStateForTesting {
    bool browsing = false;          // a browser runs
    bool resolvingByName = false;   // a resolve by name runs
    int resolvingServices = -1;     // entries in the list of browsed services (-1: no list yet)
    int servicesStillResolving = 0; // of those, the ones whose resolve still runs
    bool timeoutPending = false;    // the browse time-out is armed
  };
  // Both run on the main queue and wait for it (not from the main queue).
  SearchStateForTesting searchStateForTesting();
  void resetSearchForTesting();

 private:
  WiFiCore();
  ~WiFiCore();

  friend class WiFiLink;

  struct Impl;
  Impl* impl_;
};
