// Compiled with libcarrow's WiFi link's include folders, which hold
// libtolvane's interface only: WiFiCore is private to libtolvane, so this
// must not compile.
#include "wifi/wifi_core.h"
