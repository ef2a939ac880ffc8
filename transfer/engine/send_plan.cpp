/*
 * Checks a whole transfer against its directory before any of it is sent and turns the description
 * files into a SendPlan. planSend() runs one Planner: counts first, then samples, waveforms, and
 * the elements, sounds and project that the file type calls for. A step either adds its piece to
 * the plan or records a refusal, and the first refusal ends the run with a result code and reason
 * but no plan. Data files are only measured here, not opened. countPiecesInDirectory() works apart
 * from this and judges by file names alone.
 */
#include "transfer/engine/send_plan.h"

#include <carrow.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "transfer/content/description_reader.h"
#include "transfer/content/descriptions.h"
#include "transfer/content/text.h"
#include "transfer/framing/file_names.h"
#include "transfer/framing/protocol.h"

namespace carrow {
namespace {

// Why a plan was refused: the result code and a line for the log.
struct Refusal {
  int result;
  std::string reason;
};

// A file of the directory: its name there and its whole path (for
// messages and for the send, which opens data files by path).
struct DirectoryFile {
  std::string name;
  std::string path;
};

// Good for one run(), which moves plan_ out. The parameters are held by reference and have to
// outlive the planner. It owns the directory descriptor, so it cannot be copied: two copies would
// close the same descriptor.
class Planner {
 public:
  // The directory is opened once, and its files are looked up in it by
  // name: the path to it is walked once instead of once per file. When it
  // cannot be opened so, files are looked up by their paths, which then
  // fail as they would have.
  explicit Planner(const SendParameters& parameters)
      : p_(parameters), directoryFd_(::open(parameters.directory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)) {}
  ~Planner() {
    if (directoryFd_ >= 0) ::close(directoryFd_);
  }
  Planner(const Planner&) = delete;
  Planner& operator=(const Planner&) = delete;

  PlanOutcome run();

 private:
  DirectoryFile file(std::string name) const {
    // Joined before name is moved from; the other order would join a moved-from string.
    std::string path = joinPath(p_.directory, name);
    return DirectoryFile{std::move(name), std::move(path)};
  }
  // The dereference relies on contentFileName() returning a name, so planCounts() has to reject an
  // unknown file type before the first call.
  DirectoryFile path(uint8_t type, int index, std::string_view extension) const {
    return file(*contentFileName(p_.fileType, type, index, extension));
  }
  DirectoryFile samplePath(int index, std::string_view extension) const {
    return file(sampleFileName(index, extension));
  }
  // Where and under which name the file is looked up.
  int lookupFd() const { return directoryFd_ >= 0 ? directoryFd_ : AT_FDCWD; }
  // Belongs with lookupFd(): the bare name for the open directory, the joined path for AT_FDCWD.
  // Mixing the two would look in the wrong place.
  const std::string& lookupName(const DirectoryFile& f) const { return directoryFd_ >= 0 ? f.name : f.path; }

  // Returns false so that a check can record its reason and fail in one statement. The first
  // reason is kept. run() reads refusal_ after a failure, so a step that can fail has to come
  // through here.
  bool refuse(int result, std::string reason) {
    if (!refusal_) refusal_ = Refusal{result, std::move(reason)};
    return false;
  }

  // A description that exists, is well-formed and has at least one field.
  bool readFields(const DirectoryFile& description, DescriptionFields& fields) {
    Result<DescriptionFields> read = readDescriptionFileAt(lookupFd(), lookupName(description), description.path);
    if (!read) return refuse(CARROW_RESULT_INVALID_CONTENT, read.message());
    if (read->children.empty()) return refuse(CARROW_RESULT_INVALID_CONTENT, description.path + " has no fields");
    fields = std::move(read.value());
    return true;
  }

