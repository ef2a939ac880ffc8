/*
 * Reduces three flag words to one security kind by testing key management bits in a fixed order,
 * where the first match decides.
 */
#include "platform/net/linux/ap_security.h"

namespace plat::net {

WifiSecurity securityFromAccessPointFlags(std::uint32_t flags, std::uint32_t wpaFlags, std::uint32_t rsnFlags) {
  const std::uint32_t keyManagement = wpaFlags | rsnFlags;
  if (keyManagement & (kApSecKeyMgmt8021X | kApSecKeyMgmtEapSuiteB192)) return WifiSecurity::Enterprise;
  // Tested before PSK because both bits may be set: 0x500 gives WPA3Transition, which the PSK
  // branch would report as WPA or WPA2.
  if (keyManagement & kApSecKeyMgmtSae) {
    return (keyManagement & kApSecKeyMgmtPsk) ? WifiSecurity::WPA3Transition : WifiSecurity::WPA3Personal;
  }
  if (keyManagement & kApSecKeyMgmtPsk) {
    // The merged word no longer tells which set offered PSK, so each is tested again.
    const bool wpa = wpaFlags & kApSecKeyMgmtPsk;
    const bool rsn = rsnFlags & kApSecKeyMgmtPsk;
    if (wpa && rsn) return WifiSecurity::WPAPersonalMixed;
    return rsn ? WifiSecurity::WPA2Personal : WifiSecurity::WPAPersonal;
  }
  if (keyManagement & kApSecKeyMgmtOwe) return WifiSecurity::OWE;
  if (keyManagement & kApSecKeyMgmtOweTransition) return WifiSecurity::OWETransition;
  if (wpaFlags == 0 && rsnFlags == 0) {
    return (flags & kApFlagPrivacy) ? WifiSecurity::WEP : WifiSecurity::Open;
  }
  // Ciphers without a key management we know of.
  return WifiSecurity::Unknown;
}

}  // namespace plat::net
