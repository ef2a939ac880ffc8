/*
 * Turns named fields into the text of a small XML document in two ways. DescriptionBuilder makes a
 * libxml2 tree and checks each name; its first error stays in error_, later additions then do
 * nothing, and serialize or save reports it. DescriptionText appends the same layout to one
 * string, with no tree and no name check, and leaves the root element open until serialize closes
 * it.
 */
#include "transfer/content/description_writer.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include "transfer/content/xml_library.h"

#include "transfer/content/files.h"
#include "transfer/content/text.h"

namespace carrow {
namespace {

// The pointer is valid only while text lives. Callers copy a string_view into a std::string first,
// which supplies the terminating zero libxml2 needs.
const xmlChar* asXml(const std::string& text) { return reinterpret_cast<const xmlChar*>(text.c_str()); }

}  // namespace

DescriptionBuilder::DescriptionBuilder(std::string_view rootName) {
  ensureXmlLibraryInitialised();
  const std::string name(rootName);
  if (xmlValidateName(asXml(name), 0) != 0) {
    error_ = "not an XML element name: \"" + name + "\"";
    return;
  }
  document_ = xmlNewDoc(reinterpret_cast<const xmlChar*>("1.0"));
  if (document_ != nullptr) root_ = xmlNewDocNode(document_, nullptr, asXml(name), nullptr);
  if (root_ == nullptr) {
    error_ = "out of memory building a description";
    return;
  }
  // From here the document owns the root, so xmlFreeDoc in the destructor frees both.
  xmlDocSetRootElement(document_, root_);
}

DescriptionBuilder::~DescriptionBuilder() {
  if (document_ != nullptr) xmlFreeDoc(document_);
}

void DescriptionBuilder::addElementOfInteger(int32_t value, std::string_view name) {
  addElement(name, std::to_string(value));
}

void DescriptionBuilder::addElementOfBool(bool value, std::string_view name) {
  addElement(name, value ? "true" : "false");
}

void DescriptionBuilder::addElementOfString(std::string_view text, std::string_view name) {
  addElement(name, sanitizeXmlText(text));
}

void DescriptionBuilder::addElement(std::string_view name, std::string_view text) {
  // After a failed constructor root_ is null, so nothing may be added; returning here also keeps
  // the first error as the one reported.
  if (!error_.empty()) return;
  const std::string elementName(name);
  if (xmlValidateName(asXml(elementName), 0) != 0) {
    error_ = "not an XML element name: \"" + elementName + "\"";
    return;
  }
  // xmlNewTextChild escapes "&", "<" and ">" in the text.
  if (xmlNewTextChild(root_, nullptr, asXml(elementName), asXml(std::string(text))) == nullptr) {
    error_ = "out of memory building a description";
  }
}

Result<std::string> DescriptionBuilder::serialize() const {
  if (!error_.empty()) return Failure{error_};
  xmlChar* buffer = nullptr;
  int size = 0;
  // Format 1 indents the children of the root, but an element holding text stays on one line, so
  // no white space gets into its value.
  xmlDocDumpFormatMemoryEnc(document_, &buffer, &size, "utf-8", 1);
  if (buffer == nullptr || size <= 0) {
    xmlFree(buffer);
    return Failure{"cannot serialise a description"};
  }
  std::string text(reinterpret_cast<const char*>(buffer), static_cast<size_t>(size));
  xmlFree(buffer);
  return text;
}

Status DescriptionBuilder::save(const std::string& path, Flush flush) const {
  Result<std::string> text = serialize();
  if (!text) return text.status();
  return writeFileAtomically(path, std::string_view(text.value()), flush);
}

// The text libxml2 writes for a document with the XML declaration of
// version 1.0 and encoding utf-8, formatted: each child of the root on its
// own line, indented by two spaces.
DescriptionText::DescriptionText(std::string_view rootName) : root_(rootName) {
  text_.reserve(512);
  text_ += "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<";
  text_ += root_;
  text_ += ">\n";
}

void DescriptionText::open(std::string_view name) {
  text_ += "  <";
  text_ += name;
  text_ += '>';
}

void DescriptionText::close(std::string_view name) {
  text_ += "</";
  text_ += name;
  text_ += ">\n";
}

void DescriptionText::addElementOfInteger(int32_t value, std::string_view name) {
  open(name);
  text_ += std::to_string(value);
  close(name);
}

void DescriptionText::addElementOfBool(bool value, std::string_view name) {
  open(name);
  text_ += value ? "true" : "false";
  close(name);
}

void DescriptionText::addElementOfString(std::string_view text, std::string_view name) {
  open(name);
  const std::string clean = sanitizeXmlText(text);
  // Each source character is replaced once, so the ampersand of an escape just written is not
  // escaped again.
  for (const char c : clean) {
    switch (c) {
      case '&':
        text_ += "&amp;";
        break;
      case '<':
        text_ += "&lt;";
        break;
      case '>':
        text_ += "&gt;";
        break;
      // An XML parser turns a raw carriage return into a line feed; the character reference
      // preserves it.
      case '\r':
        text_ += "&#13;";
        break;
      default:
        text_ += c;
        break;
    }
  }
  close(name);
}

Result<std::string> DescriptionText::serialize() const {
  // Closing a copy leaves text_ open, so elements can still be added and serialize called again.
  std::string text = text_;
  text += "</";
  text += root_;
  text += ">\n";
  return text;
}

}  // namespace carrow
