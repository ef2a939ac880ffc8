// Security of an access point from the flags that NetworkManager publishes
// for it (AccessPoint.Flags, .WpaFlags and .RsnFlags).
#pragma once

#include <cstdint>

#include "platform/net/network_info.h"

namespace plat::net {

// NM80211ApFlags
inline constexpr std::uint32_t kApFlagPrivacy = 0x1;

// NM80211ApSecurityFlags: key management bits
inline constexpr std::uint32_t kApSecKeyMgmtPsk = 0x100;
inline constexpr std::uint32_t kApSecKeyMgmt8021X = 0x200;
inline constexpr std::uint32_t kApSecKeyMgmtSae = 0x400;
inline constexpr std::uint32_t kApSecKeyMgmtOwe = 0x800;
inline constexpr std::uint32_t kApSecKeyMgmtOweTransition = 0x1000;
inline constexpr std::uint32_t kApSecKeyMgmtEapSuiteB192 = 0x2000;

WifiSecurity securityFromAccessPointFlags(std::uint32_t flags, std::uint32_t wpaFlags, std::uint32_t rsnFlags);

}  // namespace plat::net