  // Takes 64 bits so that values arrive unnarrowed; callers cast to the smaller field only after
  // the check. The reason starts with what, as in "sound count 20000 does not fit 14 bits".
  bool check14(int64_t value, const std::string& what) {
    return fits14Bits(value) || refuse(CARROW_RESULT_OUT_OF_RANGE, what + " " + std::to_string(value) +
                                                                       " does not fit 14 bits");
  }
  bool check28(int64_t value, const std::string& what) {
    return fits28Bits(value) || refuse(CARROW_RESULT_OUT_OF_RANGE, what + " " + std::to_string(value) +
                                                                       " does not fit 28 bits");
  }
  bool check7(int64_t value, const std::string& what) {
    return fits7Bits(value) || refuse(CARROW_RESULT_OUT_OF_RANGE, what + " " + std::to_string(value) +
                                                                      " does not fit 7 bits");
  }

  // Size of the data file at path; 0 for a missing one. False (refused)
  // for anything that is there but is not a readable regular file.
  bool dataFileSize(const DirectoryFile& data, uint64_t& size) {
    const std::string& path = data.path;
    struct stat status;
    // Flag 0 follows symbolic links, so a link to a regular file counts as that file. A missing
    // file gives size 0 and the caller decides: a sample announcing 0 bytes passes, one announcing
    // 5 is refused.
    if (::fstatat(lookupFd(), lookupName(data).c_str(), &status, 0) != 0) {
      if (errno == ENOENT) {
        size = 0;
        return true;
      }
      return refuse(CARROW_RESULT_INVALID_CONTENT,
                    "cannot inspect " + path + ": " + std::generic_category().message(errno));
    }
    if (!S_ISREG(status.st_mode)) return refuse(CARROW_RESULT_INVALID_CONTENT, path + " is not a regular file");
    size = static_cast<uint64_t>(status.st_size);
    return true;
  }

  bool planCounts();
  bool planSample(int index);
  bool planItem(uint8_t type, int index, PlannedItem& item);
  bool planProject();

