// Building and saving content description files: a root element with one
// text-valued child per field, serialised as formatted UTF-8 with an
// XML 1.0 declaration.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "transfer/content/files.h"
#include "transfer/content/result.h"

struct _xmlDoc;
struct _xmlNode;

namespace carrow {

// DescriptionText writes the same document text directly, without a
// document tree, for the receiver's many small descriptions; its element
// names are the fixed ones of the description kinds (checked by the tests
// against DescriptionBuilder's output), so it does not validate them.
class DescriptionText {
 public:
  explicit DescriptionText(std::string_view rootName);

  void addElementOfInteger(int32_t value, std::string_view name);  // "%d"
  void addElementOfBool(bool value, std::string_view name);        // "true" / "false"
  // Cleaned with sanitizeXmlText and escaped as libxml2 escapes text.
  void addElementOfString(std::string_view text, std::string_view name);

  Result<std::string> serialize() const;

 private:
  void open(std::string_view name);
  void close(std::string_view name);

  std::string root_;
  std::string text_;
};

class DescriptionBuilder {
 public:
  explicit DescriptionBuilder(std::string_view rootName);
  ~DescriptionBuilder();
  DescriptionBuilder(const DescriptionBuilder&) = delete;
  DescriptionBuilder& operator=(const DescriptionBuilder&) = delete;

  // Each appends a child element after the ones added before.
  void addElementOfInteger(int32_t value, std::string_view name);  // "%d"
  void addElementOfBool(bool value, std::string_view name);        // "true" / "false"
  // The text is cleaned with sanitizeXmlText first, so that any bytes
  // (received text included) give a well-formed document.
  void addElementOfString(std::string_view text, std::string_view name);

  // The document text, or why it could not be built (an element name that
  // is not an XML name, out of memory).
  Result<std::string> serialize() const;

  // serialize, then writeFileAtomically.
  Status save(const std::string& path, Flush flush = Flush::Now) const;

 private:
  void addElement(std::string_view name, std::string_view text);

  _xmlDoc* document_ = nullptr;
  _xmlNode* root_ = nullptr;
  std::string error_;
};

}  // namespace carrow
