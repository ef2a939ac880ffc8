/*
 * Turns a small XML description into a flat map from child element name to text.
 * parseDescriptionXml bounds the input, lets libxml2 build a tree under fixed options, then walks
 * one level below the root and has ownTextOf gather each child's text. The deleters free the
 * parser context and the tree on every return path.
 */
#include "sim/content/description_xml.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <memory>
#include <mutex>

namespace sim::content {
namespace {

// Left out on purpose: XML_PARSE_NOENT (entity substitution),
// XML_PARSE_DTDLOAD, XML_PARSE_DTDATTR, XML_PARSE_DTDVALID,
// XML_PARSE_XINCLUDE and XML_PARSE_HUGE (which lifts the parser's limits
// against entity amplification).
constexpr int kParseOptions =
    XML_PARSE_NONET | XML_PARSE_NOBLANKS | XML_PARSE_NOCDATA | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;

struct ContextDeleter {
  void operator()(xmlParserCtxt* context) const { xmlFreeParserCtxt(context); }
};
struct DocumentDeleter {
  void operator()(xmlDoc* document) const { xmlFreeDoc(document); }
};

// Entity references and nested elements are separate node types, so they add nothing; a child
// without text yields an empty string.
std::string ownTextOf(const xmlNode* element) {
  std::string text;
  for (const xmlNode* child = element->children; child != nullptr; child = child->next) {
    if ((child->type == XML_TEXT_NODE || child->type == XML_CDATA_SECTION_NODE) && child->content != nullptr) {
      text += reinterpret_cast<const char*>(child->content);
    }
  }
  return text;
}

}  // namespace

std::optional<DescriptionFields> parseDescriptionXml(std::string_view xml, std::string* error) {
  auto fail = [&](std::string reason) {
    if (error) *error = std::move(reason);
    return std::nullopt;
  };
  // Checked before parsing, which also keeps the later narrowing of the size to int within range.
  if (xml.size() > kMaxDescriptionBytes) return fail("larger than " + std::to_string(kMaxDescriptionBytes) + " bytes");
  if (xml.empty()) return fail("empty");
  static std::once_flag initialised;
  // Sets up libxml2's global state once, even when several threads make the first call.
  std::call_once(initialised, [] { xmlInitParser(); });
  const std::unique_ptr<xmlParserCtxt, ContextDeleter> context(xmlNewParserCtxt());
  if (!context) return fail("no XML parser");
  const std::unique_ptr<xmlDoc, DocumentDeleter> document(
      xmlCtxtReadMemory(context.get(), xml.data(), static_cast<int>(xml.size()), nullptr, nullptr, kParseOptions));
  // A failed parse gives no document, and both cases end in the same reason.
  const xmlNode* root = document ? xmlDocGetRootElement(document.get()) : nullptr;
  if (!root) return fail("not well-formed XML");
  DescriptionFields fields;
  for (const xmlNode* child = root->children; child != nullptr; child = child->next) {
    if (child->type != XML_ELEMENT_NODE) continue;
    fields[reinterpret_cast<const char*>(child->name)] = ownTextOf(child);
  }
  return fields;
}

}  // namespace sim::content