  const SendParameters& p_;
  const int directoryFd_;  // -1 when the directory could not be opened
  SendPlan plan_;
  std::optional<Refusal> refusal_;
};

// Returns a string of its own, so the plan stays valid once the parsed description is gone.
std::string cutTag(const std::string& tag) { return std::string(truncateUtf8(tag, kTagMaxBytes)); }

// Runs before any file is looked up, and tests the file type first because file names are derived
// from it. A project's number is not checked, since no planned piece takes it over.
bool Planner::planCounts() {
  if (p_.fileType >= kFileTypeCount) {
    return refuse(CARROW_RESULT_OUT_OF_RANGE, "file type " + std::to_string(p_.fileType) + " is not 0-3");
  }
  if (p_.fileType != static_cast<uint8_t>(FileType::Project) && !check14(p_.number, "content number")) return false;
  if (!check14(p_.soundCount, "sound count") || !check14(p_.elementCount, "element count") ||
      !check14(p_.waveformCount, "waveform count") || !check14(p_.sampleCount, "sample count")) {
    return false;
  }
  // 14 bits alone would allow 16383 samples; the dump header ends at 993, so 994 is refused here.
  if (p_.sampleCount > kMaxSamplesPerSend) {
    return refuse(CARROW_RESULT_OUT_OF_RANGE, std::to_string(p_.sampleCount) +
                                                  " samples do not fit one dump header");
  }
  return true;
}

uint32_t checkedEncodedSize(uint32_t decoded) { return getEncodedByteCount(decoded); }

bool Planner::planSample(int index) {
  const DirectoryFile description = samplePath(index, kDescriptionExtension);
  DescriptionFields fields;
  if (!readFields(description, fields)) return false;
  const SampleDescription d = sampleDescriptionFrom(fields);
  const std::string where = description.path + ": ";
  // The casts below depend on these ranges: 14 bits fit a uint16_t, 28 bits a uint32_t.
  if (!check14(d.waveformNumber, where + "WaveformNumber") || !check14(d.keybankNumber, where + "KeybankNumber") ||
      !check28(d.dataSize, where + "DataSize")) {
    return false;
  }
  PlannedSample sample;
  sample.waveformNumber = static_cast<uint16_t>(d.waveformNumber);
  sample.keybankNumber = static_cast<uint16_t>(d.keybankNumber);
  sample.dataSize = static_cast<uint32_t>(d.dataSize);
  sample.encodedSize = checkedEncodedSize(sample.dataSize);
  // The first packet carries 2 bytes besides the data, so 2998 encoded bytes still fit one packet,
  // while 2999 make 3001 and take two.
  const uint32_t packets = packetCountFor(sample.encodedSize, 2);
  if (packets > kMaxPacketsPerPiece) {
    return refuse(CARROW_RESULT_OUT_OF_RANGE, where + "DataSize " + std::to_string(sample.dataSize) +
                                                  " needs more than 16383 packets");
  }
  sample.packetCount = static_cast<uint16_t>(packets);
  const DirectoryFile data = samplePath(index, kDataExtension);
  sample.dataPath = data.path;
  uint64_t size = 0;
  if (!dataFileSize(data, size)) return false;
  // A longer file is accepted: with 1000 bytes present and 800 announced, the sample adds 800 to
  // the total.
  if (size < sample.dataSize) {
    return refuse(CARROW_RESULT_INVALID_CONTENT, sample.dataPath + " holds " + std::to_string(size) +
                                                     " bytes, its description announces " +
                                                     std::to_string(sample.dataSize));
  }
  plan_.totalFileSize += sample.dataSize;
  plan_.samples.push_back(std::move(sample));
  return true;
}

// Fills item in place from one description. After a failure item may be half filled; run() then
// drops it instead of adding it to the plan.
bool Planner::planItem(uint8_t type, int index, PlannedItem& item) {
  const DirectoryFile description = path(type, index, kDescriptionExtension);
  DescriptionFields fields;
  if (!readFields(description, fields)) return false;
  const std::string where = description.path + ": ";
  const bool topLevel = type == p_.fileType;

  int32_t contentNumber = 0;
  std::string uuid;
  int32_t order = 0;
  std::string tag1;
  std::string tag2;
  // Each type has its own description struct, so the shared values go to locals and are checked
  // once after the switch. Categories are checked in their cases, and what a type lacks keeps its
  // PlannedItem default, such as favorite for a waveform.
  switch (static_cast<FileType>(type)) {
    case FileType::Sound: {
      const SoundDescription d = soundDescriptionFrom(fields);
      contentNumber = d.contentNumber;
      uuid = d.uuid;
      order = d.order;
      tag1 = d.tag1;
      tag2 = d.tag2;
      item.commercial = d.commercial;
      item.favorite = d.favorite;
      break;
    }
    case FileType::Element: {
      const ElementDescription d = elementDescriptionFrom(fields);
      contentNumber = d.contentNumber;
      uuid = d.uuid;
      order = d.order;
      tag1 = d.tag1;
      tag2 = d.tag2;
      if (!check7(d.subCategory, where + "SubCategory")) return false;
      item.subCategory = static_cast<uint8_t>(d.subCategory);
      item.commercial = d.commercial;
      item.favorite = d.favorite;
      break;
    }
    case FileType::Waveform: {
      const WaveformDescription d = waveformDescriptionFrom(fields);
      contentNumber = d.contentNumber;
      uuid = d.uuid;
      order = d.order;
      tag1 = d.tag1;
      tag2 = d.tag2;
      if (!check7(d.mainCategory, where + "MainCategory") || !check7(d.subCategory, where + "SubCategory")) {
        return false;
      }
      item.mainCategory = static_cast<uint8_t>(d.mainCategory);
      item.subCategory = static_cast<uint8_t>(d.subCategory);
      item.commercial = d.commercial;
      break;
    }
    case FileType::Project:
      return false;  // not an item
  }
  // The piece the transfer is about takes the requested number, already checked by planCounts().
  // In a sound transfer with number 12 the sound gets 12 whatever its description says, while its
  // waveforms keep their described numbers.
  if (topLevel) {
    item.number = p_.number;
  } else {
    if (!check14(contentNumber, where + "ContentNumber")) return false;
    item.number = static_cast<uint16_t>(contentNumber);
  }
  if (!check28(order, where + "Order")) return false;
  item.order = static_cast<uint32_t>(order);
  // Text that is no UUID does not refuse the send.
  item.uuid = parseUuid(uuid).value_or(UuidBytes{});
  item.tag1 = cutTag(tag1);
  item.tag2 = cutTag(tag2);
  const DirectoryFile data = path(type, index, kDataExtension);
  item.dataPath = data.path;
  uint64_t size = 0;
  if (!dataFileSize(data, size)) return false;
  // 3000 bytes pass and 3001 are refused; a missing file counts as 0 and passes. Sounds and
  // elements have no size check here.
  if (type == static_cast<uint8_t>(FileType::Waveform) && size > kMaxWaveformDataSize) {
    return refuse(CARROW_RESULT_OUT_OF_RANGE, item.dataPath + " holds " + std::to_string(size) +
                                                  " bytes, more than a waveform message carries");
  }
  return true;
}

bool Planner::planProject() {
  const DirectoryFile description = path(0, 0, kDescriptionExtension);
  DescriptionFields fields;
  if (!readFields(description, fields)) return false;
  const ProjectDescription d = projectDescriptionFrom(fields);
  const std::string where = description.path + ": ";
  PlannedProject project;
  if (!check28(d.order, where + "Order")) return false;
  project.order = static_cast<uint32_t>(d.order);
  project.tag1 = cutTag(d.tag1);
  project.tag2 = cutTag(d.tag2);
  project.commercial = d.commercial;
  // The bounds come from the plan's arrays, 11 sounds and 8 samples. Names count from 1 and the
  // arrays from 0, so a bad value at index 0 is reported under the name for 1.
  for (size_t i = 0; i < project.soundNumbers.size(); ++i) {
    if (!check14(d.partSoundNumbers[i], where + partSoundNumberName(static_cast<int>(i) + 1))) return false;
    project.soundNumbers[i] = static_cast<uint16_t>(d.partSoundNumbers[i]);
  }
  for (size_t i = 0; i < project.sampleNumbers.size(); ++i) {
    if (!check14(d.elementSampleNumbers[i], where + elementSampleNumberName(static_cast<int>(i) + 1))) {
      return false;
    }
    project.sampleNumbers[i] = static_cast<uint16_t>(d.elementSampleNumbers[i]);
  }
  const DirectoryFile data = path(0, 0, kDataExtension);
  project.dataPath = data.path;
  uint64_t size = 0;
  if (!dataFileSize(data, size)) return false;
  // Only too short a file is refused; a longer one passes.
  if (size < kProjectDataSize) {
    return refuse(CARROW_RESULT_INVALID_CONTENT, project.dataPath + " holds " + std::to_string(size) +
                                                     " bytes, a project needs " + std::to_string(kProjectDataSize));
  }
  plan_.project = std::move(project);
  return true;
}

PlanOutcome Planner::run() {
  plan_.parameters = p_;
  bool ok = planCounts();
  // ok guards every loop, so no further description is read after the first failure. Samples and
  // waveforms are planned whatever the file type.
  for (int i = 0; ok && i < p_.sampleCount; ++i) ok = planSample(i);
  for (int i = 0; ok && i < p_.waveformCount; ++i) {
    PlannedItem item;
    ok = planItem(static_cast<uint8_t>(FileType::Waveform), i, item);
    if (ok) plan_.waveforms.push_back(std::move(item));
  }
  // Only the stages the file type sends: a sound transfer sends no
  // elements, an element transfer no sounds, a waveform transfer neither.
  const auto type = static_cast<FileType>(p_.fileType);
  const bool sendsElements = type == FileType::Project || type == FileType::Element;
  const bool sendsSounds = type == FileType::Project || type == FileType::Sound;
  for (int i = 0; ok && sendsElements && i < p_.elementCount; ++i) {
    PlannedItem item;
    ok = planItem(static_cast<uint8_t>(FileType::Element), i, item);
    if (ok) plan_.elements.push_back(std::move(item));
  }
  for (int i = 0; ok && sendsSounds && i < p_.soundCount; ++i) {
    PlannedItem item;
    ok = planItem(static_cast<uint8_t>(FileType::Sound), i, item);
    if (ok) plan_.sounds.push_back(std::move(item));
  }
  if (ok && type == FileType::Project) ok = planProject();
  if (!ok) return PlanOutcome{refusal_->result, refusal_->reason, std::nullopt};

  // Progress counts every piece passed in, as the header's totals do.
  plan_.totalFileSize += uint64_t{kWaveformDataSize} * static_cast<uint64_t>(p_.waveformCount) +
                         uint64_t{kElementDataSize} * static_cast<uint64_t>(p_.elementCount) +
                         uint64_t{kSoundDataSize} * static_cast<uint64_t>(p_.soundCount);
  // Samples are in the total already, added by planSample() with their announced sizes. The fixed
  // sizes follow the requested counts, not the planned vectors: a sound transfer with elementCount
  // 2 counts two elements although plan_.elements is empty.
  if (type == FileType::Project) plan_.totalFileSize += kProjectDataSize;
  return PlanOutcome{0, {}, std::move(plan_)};
}

// substr() clamps to the text's length, so a text shorter than the prefix simply compares unequal.
bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

}  // namespace

// Rounds up: 6000 bytes plus 2 give 6002, and (6002 + 2999) / 3000 is 3. Nothing to carry gives 0.
// A count too large for the return type becomes UINT32_MAX, so it still fails a limit check
// instead of wrapping to a small number.
uint32_t packetCountFor(uint64_t encodedSize, uint32_t firstPacketExtra) {
  const uint64_t payload = encodedSize + firstPacketExtra;
  const uint64_t packets = (payload + kMaxPacketPayload - 1) / kMaxPacketPayload;
  return packets > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(packets);
}

PlanOutcome planSend(const SendParameters& parameters) { return Planner(parameters).run(); }

PieceCounts countPiecesInDirectory(const std::string& directory, uint8_t fileType) {
  PieceCounts counts;
  std::error_code error;
  std::filesystem::directory_iterator it(directory, error);
  // A directory that cannot be opened counts like an empty one.
  if (error) return counts;
  const bool project = fileType == static_cast<uint8_t>(FileType::Project);
  for (const std::filesystem::directory_entry& entry : it) {
    const std::string name = entry.path().filename().string();
    if (entry.path().extension() != ".xml") continue;
    if (project) {
      // These three bare names are no pieces of a project. Beyond them only the prefix matters, so
      // sound0.xml and sound10.xml add 1 each.
      if (name == "sound.xml" || name == "element.xml" || name == "waveform.xml") continue;
      if (startsWith(name, "sound")) {
        ++counts.sounds;
      } else if (startsWith(name, "element")) {
        ++counts.elements;
      } else if (startsWith(name, "waveform")) {
        ++counts.waveforms;
      } else if (startsWith(name, "sample")) {
        ++counts.samples;
      }
      continue;
    }
    // Outside a project the own item is set to 1, not counted up: several sound files still give
    // 1, and in an element transfer they give 0.
    if (startsWith(name, "sound")) {
      if (fileType == static_cast<uint8_t>(FileType::Sound)) counts.sounds = 1;
    } else if (startsWith(name, "element")) {
      if (fileType == static_cast<uint8_t>(FileType::Element)) counts.elements = 1;
    } else if (startsWith(name, "waveform")) {
      if (counts.waveforms < 2) ++counts.waveforms;
    } else if (startsWith(name, "sample")) {
      if (counts.samples < 4) ++counts.samples;
    }
  }
  return counts;
}

}  // namespace carrow
