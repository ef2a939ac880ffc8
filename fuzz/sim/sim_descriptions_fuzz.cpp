// The simulator's reading of description files, as groovebox-host verify
// and the simulator's mirror do it: any bytes as a description, then each
// field's text read as a number, a boolean and a UUID, and cleaned for XML.
//
// Whatever comes: no crash, no entity expanded (a field holds at most the
// bytes of the document, three per byte once in UTF-8), cleaned text is
// valid for XML and cleaning it again changes nothing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "sim/content/content_directory.h"
#include "sim/content/description_xml.h"
#include "sim/content/xml_text.h"

namespace sc = sim::content;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > sc::kMaxDescriptionBytes + 1) return 0;
  const std::string_view xml(reinterpret_cast<const char*>(data), size);
  std::string error;
  const auto fields = sc::parseDescriptionXml(xml, &error);
  if (!fields) {
    if (error.empty()) std::abort();
    return 0;
  }
  std::size_t total = 0;
  for (const auto& [name, text] : *fields) {
    total += text.size();
    (void)sc::parseLeadingInteger(text);
    (void)sc::parseLeadingBoolean(text);
    if (const auto uuid = sc::parseUuid(text)) {
      if (!sc::parseUuid(sc::uuidText(*uuid))) std::abort();
    }
    const std::string clean = sc::xmlSafeText(text);
    if (sc::xmlSafeText(clean) != clean) std::abort();
  }
  // Text nodes hold at most what the document spells out (character
  // references only shrink); entities are never expanded. Text comes out
  // as UTF-8: a document in a one-byte encoding (ISO-8859-1, say) grows by
  // up to three bytes for each of its own.
  if (total > 3 * size) std::abort();
  return 0;
}
