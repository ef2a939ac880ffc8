// Feeds arbitrary bytes to the description reader. Whatever parses is
// turned into each kind of description, written back and read again: the
// written document must parse and give the same values.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "transfer/content/description_reader.h"
#include "transfer/content/descriptions.h"

namespace {

template <typename Description>
void roundTrip(const carrow::DescriptionFields& fields, Description (*from)(const carrow::DescriptionFields&)) {
  const Description description = from(fields);
  const carrow::Result<std::string> written = carrow::serializeDescription(description);
  if (!written) std::abort();
  const carrow::Result<carrow::DescriptionFields> reread = carrow::parseDescription(written.value());
  if (!reread) std::abort();
  if (!(from(reread.value()) == description)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view xml(reinterpret_cast<const char*>(data), size);
  const carrow::Result<carrow::DescriptionFields> fields = carrow::parseDescription(xml);
  if (!fields) return 0;
  roundTrip(fields.value(), carrow::soundDescriptionFrom);
  roundTrip(fields.value(), carrow::elementDescriptionFrom);
  roundTrip(fields.value(), carrow::waveformDescriptionFrom);
  roundTrip(fields.value(), carrow::sampleDescriptionFrom);
  roundTrip(fields.value(), carrow::projectDescriptionFrom);
  return 0;
}
