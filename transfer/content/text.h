// Text handling for description fields: making received text safe to
// store in an XML document, and cutting text to a byte budget without
// splitting a UTF-8 character.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace carrow {

// Text that XML 1.0 accepts as character data: each ill-formed UTF-8
// sequence (maximal subpart) becomes U+FFFD, and characters that XML 1.0
// does not allow (controls other than tab, line feed and carriage return,
// U+FFFE, U+FFFF) are removed. Valid text is returned unchanged.
std::string sanitizeXmlText(std::string_view text);

// True when text is well-formed UTF-8 made only of XML 1.0 characters.
bool isCleanXmlText(std::string_view text);

// The longest prefix of text of at most maxBytes bytes that does not end
// inside a UTF-8 character.
std::string_view truncateUtf8(std::string_view text, size_t maxBytes);

}  // namespace carrow
