// Text values of description files: reading numbers and booleans the way
// descriptions are read, and making any received text safe to write as XML.
#pragma once

#include <string>

namespace sim::content {

// Leading white space skipped, an optional sign, decimal digits up to the
// first other character; 0 when there are none.
long long parseLeadingInteger(const std::string& text);

// True when, after leading white space, the text begins with Y, y, T, t or a
// digit 1-9 ("true" reads true; "false" and "" read false).
bool parseLeadingBoolean(const std::string& text);

// The text with every byte sequence that is not valid UTF-8, and every
// character that XML 1.0 does not allow, left out.
std::string xmlSafeText(const std::string& text);

}  // namespace sim::content
