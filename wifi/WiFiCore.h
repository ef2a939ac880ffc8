// WiFiCore: the one object of libtolvane that everything else talks to.
//
// It owns the WiFi link (one WiFiThread at a time for the whole process),
// reads the name and security of the WiFi network the computer is on, and
// finds the instrument on the local network by DNS-SD. libcarrow and
// libpraxen use it through this header; it is exported from libtolvane.
//
// The link. Every start names its owner and answers a link id (0 when it was
// refused). Ends and cancels pass their id, so they stop only the link their
// own start opened: a stale or repeated stop, or a cancel with nothing
// running (id 0), touches no other user's link. The id-less stops stop
// whatever link runs; a user calls them before its own start. All link
// operations may be called from any thread except the link's worker (its
// callbacks), where they are refused with a log line; a start, a stop and
// the deletion of the worker happen exactly once whoever races, and a stop
// returns only when the worker has ended.
//
// Sending is pull-based: the user keeps its one waiting message and copies
// it into the link's buffer on ReadyToSend (see WiFiWaitingMessage, which
// also wakes the link). The worker waits while nothing moves, so a message
// placed without wakeThread() may wait for the next received bytes.
#pragma once

#include <tolvane.h>

#include <cstdint>
#include <memory>

#include "wifi/WiFiThreadCallback.h"

// Who started a link.
enum class WiFiLinkOwner : int {
  None = 0,
  FileSender,
  FileReceiver,
  FirmwareUpdater,
  Recording,
};

// Names one started link; 0 names none.
using WiFiLinkId = std::uint64_t;

class TOLVANE_API WiFiCore {
 public:
  static WiFiCore& sharedInstance();

  WiFiCore(const WiFiCore&) = delete;
  WiFiCore& operator=(const WiFiCore&) = delete;

  // --- The link ------------------------------------------------------------

  // Starts a link to ipAddress (dotted IPv4) and port with a send buffer of
  // bufferSize bytes. The callback is set before the worker starts, so it
  // sees the first event (Connected or SetupError). Answers 0, changing
  // nothing, when a link exists (also one whose worker has ended by itself)
  // or when ipAddress is null or bufferSize is 0.
  WiFiLinkId startThreadWithIPAddress(const char* ipAddress, int port, unsigned int bufferSize, WiFiLinkOwner owner,
                                      WiFiThreadCallback callback);

  // Replaces the callback of the link named by link (null: events are
  // dropped from now on). Does nothing when that link is not the current one.
  void setThreadCallback(WiFiLinkId link, WiFiThreadCallback callback);

  // Orderly / abortive stop of the link named by link; nothing when that
  // link is not the current one (already stopped, or id 0).
  void stopThread(WiFiLinkId link);
  void forceStopThread(WiFiLinkId link);

  // Orderly / abortive stop of whatever link runs.
  void stopThread();
  void forceStopThread();

  // Makes the current link run its next pass now (a message was placed).
  void wakeThread();

  // The current link and its owner (0 and None without a link).
  WiFiLinkId currentThread() const;
  WiFiLinkOwner currentThreadOwner() const;

  // Does nothing and answers false.
  bool dummyStart(const char* ipAddress, int port);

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

  struct Impl;
  Impl* impl_;
};
