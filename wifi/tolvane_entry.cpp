// The exported C functions of libtolvane. Each forwards to WiFiCore; nothing
// is thrown across this boundary.
#include <tolvane.h>

#include "wifi/wifi_core.h"
#include "wifi/CBoundary.h"

namespace {

using tolvane::guarded;

WiFiCore& core() { return WiFiCore::sharedInstance(); }

}  // namespace

extern "C" {

// ---- Network information and discovery ----------------------------------------

TOLVANE_API void TolvaneSetSSIDCallback(TolvaneSSIDCallback callback) {
  guarded(__func__, [&] { core().setSSIDCallback(callback); });
}

TOLVANE_API void TolvaneSetSecurityTypeCallback(TolvaneSecurityTypeCallback callback) {
  guarded(__func__, [&] { core().setSecurityTypeCallback(callback); });
}

TOLVANE_API void TolvaneSetIPAddressSearchCallback(TolvaneIPAddressSearchCallback callback) {
  guarded(__func__, [&] { core().setIPAddressSearchCallback(callback); });
}

TOLVANE_API int TolvaneRequestSSID(void) {
  return guarded(__func__, 6, [] { return core().requestSSID(); });
}

TOLVANE_API int TolvaneGetSecurityType(void) {
  return guarded(__func__, 8, [] { return core().getSecurityType(); });
}

TOLVANE_API void TolvaneSearchIPAddress(const char* name) {
  guarded(__func__, [&] { core().searchIPAddress(name); });
}

TOLVANE_API void TolvaneOpenLocationSetting(int ignored) {
  guarded(__func__, [&] { core().openLocationSetting(ignored); });
}

TOLVANE_API void TolvaneOpenWiFiSetting(void) {
  guarded(__func__, [] { core().openWiFiSetting(); });
}

TOLVANE_API bool TolvaneDummyStart(const char* address, int port) {
  return guarded(__func__, false, [&] { return core().dummyStart(address, port); });
}

}  // extern "C"
