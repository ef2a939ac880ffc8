/*
 * Joins escaped labels with dots; one label that cannot be escaped makes the whole result empty.
 */
#include "platform/net/linux/avahi_names.h"

#include <avahi-common/domain.h>

namespace plat::net {
namespace {

constexpr std::size_t kMaxLabelSize = 63;  // of a DNS label

}  // namespace

std::string toAvahiName(const DnsName& name) {
  std::string text;
  for (const std::string& label : name) {
    if (label.size() > kMaxLabelSize) return {};
    // Room for the worst case, each byte as a four-character \DDD escape, plus the terminating
    // zero.
    char escaped[AVAHI_LABEL_MAX * 4 + 1];
    char* out = escaped;
    size_t room = sizeof escaped;
    if (!avahi_escape_label(label.data(), label.size(), &out, &room)) return {};
    if (!text.empty()) text += '.';
    text += escaped;
  }
  return text;
}

}  // namespace plat::net
