/*
 * Stores a bundle as a directory of paired files, an XML description and a raw data file per
 * piece, reads such a directory back into a bundle, and lists in words how two bundles differ.
 * Writing builds a libxml2 document for a piece and replaces the target file by rename; reading
 * parses the description into a map of named fields, converts them and then loads the data file.
 * Writer and reader share a naming scheme: pieces are numbered from 0 without gaps, while the
 * top-level item has its bare kind as name. The first failure ends a read or write, with its cause
 * in the caller's optional error string.
 */
#include "sim/content/content_directory.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>

#include "sim/content/description_xml.h"
#include "sim/content/xml_text.h"

namespace sim::content {

namespace fs = std::filesystem;

namespace {

// ---- small file helpers ---------------------------------------------------

bool readWholeFile(const fs::path& path, Bytes& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  // assign replaces whatever out held. An empty file gives an empty vector and still counts as
  // read.
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

// Writes through a temporary file and a rename, so a reader never sees half
// a file.
// False with "cannot write PATH: <cause>" in error.
bool writeWholeFile(const fs::path& path, const void* data, std::size_t size, std::string* error) {
  // The temporary file sits beside its target ("project.bin" is written as "project.bin.part"), so
  // the rename stays within one directory.
  fs::path tmp = path;
  tmp += ".part";
  // Shared exit for failures: reports the cause and deletes the partial file. An error from the
  // removal itself is dropped, so the caller sees the original cause.
  auto fail = [&](const std::string& cause) {
    if (error) *error = "cannot write " + path.string() + ": " + cause;
    std::error_code ignored;
    fs::remove(tmp, ignored);
    return false;
  };
  {
    // Cleared so that a stale value from an earlier call is not reported as the cause. If the
    // stream fails without setting errno, EIO stands in for it.
    errno = 0;
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) return fail(std::strerror(errno ? errno : EIO));
    out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
    // Pushes buffered bytes out while failure can still be noticed. Left to the destructor, a full
    // disk would go unreported and a cut file would be renamed into place.
    out.flush();
    if (!out) return fail(std::strerror(errno ? errno : EIO));
  }
  // The stream was closed at the end of the block above, so a finished file is moved. An existing
  // target is replaced.
  std::error_code ec;
  fs::rename(tmp, path, ec);
  if (ec) return fail(ec.message());
  return true;
}

// The extension comes without its dot and the number is not padded: "sample", 0 and "xml" give
// "sample0.xml".
std::string numbered(const char* stem, std::size_t i, const char* ext) {
  return std::string(stem) + std::to_string(i) + "." + ext;
}

// ---- writing descriptions -------------------------------------------------

class Description {
 public:
  explicit Description(const char* root) : doc_(xmlNewDoc(BAD_CAST "1.0"), xmlFreeDoc) {
    root_ = xmlNewNode(nullptr, BAD_CAST root);
    xmlDocSetRootElement(doc_.get(), root_);
  }
  // xmlNewTextChild escapes characters such as & and <, so tags may contain them; xmlNewChild
  // would take an & as the start of an entity reference. Elements appear in the file in the order
  // of these calls.
  void text(const char* name, const std::string& value) {
    std::string clean = xmlSafeText(value);
    xmlNewTextChild(root_, nullptr, BAD_CAST name, BAD_CAST clean.c_str());
  }
  void integer(const char* name, long long value) { text(name, std::to_string(value)); }
  void boolean(const char* name, bool value) { text(name, value ? "true" : "false"); }
  bool save(const fs::path& path, std::string* error) const {
    xmlChar* buffer = nullptr;
    int size = 0;
    // libxml2 allocates the buffer, which has to go back through xmlFree. The function returns
    // nothing, so a null buffer is how failure shows. The final 1 asks for indented output.
    xmlDocDumpFormatMemoryEnc(doc_.get(), &buffer, &size, "utf-8", 1);
    if (!buffer) {
      if (error) *error = "cannot write " + path.string() + ": out of memory";
      return false;
    }
    bool ok = writeWholeFile(path, buffer, static_cast<std::size_t>(size), error);
    xmlFree(buffer);
    return ok;
  }

