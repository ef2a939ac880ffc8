/*
 * Formats services, characteristics and properties for log lines, and device addresses as
 * identifiers. The functions keep no state; an empty list gives "[]".
 */
#include "platform/ble/ble_platform.h"

#include <cstdio>

namespace plat::ble {

std::string describe(const std::vector<Service>& services) {
  std::string out = "[";
  for (std::size_t i = 0; i < services.size(); ++i) out += (i ? ", " : "") + services[i].uuid;
  return out + "]";
}

std::string describe(const std::vector<Characteristic>& characteristics) {
  std::string out = "[";
  for (std::size_t i = 0; i < characteristics.size(); ++i) {
    out += (i ? ", " : "") + characteristics[i].uuid + " (" + describeProperties(characteristics[i]) + ")";
  }
  return out + "]";
}

std::string describeProperties(const Characteristic& characteristic) {
  std::string out;
  for (std::size_t i = 0; i < characteristic.properties.size(); ++i) out += (i ? ", " : "") + characteristic.properties[i];
  return out;
}

std::string identifierFromAddress(std::uint64_t address) {
  char text[40];
  // The mask keeps 48 bits, so the last group has twelve digits: 0xAABBCCDDEEFF ends in
  // AABBCCDDEEFF. The 36 characters and the terminator fit in text.
  std::snprintf(text, sizeof text, "00000000-0000-0000-0000-%012llX",
                static_cast<unsigned long long>(address & 0xFFFFFFFFFFFFull));
  return text;
}

}  // namespace plat::ble
