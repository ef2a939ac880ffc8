#include "transfer/content/description_reader.h"

#include <fcntl.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlerror.h>
#include <libxml/dict.h>

#include <limits>
#include <memory>

#include "transfer/content/files.h"
#include "transfer/content/xml_library.h"

namespace carrow {
namespace {

// Safe options for outside documents. Left out on purpose: XML_PARSE_NOENT
// (entity substitution), XML_PARSE_DTDLOAD, XML_PARSE_DTDATTR,
// XML_PARSE_DTDVALID, XML_PARSE_XINCLUDE and XML_PARSE_HUGE (which lifts
// the parser's limits against entity amplification).
constexpr int kParseOptions = XML_PARSE_NONET | XML_PARSE_NOBLANKS | XML_PARSE_NOCDATA | XML_PARSE_NOERROR |
                              XML_PARSE_NOWARNING;

struct ParserContextDeleter {
  void operator()(xmlParserCtxt* context) const { xmlFreeParserCtxt(context); }
};

// Names a reused parser context's dictionary may hold, and bytes it may
// use, before the context is replaced (a description has a few dozen short
// names). The bytes matter on their own: libxml2 refuses names once its
// dictionary passes its limit, so a few files of long names would
// otherwise make later good documents fail.
constexpr int kMaxReusedDictionaryNames = 4096;
constexpr size_t kMaxReusedDictionaryBytes = 256 * 1024;

// One parser context per thread, reused from document to document:
// setting one up costs about as much as parsing a description, and a send
// reads ten or more. xmlCtxtReadMemory resets it for every document
// (errors, entities, DTD defaults, the entity counters); only its
// dictionary of names carries over, and every name of every document
// parsed with it would collect there, so a context whose dictionary has
// grown past kMaxReusedDictionaryNames or kMaxReusedDictionaryBytes is
// dropped after the document that grew it.
std::unique_ptr<xmlParserCtxt, ParserContextDeleter>& threadParserContext() {
  thread_local std::unique_ptr<xmlParserCtxt, ParserContextDeleter> context;
  return context;
}

// The thread's context for one document; dropped afterwards when its
// dictionary has grown too large.
class ParserContextUse {
 public:
  ParserContextUse() {
    std::unique_ptr<xmlParserCtxt, ParserContextDeleter>& context = threadParserContext();
    if (!context) context.reset(xmlNewParserCtxt());
  }
  ~ParserContextUse() {
    std::unique_ptr<xmlParserCtxt, ParserContextDeleter>& context = threadParserContext();
    if (context && (context->dict == nullptr || xmlDictSize(context->dict) > kMaxReusedDictionaryNames ||
                    xmlDictGetUsage(context->dict) > kMaxReusedDictionaryBytes)) {
      context.reset();
    }
  }
  ParserContextUse(const ParserContextUse&) = delete;
  ParserContextUse& operator=(const ParserContextUse&) = delete;

  xmlParserCtxt* get() const { return threadParserContext().get(); }
};

struct DocumentDeleter {
  void operator()(xmlDoc* document) const { xmlFreeDoc(document); }
};

bool isWhiteSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view skipWhiteSpace(std::string_view text) {
  while (!text.empty() && isWhiteSpace(text.front())) text.remove_prefix(1);
  return text;
}

std::string parseErrorMessage(xmlParserCtxt* context) {
  const xmlError* error = xmlCtxtGetLastError(context);
  if (error == nullptr || error->message == nullptr) return "malformed XML";
  std::string message = error->message;
  while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.pop_back();
  return "malformed XML at line " + std::to_string(error->line) + ": " + message;
}

// Text and CDATA directly inside the element. Entity references are not
// followed, so no entity is ever expanded here.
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

const std::string* DescriptionFields::lastText(std::string_view name) const {
  for (auto child = children.rbegin(); child != children.rend(); ++child) {
    if (child->name == name) return &child->text;
  }
  return nullptr;
}

const std::string* DescriptionFields::firstText(std::string_view name) const {
  for (const DescriptionChild& child : children) {
    if (child.name == name) return &child.text;
  }
  return nullptr;
}

int32_t DescriptionFields::integer(std::string_view name) const {
  const std::string* text = lastText(name);
  return text ? parseDescriptionInteger(*text) : 0;
}

bool DescriptionFields::boolean(std::string_view name) const {
  const std::string* text = lastText(name);
  return text && parseDescriptionBoolean(*text);
}

std::string DescriptionFields::text(std::string_view name) const {
  const std::string* text = lastText(name);
  return text ? *text : std::string();
}

int32_t parseDescriptionInteger(std::string_view text) {
  text = skipWhiteSpace(text);
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  constexpr int64_t kLimit = int64_t{std::numeric_limits<int32_t>::max()} + 1;
  int64_t magnitude = 0;
  for (char c : text) {
    if (c < '0' || c > '9') break;
    magnitude = std::min(magnitude * 10 + (c - '0'), kLimit);
  }
  if (negative) return static_cast<int32_t>(-magnitude);
  return static_cast<int32_t>(std::min(magnitude, kLimit - 1));
}

bool parseDescriptionBoolean(std::string_view text) {
  text = skipWhiteSpace(text);
  if (text.empty()) return false;
  const char c = text.front();
  return c == 'Y' || c == 'y' || c == 'T' || c == 't' || (c >= '1' && c <= '9');
}

Result<DescriptionFields> parseDescription(std::string_view xml) {
  if (xml.size() > kMaxDescriptionSize) {
    return Failure{"description larger than " + std::to_string(kMaxDescriptionSize) + " bytes"};
  }
  if (xml.empty()) return Failure{"empty description"};
  ensureXmlLibraryInitialised();
  const ParserContextUse use;  // outlives the document
  xmlParserCtxt* const context = use.get();
  if (context == nullptr) return Failure{"cannot create an XML parser"};
  const std::unique_ptr<xmlDoc, DocumentDeleter> document(
      xmlCtxtReadMemory(context, xml.data(), static_cast<int>(xml.size()), nullptr, nullptr, kParseOptions));
  if (!document) return Failure{parseErrorMessage(context)};
  const xmlNode* root = xmlDocGetRootElement(document.get());
  if (root == nullptr) return Failure{"description without a root element"};

  DescriptionFields fields;
  fields.rootName = reinterpret_cast<const char*>(root->name);
  size_t elements = 0;
  for (const xmlNode* child = root->children; child != nullptr; child = child->next) {
    if (child->type == XML_ELEMENT_NODE) ++elements;
  }
  fields.children.reserve(elements);
  for (const xmlNode* child = root->children; child != nullptr; child = child->next) {
    if (child->type != XML_ELEMENT_NODE) continue;
    fields.children.push_back({reinterpret_cast<const char*>(child->name), ownTextOf(child)});
  }
  return fields;
}

Result<DescriptionFields> readDescriptionFile(const std::string& path) {
  return readDescriptionFileAt(AT_FDCWD, path, path);
}

Result<DescriptionFields> readDescriptionFileAt(int directoryFd, const std::string& name, const std::string& path) {
  Result<std::vector<uint8_t>> bytes = readWholeFileAt(directoryFd, name, path, kMaxDescriptionSize);
  if (!bytes) return Failure{bytes.message(), bytes.errorNumber()};
  Result<DescriptionFields> fields =
      parseDescription(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  if (!fields) return Failure{path + ": " + fields.message()};
  return fields;
}

}  // namespace carrow