 private:
  // Owns the whole tree, root element included, so root_ is a borrowed pointer that must not be
  // freed separately. Moving a Description out of a builder function keeps root_ valid, because
  // the nodes themselves do not move.
  std::unique_ptr<xmlDoc, void (*)(xmlDocPtr)> doc_;
  xmlNodePtr root_ = nullptr;
};

// Commercial is shared by the three item kinds as well, but each builder adds it after its
// category elements. readCommon can still read it with the others, since fields are looked up by
// name and not by position.
void describeCommon(Description& d, const ItemPiece& item) {
  d.integer("ContentNumber", item.contentNumber);
  d.text("UUID", uuidText(item.uuid));
  d.integer("Order", item.order);
  d.text("Tag1", item.tag1);
  d.text("Tag2", item.tag2);
}

Description soundDescription(const ItemPiece& s) {
  Description d("SoundData");
  describeCommon(d, s);
  d.boolean("Commercial", s.commercial);
  d.boolean("Favorite", s.favorite);
  return d;
}

Description elementDescription(const ItemPiece& e) {
  Description d("ElementData");
  describeCommon(d, e);
  d.integer("SubCategory", e.subCategory);
  d.boolean("Commercial", e.commercial);
  d.boolean("Favorite", e.favorite);
  return d;
}

Description waveformDescription(const ItemPiece& w) {
  Description d("WaveformData");
  describeCommon(d, w);
  d.integer("MainCategory", w.mainCategory);
  d.integer("SubCategory", w.subCategory);
  d.boolean("Commercial", w.commercial);
  return d;
}

Description sampleDescription(const SamplePiece& s) {
  Description d("SampleData");
  d.integer("WaveformNumber", s.waveformNumber);
  d.integer("KeybankNumber", s.keybankNumber);
  // Taken from the data itself, so it matches the .bin file written beside it; readSample refuses
  // the pair when the two disagree.
  d.integer("DataSize", static_cast<long long>(s.data.size()));
  return d;
}

// Unlike the other items, a project has its UUID written as the text it holds, without conversion
// from bytes, and gets no ContentNumber.
Description projectDescription(const ProjectPiece& p) {
  Description d("ProjectData");
  d.text("UUID", p.uuid);
  d.integer("Order", p.order);
  d.text("Tag1", p.tag1);
  d.text("Tag2", p.tag2);
  d.boolean("Commercial", p.commercial);
  char name[32];
  for (int k = 1; k <= 11; ++k) {
    // Names count from 1 with two digits while the array counts from 0: Part01SoundNumber is
    // soundNumbers[0] and Part11SoundNumber is soundNumbers[10]. readProject and compareBundles
    // build the same names, so a change here must be made there too.
    std::snprintf(name, sizeof name, "Part%02dSoundNumber", k);
    d.integer(name, p.soundNumbers[k - 1]);
  }
  for (int k = 1; k <= 8; ++k) {
    std::snprintf(name, sizeof name, "Element%dSampleNumber", k);
    d.integer(name, p.sampleNumbers[k - 1]);
  }
  return d;
}

// ---- reading descriptions -------------------------------------------------

using Fields = DescriptionFields;

// A description file, read up to one byte beyond the largest description
// taken, so that a larger one is noticed without reading it all.
std::optional<Fields> readDescription(const fs::path& path, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (error) *error = path.filename().string() + " is missing";
    return std::nullopt;
  }
  std::string bytes(kMaxDescriptionBytes + 1, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Reaching the end before the buffer is full sets the fail bit, which is the normal case here.
  // Only bad() means a real read error.
  if (in.bad()) {
    if (error) *error = path.filename().string() + " cannot be read";
    return std::nullopt;
  }
  // Cuts off the zero fill: a 300-byte file leaves exactly 300 bytes for the parser.
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  std::string reason;
  std::optional<Fields> fields = parseDescriptionXml(bytes, &reason);
  if (!fields && error) *error = path.filename().string() + ": " + reason;
  return fields;
}

// A missing field reads as 0 and is not an error. booleanOf and textOf follow the same rule with
// false and empty text, so a sparse description still loads.
long long integerOf(const Fields& f, const char* name) {
  auto it = f.find(name);
  return it == f.end() ? 0 : parseLeadingInteger(it->second);
}

bool booleanOf(const Fields& f, const char* name) {
  auto it = f.find(name);
  return it != f.end() && parseLeadingBoolean(it->second);
}

std::string textOf(const Fields& f, const char* name) {
  auto it = f.find(name);
  return it == f.end() ? std::string() : it->second;
}

void readCommon(const Fields& f, ItemPiece& item) {
  item.contentNumber = static_cast<std::uint16_t>(integerOf(f, "ContentNumber"));
  // Text that parseUuid rejects, or a missing field, becomes sixteen zero bytes; the item is still
  // read.
  item.uuid = parseUuid(textOf(f, "UUID")).value_or(std::array<std::uint8_t, 16>{});
  item.order = static_cast<std::uint32_t>(integerOf(f, "Order"));
  item.tag1 = textOf(f, "Tag1");
  item.tag2 = textOf(f, "Tag2");
  item.commercial = booleanOf(f, "Commercial");
}

enum class ItemKind { Sound, Element, Waveform };

// Reads the pair stem.xml and stem.bin. Fields that do not belong to the kind are not looked up
// and keep their defaults, which lets compareItems compare the same set of fields for all kinds.
std::optional<ItemPiece> readItem(const fs::path& dir, const std::string& stem, ItemKind kind, std::string* error) {
  auto fields = readDescription(dir / (stem + ".xml"), error);
  if (!fields) return std::nullopt;
  ItemPiece item;
  readCommon(*fields, item);
  if (kind != ItemKind::Waveform) item.favorite = booleanOf(*fields, "Favorite");
  if (kind == ItemKind::Waveform) item.mainCategory = static_cast<std::uint8_t>(integerOf(*fields, "MainCategory"));
  if (kind != ItemKind::Sound) item.subCategory = static_cast<std::uint8_t>(integerOf(*fields, "SubCategory"));
  if (!readWholeFile(dir / (stem + ".bin"), item.data)) {
    if (error) *error = stem + ".bin is missing";
    return std::nullopt;
  }
  return item;
}

std::optional<SamplePiece> readSample(const fs::path& dir, std::size_t i, std::string* error) {
  auto fields = readDescription(dir / numbered("sample", i, "xml"), error);
  if (!fields) return std::nullopt;
  SamplePiece s;
  s.waveformNumber = static_cast<std::uint16_t>(integerOf(*fields, "WaveformNumber"));
  s.keybankNumber = static_cast<std::uint16_t>(integerOf(*fields, "KeybankNumber"));
  long long size = integerOf(*fields, "DataSize");
  std::string bin = numbered("sample", i, "bin");
  if (!readWholeFile(dir / bin, s.data)) {
    if (error) *error = bin + " is missing";
    return std::nullopt;
  }
  // The sign is tested first because the cast would turn a negative size into a huge positive one.
  // A description announcing 100 bytes beside a file of 96 is refused; one without DataSize counts
  // as 0 and fits only an empty file.
  if (size < 0 || static_cast<std::size_t>(size) != s.data.size()) {
    if (error)
      *error = bin + " holds " + std::to_string(s.data.size()) + " bytes; its description announces " +
               std::to_string(size);
    return std::nullopt;
  }
  return s;
}

std::optional<ProjectPiece> readProject(const fs::path& dir, std::string* error) {
  auto fields = readDescription(dir / "project.xml", error);
  if (!fields) return std::nullopt;
  ProjectPiece p;
  p.uuid = textOf(*fields, "UUID");
  p.order = static_cast<std::uint32_t>(integerOf(*fields, "Order"));
  p.tag1 = textOf(*fields, "Tag1");
  p.tag2 = textOf(*fields, "Tag2");
  p.commercial = booleanOf(*fields, "Commercial");
  char name[32];
  for (int k = 1; k <= 11; ++k) {
    std::snprintf(name, sizeof name, "Part%02dSoundNumber", k);
    p.soundNumbers[k - 1] = static_cast<std::uint16_t>(integerOf(*fields, name));
  }
  for (int k = 1; k <= 8; ++k) {
    std::snprintf(name, sizeof name, "Element%dSampleNumber", k);
    p.sampleNumbers[k - 1] = static_cast<std::uint16_t>(integerOf(*fields, name));
  }
  if (!readWholeFile(dir / "project.bin", p.data)) {
    if (error) *error = "project.bin is missing";
    return std::nullopt;
  }
  return p;
}

// The error_code overload does not throw. A path that cannot be examined counts as absent, which
// ends the numbered loops that rely on this.
bool fileExists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

}  // namespace

std::string uuidText(const std::array<std::uint8_t, 16>& uuid) {
  static const char* kHex = "0123456789abcdef";
  std::string s;
  for (std::size_t i = 0; i < 16; ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 give groups of 8-4-4-4-12 digits: 32 digits and 4
    // hyphens make the 36 characters parseUuid requires.
    if (i == 4 || i == 6 || i == 8 || i == 10) s += '-';
    s += kHex[uuid[i] >> 4];
    s += kHex[uuid[i] & 15];
  }
  return s;
}

std::optional<std::array<std::uint8_t, 16>> parseUuid(const std::string& text) {
  if (text.size() != 36) return std::nullopt;
  std::array<std::uint8_t, 16> out{};
  std::size_t byte = 0;
  for (std::size_t i = 0; i < 36;) {
    // These are the hyphen positions of the 8-4-4-4-12 layout. Each group has an even number of
    // digits, so a pair starting at i never straddles a hyphen, and the last pair is at 34 and 35,
    // inside the text.
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return std::nullopt;
      ++i;
      continue;
    }
    auto nibble = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    int hi = nibble(text[i]), lo = nibble(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // The first digit is the high half: "9f" gives 9 * 16 + 15 = 159. The 32 digits fill the 16
    // bytes exactly.
    out[byte++] = static_cast<std::uint8_t>(hi << 4 | lo);
    i += 2;
  }
  return out;
}

bool writeContentDirectory(const Bundle& b, const std::string& dirText, std::string* error) {
  fs::path dir(dirText);
  std::error_code ec;
  // A directory that already exists is not an error.
  fs::create_directories(dir, ec);
  if (ec) {
    if (error) *error = "cannot create " + dirText + ": " + ec.message();
    return false;
  }
  bool ok = true;
  // Once a write has failed, further calls do nothing, so error keeps the first cause and the
  // loops below need no checks. Files written before the failure stay in place.
  auto pair = [&](const std::string& stem, const Description& d, const Bytes& data) {
    if (!ok) return;
    ok = d.save(dir / (stem + ".xml"), error) && writeWholeFile(dir / (stem + ".bin"), data.data(), data.size(), error);
  };
  // In an element bundle with two waveforms and one element the stems are waveform0, waveform1 and
  // element. In a project bundle no item is top-level, so all of them are numbered.
  auto stemOf = [&](FileType kind, const char* stem, std::size_t i, std::size_t count) {
    // The top-level item of a transfer of its own type has the single name.
    if (b.type == kind && i + 1 == count) return std::string(stem);
    return std::string(stem) + std::to_string(i);
  };
  for (std::size_t i = 0; i < b.samples.size(); ++i)
    pair("sample" + std::to_string(i), sampleDescription(b.samples[i]), b.samples[i].data);
  for (std::size_t i = 0; i < b.waveforms.size(); ++i)
    pair(stemOf(FileType::Waveform, "waveform", i, b.waveforms.size()), waveformDescription(b.waveforms[i]),
         b.waveforms[i].data);
  for (std::size_t i = 0; i < b.elements.size(); ++i)
    pair(stemOf(FileType::Element, "element", i, b.elements.size()), elementDescription(b.elements[i]),
         b.elements[i].data);
  for (std::size_t i = 0; i < b.sounds.size(); ++i)
    pair(stemOf(FileType::Sound, "sound", i, b.sounds.size()), soundDescription(b.sounds[i]), b.sounds[i].data);
  if (b.project) pair("project", projectDescription(*b.project), b.project->data);
  return ok;
}

std::optional<Bundle> readContentDirectory(const std::string& dirText, FileType type, std::string* error) {
  fs::path dir(dirText);
  std::error_code ec;
  // Queried once without throwing; the two tests below only inspect this result, so a missing path
  // ends in a message and not in an exception.
  const fs::file_status status = fs::status(dir, ec);
  if (!fs::is_directory(status)) {
    if (error) *error = dirText + (fs::exists(status) ? " is not a directory" : " does not exist");
    return std::nullopt;
  }
  Bundle b;
  b.type = type;
  // The first missing number ends the list: with sample0, sample1 and sample3 present, two samples
  // are read. No samples at all is fine.
  for (std::size_t i = 0; fileExists(dir / numbered("sample", i, "xml")); ++i) {
    auto s = readSample(dir, i, error);
    if (!s) return std::nullopt;
    b.samples.push_back(std::move(*s));
  }
  // Finding no file for number 0 succeeds with an empty list. False means that a description
  // exists but its pair could not be read.
  auto numberedItems = [&](const char* stem, ItemKind kind, std::vector<ItemPiece>& into) {
    for (std::size_t i = 0; fileExists(dir / numbered(stem, i, "xml")); ++i) {
      auto item = readItem(dir, stem + std::to_string(i), kind, error);
      if (!item) return false;
      into.push_back(std::move(*item));
    }
    return true;
  };
  // For the top-level item, which has no number and must exist: here a missing description is an
  // error.
  auto single = [&](const char* stem, ItemKind kind, std::vector<ItemPiece>& into) {
    auto item = readItem(dir, stem, kind, error);
    if (!item) return false;
    into.push_back(std::move(*item));
    return true;
  };
  if (type == FileType::Waveform) {
    if (!single("waveform", ItemKind::Waveform, b.waveforms)) return std::nullopt;
    // The slot number is not stored separately; it is the top-level item's ContentNumber, taken
    // over unchanged.
    b.number = b.waveforms.back().contentNumber;
    return b;
  }
  if (!numberedItems("waveform", ItemKind::Waveform, b.waveforms)) return std::nullopt;
  if (type == FileType::Element) {
    if (!single("element", ItemKind::Element, b.elements)) return std::nullopt;
    b.number = b.elements.back().contentNumber;
    return b;
  }
  if (type == FileType::Sound) {
    if (!single("sound", ItemKind::Sound, b.sounds)) return std::nullopt;
    b.number = b.sounds.back().contentNumber;
    return b;
  }
  // Reached for projects, whose items are all numbered. The project description holds no number,
  // so b.number stays 0 and the caller has to set it if it matters.
  if (!numberedItems("element", ItemKind::Element, b.elements)) return std::nullopt;
  if (!numberedItems("sound", ItemKind::Sound, b.sounds)) return std::nullopt;
  auto project = readProject(dir, error);
  if (!project) return std::nullopt;
  b.project = std::move(*project);
  return b;
}

namespace {

// Brings both ways of writing a waveform number to one form, so they compare equal: 5 becomes
// 8197, and 8197 stays as it is.
std::uint16_t asAddressed(std::uint16_t waveformNumber) {
  return waveformNumber < 8192 ? static_cast<std::uint16_t>(waveformNumber + 8192) : waveformNumber;
}

// Adds a line only when the values differ; a is the value sent and b the one that came back. T is
// std::string or a type std::to_string takes, and the branch must be if constexpr because
// std::to_string has no overload for strings.
template <typename T>
void field(std::vector<std::string>& out, const std::string& where, const char* name, const T& a, const T& b) {
  if (a == b) return;
  if constexpr (std::is_same_v<T, std::string>) {
    out.push_back(where + ": " + name + " \"" + a + "\" came back as \"" + b + "\"");
  } else {
    out.push_back(where + ": " + name + " " + std::to_string(a) + " came back as " + std::to_string(b));
  }
}

void data(std::vector<std::string>& out, const std::string& where, const Bytes& a, const Bytes& b) {
  if (a == b) return;
  if (a.size() != b.size()) {
    out.push_back(where + ": data file of " + std::to_string(a.size()) + " bytes came back with " +
                  std::to_string(b.size()));
    return;
  }
  // Needs no bound: the sizes are equal and the contents are not, so a differing byte exists. For
  // 1 2 3 against 1 2 4 it stops at 2.
  std::size_t i = 0;
  while (a[i] == b[i]) ++i;
  out.push_back(where + ": data files differ from byte " + std::to_string(i));
}

void compareItems(std::vector<std::string>& out, const char* kind, const std::vector<ItemPiece>& a,
                  const std::vector<ItemPiece>& b, bool waveform) {
  // Items are paired by position, so with unequal counts a field-by-field comparison would mostly
  // report shifted neighbours. One line about the counts replaces it.
  if (a.size() != b.size()) {
    out.push_back(std::string(kind) + "s: " + std::to_string(a.size()) + " sent, " + std::to_string(b.size()) +
                  " fetched");
    return;
  }
  for (std::size_t i = 0; i < a.size(); ++i) {
    std::string where = std::string(kind) + " " + std::to_string(i);
    std::uint16_t number = waveform ? asAddressed(a[i].contentNumber) : a[i].contentNumber;
    std::uint16_t back = waveform ? asAddressed(b[i].contentNumber) : b[i].contentNumber;
    field(out, where, "ContentNumber", number, back);
    // Compared as text made from the bytes, so upper or lower case in the description files makes
    // no difference.
    field(out, where, "UUID", uuidText(a[i].uuid), uuidText(b[i].uuid));
    field(out, where, "Order", a[i].order, b[i].order);
    field(out, where, "Tag1", a[i].tag1, b[i].tag1);
    field(out, where, "Tag2", a[i].tag2, b[i].tag2);
    field(out, where, "MainCategory", a[i].mainCategory, b[i].mainCategory);
    field(out, where, "SubCategory", a[i].subCategory, b[i].subCategory);
    field(out, where, "Commercial", a[i].commercial, b[i].commercial);
    field(out, where, "Favorite", a[i].favorite, b[i].favorite);
    data(out, where, a[i].data, b[i].data);
  }
}

}  // namespace

// Takes the bundle sent as a and the one fetched as b; an empty result means no difference was
// found. The bundles' own type and number are not compared.
std::vector<std::string> compareBundles(const Bundle& a, const Bundle& b) {
  std::vector<std::string> out;
  if (a.samples.size() != b.samples.size()) {
    out.push_back("samples: " + std::to_string(a.samples.size()) + " sent, " + std::to_string(b.samples.size()) +
                  " fetched");
  } else {
    for (std::size_t i = 0; i < a.samples.size(); ++i) {
      std::string where = "sample " + std::to_string(i);
      field(out, where, "WaveformNumber", asAddressed(a.samples[i].waveformNumber),
            asAddressed(b.samples[i].waveformNumber));
      field(out, where, "KeybankNumber", a.samples[i].keybankNumber, b.samples[i].keybankNumber);
      data(out, where, a.samples[i].data, b.samples[i].data);
    }
  }
  compareItems(out, "waveform", a.waveforms, b.waveforms, true);
  compareItems(out, "element", a.elements, b.elements, false);
  compareItems(out, "sound", a.sounds, b.sounds, false);
  // When just one side has a project, that is the whole report on it. Past this test both have one
  // or neither has, so checking a.project is enough before both are dereferenced.
  if (a.project.has_value() != b.project.has_value()) {
    out.push_back(a.project ? "the project did not come back" : "a project came back that was not sent");
  } else if (a.project) {
    const ProjectPiece& p = *a.project;
    const ProjectPiece& q = *b.project;
    field(out, "project", "UUID", p.uuid, q.uuid);
    field(out, "project", "Order", p.order, q.order);
    field(out, "project", "Tag1", p.tag1, q.tag1);
    field(out, "project", "Tag2", p.tag2, q.tag2);
    field(out, "project", "Commercial", p.commercial, q.commercial);
    char name[32];
    for (int k = 1; k <= 11; ++k) {
      std::snprintf(name, sizeof name, "Part%02dSoundNumber", k);
      field(out, "project", name, p.soundNumbers[k - 1], q.soundNumbers[k - 1]);
    }
    for (int k = 1; k <= 8; ++k) {
      std::snprintf(name, sizeof name, "Element%dSampleNumber", k);
      field(out, "project", name, p.sampleNumbers[k - 1], q.sampleNumbers[k - 1]);
    }
    data(out, "project", p.data, q.data);
  }
  return out;
}

}  // namespace sim::content
