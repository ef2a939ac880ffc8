// Record data as the mDNS daemon hands it over: SRV, A and AAAA decoding,
// and the resolution steps fed with whatever decodes.
#include <cstddef>
#include <cstdint>

#include "platform/net/linux/dns_records.h"
#include "platform/net/linux/service_resolution.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace plat::net;
  ServiceResolution steps;
  if (auto srv = parseSrvRecord(data, size)) {
    std::size_t wire = 0;
    for (const auto& label : srv->target) wire += label.size() + 1;
    if (wire + 1 != size - 6) __builtin_trap();  // the name must span the rest exactly
    for (const auto& label : srv->target) {
      if (label.empty() || label.size() > 63) __builtin_trap();
    }
    steps.serviceRecord(*srv);
  }
  if (auto a = parseARecord(data, size)) steps.ipv4Address(*a);
  if (auto aaaa = parseAaaaRecord(data, size)) steps.ipv6Address(*aaaa);
  steps.ipv4AllForNow();
  std::size_t offset = size > 0 ? data[0] % (size + 1) : 0;
  const std::size_t start = offset;
  if (parseDnsName(data, size, offset) && (offset <= start || offset > size)) __builtin_trap();
  return 0;
}
