// The exported C functions of libtolvane. Each forwards to WiFiCore; nothing
// is thrown across this boundary.
#include <tolvane.h>

#include "platform/runtime/log.h"
#include "wifi/wifi_core.h"
#include "wifi/wifi_log.h"

// The name the protocol's own lines carry in the log.
[[maybe_unused]] const bool kLogNamed = plat::log::nameLibrary("tolvane");

namespace {

using wifi::kCBoundary;

// Called inside the guarded lambdas, not before them, so an exception from building the core on
// first use is also raised within the guard.
WiFiCore& core() { return WiFiCore::sharedInstance(); }

}  // namespace

extern "C" {

// ---- Network information and discovery ----------------------------------------

TOLVANE_API void TolvaneSetSSIDCallback(TolvaneSSIDCallback callback) {
  kCBoundary.guarded(__func__, [&] { core().setSSIDCallback(callback); });
}

TOLVANE_API void TolvaneSetSecurityTypeCallback(TolvaneSecurityTypeCallback callback) {
  kCBoundary.guarded(__func__, [&] { core().setSecurityTypeCallback(callback); });
}

TOLVANE_API void TolvaneSetIPAddressSearchCallback(TolvaneIPAddressSearchCallback callback) {
  kCBoundary.guarded(__func__, [&] { core().setIPAddressSearchCallback(callback); });
}

TOLVANE_API int TolvaneRequestSSID(void) {
  // The 6 given to guarded equals requestSSID's own code for a missing interface or callback, so 6
  // alone does not tell a caller which case it met.
  return kCBoundary.guarded(__func__, 6, [] { return core().requestSSID(); });
}

TOLVANE_API int TolvaneGetSecurityType(void) {
  // 8 is likewise a code the security table already words as no interface, not connected or
  // unknown.
  return kCBoundary.guarded(__func__, 8, [] { return core().getSecurityType(); });
}

TOLVANE_API void TolvaneSearchIPAddress(const char* name) {
  // A null name is allowed: the core turns it into an empty one, which browses.
  kCBoundary.guarded(__func__, [&] { core().searchIPAddress(name); });
}

TOLVANE_API void TolvaneOpenLocationSetting(int ignored) {
  kCBoundary.guarded(__func__, [&] { core().openLocationSetting(ignored); });
}

TOLVANE_API void TolvaneOpenWiFiSetting(void) {
  kCBoundary.guarded(__func__, [] { core().openWiFiSetting(); });
}

TOLVANE_API bool TolvaneDummyStart(const char* address, int port) {
  // Ends in WiFiLink::dummyStart, which ignores both arguments and answers false.
  return kCBoundary.guarded(__func__, false, [&] { return core().dummyStart(address, port); });
}

TOLVANE_API void TolvaneSetLogCallback(TolvaneLogCallback callback, void* context, int maxLevel) {
  plat::log::setCallback(callback, context, maxLevel);
}

}  // extern "C"
