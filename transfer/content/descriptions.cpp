/*
 * Maps five kinds of description to and from XML fields. For writing, the build overload of the
 * kind lists its fields in file order, serializeAs runs it on either writer, and writeAs saves the
 * text. For reading, readAs parses the file and hands the fields to the From function of the kind,
 * which looks them up by name. A field has to appear in both the build overload and the From
 * function, or it is lost in one direction.
 */
#include "transfer/content/descriptions.h"

#include <cstdio>

#include "transfer/content/description_writer.h"
#include "transfer/content/files.h"

namespace carrow {
namespace {

// A template because DescriptionText and DescriptionBuilder share method names but no base class.
// Both are fed by this one list of calls, so names and order cannot differ between them.
template <typename Builder>
void build(Builder& builder, const SoundDescription& d) {
  builder.addElementOfInteger(d.contentNumber, field::kContentNumber);
  builder.addElementOfString(d.uuid, field::kUuid);
  builder.addElementOfInteger(d.order, field::kOrder);
  builder.addElementOfString(d.tag1, field::kTag1);
  builder.addElementOfString(d.tag2, field::kTag2);
  builder.addElementOfBool(d.commercial, field::kCommercial);
  builder.addElementOfBool(d.favorite, field::kFavorite);
}

// The order of the calls is the order of the children in the file. Moving one changes the written
// text but not what is read back, since reading goes by name.
template <typename Builder>
void build(Builder& builder, const ElementDescription& d) {
  builder.addElementOfInteger(d.contentNumber, field::kContentNumber);
  builder.addElementOfString(d.uuid, field::kUuid);
  builder.addElementOfInteger(d.order, field::kOrder);
  builder.addElementOfString(d.tag1, field::kTag1);
  builder.addElementOfString(d.tag2, field::kTag2);
  builder.addElementOfInteger(d.subCategory, field::kSubCategory);
  builder.addElementOfBool(d.commercial, field::kCommercial);
  builder.addElementOfBool(d.favorite, field::kFavorite);
}

template <typename Builder>
void build(Builder& builder, const WaveformDescription& d) {
  builder.addElementOfInteger(d.contentNumber, field::kContentNumber);
  builder.addElementOfString(d.uuid, field::kUuid);
  builder.addElementOfInteger(d.order, field::kOrder);
  builder.addElementOfString(d.tag1, field::kTag1);
  builder.addElementOfString(d.tag2, field::kTag2);
  builder.addElementOfInteger(d.mainCategory, field::kMainCategory);
  builder.addElementOfInteger(d.subCategory, field::kSubCategory);
  builder.addElementOfBool(d.commercial, field::kCommercial);
}

// Numbers only, so nothing here needs sanitizeXmlText.
template <typename Builder>
void build(Builder& builder, const SampleDescription& d) {
  builder.addElementOfInteger(d.waveformNumber, field::kWaveformNumber);
  builder.addElementOfInteger(d.keybankNumber, field::kKeybankNumber);
  builder.addElementOfInteger(d.dataSize, field::kDataSize);
}

// Gives 24 children: five fixed ones, 11 parts and 8 elements. Zeros are written too, so the count
// does not depend on the values.
template <typename Builder>
void build(Builder& builder, const ProjectDescription& d) {
  builder.addElementOfString(d.uuid, field::kUuid);
  builder.addElementOfInteger(d.order, field::kOrder);
  builder.addElementOfString(d.tag1, field::kTag1);
  builder.addElementOfString(d.tag2, field::kTag2);
  builder.addElementOfBool(d.commercial, field::kCommercial);
  // Names count from 1 and the array from 0: k = 1 writes partSoundNumbers[0] as
  // Part01SoundNumber, k = 11 writes partSoundNumbers[10] as Part11SoundNumber.
  for (int k = 1; k <= kProjectPartCount; ++k) {
    builder.addElementOfInteger(d.partSoundNumbers[k - 1], partSoundNumberName(k));
  }
  for (int k = 1; k <= kProjectElementCount; ++k) {
    builder.addElementOfInteger(d.elementSampleNumbers[k - 1], elementSampleNumberName(k));
  }
}

// The type of description picks the build overload at compile time. build returns nothing, so an
// error while adding fields comes out of serialize.
template <typename Builder, typename Description>
Result<std::string> serializeAs(std::string_view root, const Description& description) {
  Builder builder(root);
  build(builder, description);
  return builder.serialize();
}

// The whole text is made before writing starts, so a failed serialisation leaves a file at path as
// it was.
template <typename Description>
Status writeAs(const std::string& path, std::string_view root, const Description& description, Flush flush) {
  Result<std::string> text = serializeAs<DescriptionText>(root, description);
  if (!text) return text.status();
  return writeFileAtomically(path, std::string_view(text.value()), flush);
}

// Description is deduced from the function passed as from. That function has no way to report
// failure, so a Failure comes only from reading or parsing; it is rebuilt for the other Result
// type with its message and error number.
template <typename Description>
Result<Description> readAs(const std::string& path, Description (*from)(const DescriptionFields&)) {
  Result<DescriptionFields> fields = readDescriptionFile(path);
  if (!fields) return Failure{fields.message(), fields.errorNumber()};
  return from(fields.value());
}

}  // namespace

// Pads to two digits: 3 gives Part03SoundNumber. Lookup compares whole names, so changing the
// padding would make the fields of existing files read as 0.
std::string partSoundNumberName(int part) {
  char name[32];
  std::snprintf(name, sizeof name, "Part%02dSoundNumber", part);
  return name;
}

// No padding, unlike the part names: 3 gives Element3SampleNumber. The longest int makes 30
// characters plus the terminating zero, which fits the 32.
std::string elementSampleNumberName(int element) {
  char name[32];
  std::snprintf(name, sizeof name, "Element%dSampleNumber", element);
  return name;
}

// Each field is looked up on its own, so the order in the file does not matter and unknown
// children are ignored. A missing number and a written 0 look the same afterwards.
SoundDescription soundDescriptionFrom(const DescriptionFields& fields) {
  SoundDescription d;
  d.contentNumber = fields.integer(field::kContentNumber);
  d.uuid = fields.text(field::kUuid);
  d.order = fields.integer(field::kOrder);
  d.tag1 = fields.text(field::kTag1);
  d.tag2 = fields.text(field::kTag2);
  d.commercial = fields.boolean(field::kCommercial);
  d.favorite = fields.boolean(field::kFavorite);
  return d;
}

// Malformed numbers are not reported: a SubCategory of "12abc" reads as 12, and "abc" as 0.
ElementDescription elementDescriptionFrom(const DescriptionFields& fields) {
  ElementDescription d;
  d.contentNumber = fields.integer(field::kContentNumber);
  d.uuid = fields.text(field::kUuid);
  d.order = fields.integer(field::kOrder);
  d.tag1 = fields.text(field::kTag1);
  d.tag2 = fields.text(field::kTag2);
  d.subCategory = fields.integer(field::kSubCategory);
  d.commercial = fields.boolean(field::kCommercial);
  d.favorite = fields.boolean(field::kFavorite);
  return d;
}

WaveformDescription waveformDescriptionFrom(const DescriptionFields& fields) {
  WaveformDescription d;
  d.contentNumber = fields.integer(field::kContentNumber);
  d.uuid = fields.text(field::kUuid);
  d.order = fields.integer(field::kOrder);
  d.tag1 = fields.text(field::kTag1);
  d.tag2 = fields.text(field::kTag2);
  d.mainCategory = fields.integer(field::kMainCategory);
  d.subCategory = fields.integer(field::kSubCategory);
  d.commercial = fields.boolean(field::kCommercial);
  return d;
}

// Numbers beyond 32 bits are clamped, so a DataSize of "3000000000" reads as 2147483647.
SampleDescription sampleDescriptionFrom(const DescriptionFields& fields) {
  SampleDescription d;
  d.waveformNumber = fields.integer(field::kWaveformNumber);
  d.keybankNumber = fields.integer(field::kKeybankNumber);
  d.dataSize = fields.integer(field::kDataSize);
  return d;
}

ProjectDescription projectDescriptionFrom(const DescriptionFields& fields) {
  ProjectDescription d;
  d.uuid = fields.text(field::kUuid);
  d.order = fields.integer(field::kOrder);
  d.tag1 = fields.text(field::kTag1);
  d.tag2 = fields.text(field::kTag2);
  d.commercial = fields.boolean(field::kCommercial);
  // The index comes from the number in the name, not the place in the file: if only
  // Part03SoundNumber is present, partSoundNumbers[2] gets its value and the others are 0.
  for (int k = 1; k <= kProjectPartCount; ++k) d.partSoundNumbers[k - 1] = fields.integer(partSoundNumberName(k));
  for (int k = 1; k <= kProjectElementCount; ++k) {
    d.elementSampleNumbers[k - 1] = fields.integer(elementSampleNumberName(k));
  }
  return d;
}

// The caller must know the kind of the file: a sample description read as a sound succeeds with
// every field at its default, because the two kinds share no field names.
Result<SoundDescription> readSoundDescription(const std::string& path) { return readAs(path, soundDescriptionFrom); }
Result<ElementDescription> readElementDescription(const std::string& path) {
  return readAs(path, elementDescriptionFrom);
}
Result<WaveformDescription> readWaveformDescription(const std::string& path) {
  return readAs(path, waveformDescriptionFrom);
}
Result<SampleDescription> readSampleDescription(const std::string& path) {
  return readAs(path, sampleDescriptionFrom);
}
Result<ProjectDescription> readProjectDescription(const std::string& path) {
  return readAs(path, projectDescriptionFrom);
}

Result<std::string> serializeDescription(const SoundDescription& d) { return serializeAs<DescriptionText>(kSoundRoot, d); }
Result<std::string> serializeDescription(const ElementDescription& d) {
  return serializeAs<DescriptionText>(kElementRoot, d);
}
Result<std::string> serializeDescription(const WaveformDescription& d) {
  return serializeAs<DescriptionText>(kWaveformRoot, d);
}
Result<std::string> serializeDescription(const SampleDescription& d) {
  return serializeAs<DescriptionText>(kSampleRoot, d);
}
Result<std::string> serializeDescription(const ProjectDescription& d) {
  return serializeAs<DescriptionText>(kProjectRoot, d);
}

// Unlike the direct text, this can fail: DescriptionBuilder reports a rejected name or lack of
// memory through serialize.
Result<std::string> serializeDescriptionAsDocument(const SoundDescription& d) {
  return serializeAs<DescriptionBuilder>(kSoundRoot, d);
}
Result<std::string> serializeDescriptionAsDocument(const ElementDescription& d) {
  return serializeAs<DescriptionBuilder>(kElementRoot, d);
}
Result<std::string> serializeDescriptionAsDocument(const WaveformDescription& d) {
  return serializeAs<DescriptionBuilder>(kWaveformRoot, d);
}
Result<std::string> serializeDescriptionAsDocument(const SampleDescription& d) {
  return serializeAs<DescriptionBuilder>(kSampleRoot, d);
}
Result<std::string> serializeDescriptionAsDocument(const ProjectDescription& d) {
  return serializeAs<DescriptionBuilder>(kProjectRoot, d);
}

// The saved text comes from DescriptionText, the same as serializeDescription returns; flush is
// passed on to writeFileAtomically.
Status writeDescription(const std::string& path, const SoundDescription& d, Flush flush) { return writeAs(path, kSoundRoot, d, flush); }
Status writeDescription(const std::string& path, const ElementDescription& d, Flush flush) {
  return writeAs(path, kElementRoot, d, flush);
}
Status writeDescription(const std::string& path, const WaveformDescription& d, Flush flush) {
  return writeAs(path, kWaveformRoot, d, flush);
}
Status writeDescription(const std::string& path, const SampleDescription& d, Flush flush) { return writeAs(path, kSampleRoot, d, flush); }
Status writeDescription(const std::string& path, const ProjectDescription& d, Flush flush) {
  return writeAs(path, kProjectRoot, d, flush);
}

}  // namespace carrow
