// Reading content description files: an XML document whose root element
// holds one child element per field, the child's text being the value.
//
// Descriptions come from outside (a host's content directory), so they are
// parsed without network access, without loading external entities or
// DTDs, without expanding entities, and only up to kMaxDescriptionSize.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "transfer/content/result.h"

namespace carrow {

// Descriptions are a few hundred bytes; anything beyond this is refused.
inline constexpr size_t kMaxDescriptionSize = 1 << 20;

struct DescriptionChild {
  std::string name;
  std::string text;  // the child's own text and CDATA, in order; entity references read as nothing
};

// The children of a description's root element, in document order. The
// root's name plays no part in reading.
class DescriptionFields {
 public:
  std::string rootName;
  std::vector<DescriptionChild> children;

  // Text of the last child of that name, or of the first; null when there
  // is none.
  const std::string* lastText(std::string_view name) const;
  const std::string* firstText(std::string_view name) const;

  // Value of the last child of that name: 0, false or empty when missing.
  int32_t integer(std::string_view name) const;
  bool boolean(std::string_view name) const;
  std::string text(std::string_view name) const;
};

// Integer rule: leading white space skipped, an optional sign, then the
// decimal digits up to the first other character; 0 when there are none.
// Values beyond 32 bits saturate.
int32_t parseDescriptionInteger(std::string_view text);

// Boolean rule: after leading white space, true when the text begins with
// "Y", "y", "T", "t" or a digit 1-9 ("true"); false otherwise ("false",
// empty).
bool parseDescriptionBoolean(std::string_view text);

// Parses a description from memory: blank text nodes dropped, CDATA merged
// into text. Fails with a message for malformed XML, a document without a
// root element, or more than kMaxDescriptionSize bytes.
Result<DescriptionFields> parseDescription(std::string_view xml);

// Reads and parses the whole file at path.
Result<DescriptionFields> readDescriptionFile(const std::string& path);
// The same for name inside the open directory directoryFd (AT_FDCWD: name
// is a path of its own); messages name the file as path.
Result<DescriptionFields> readDescriptionFileAt(int directoryFd, const std::string& name, const std::string& path);

}  // namespace carrow
