// Reading the simulator's description files: the root element's children
// and their own text, parsed with the options used for any outside
// document: no entity expansion, no network, no DTD loading or validation,
// no XInclude, the parser's own limits kept, and at most
// kMaxDescriptionBytes.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace sim::content {

inline constexpr std::size_t kMaxDescriptionBytes = 1 << 20;

// The root's children by name (the last occurrence of a name wins), each
// with the text and CDATA directly inside it; entity references are left
// out, never expanded.
using DescriptionFields = std::map<std::string, std::string>;

// nullopt with a reason when xml is not well-formed, has no root element or
// is larger than kMaxDescriptionBytes.
std::optional<DescriptionFields> parseDescriptionXml(std::string_view xml, std::string* error);

}  // namespace sim::content
