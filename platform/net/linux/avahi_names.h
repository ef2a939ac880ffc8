// Domain names in the text form Avahi takes: labels joined by dots, a dot
// or backslash inside a label escaped ("\.", "\\"), other bytes below 33
// and above 126 as "\DDD".
#pragma once

#include <string>

#include "platform/net/linux/dns_records.h"

namespace plat::net {

// Empty when a label cannot be escaped (longer than 63 bytes).
std::string toAvahiName(const DnsName& name);

}  // namespace plat::net
