// Feeds a sequence of arbitrary messages from the instrument to the
// receiver's and the sender's state machines, over a recording environment.
//
// Input: byte 0 picks the machine and how its transfer starts, byte 1 the
// file type; then records of [flags][length: 2 bytes][bytes]. flags picks
// what the record is: the bytes as they are, the bytes wrapped as a bulk
// message with a correct byte count and checksum (so that the fuzzer gets
// past the checksum), an acknowledge of the last message sent (sender),
// a timeout or a host cancel.
//
// Every description a receive writes is read back: it must parse, and
// each piece's description must hold the values the message carried, as
// the library's own unpacking reads them (text cleaned for XML), in the
// very text libxml2 writes for it. Every record's bytes also go through
// the stream decoder in slices, which must decode them as the whole.
//
// Whatever comes, the machines must not crash, must send only complete
// System Exclusive messages whose data bytes have bit 7 clear and that fit
// the 4000-byte message buffer, must report every transfer as state 0, rising
// progress and exactly one end, and must write nothing outside the receive
// directory and the final directory beside it.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <vector>

#include "tests/transfer/support/fake_environment.h"
#include "transfer/content/description_reader.h"
#include "transfer/content/descriptions.h"
#include "transfer/content/text.h"
#include "transfer/engine/content_unpacker.h"
#include "transfer/engine/receive_machine.h"
#include "transfer/engine/send_machine.h"

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

// Where the scratch area goes: TMPDIR when set (run-fuzzers.sh points it
// at an empty folder and checks that it is empty again afterwards), else
// /dev/shm, else the system's temporary folder.
std::string scratchParent() {
  if (const char* tmp = std::getenv("TMPDIR"); tmp && *tmp) return tmp;
  return fs::exists("/dev/shm") ? std::string("/dev/shm") : fs::temp_directory_path().string();
}

// A scratch area, created once and removed when the run ends: root/receive
// (its work folder emptied for every input, and nothing else may appear in
// it) and root/send.
const fs::path& root() {
  static const fs::path path = [] {
    std::string pattern = scratchParent() + "/carrow-fuzz-XXXXXX";
    if (!mkdtemp(pattern.data())) std::abort();
    static const std::string removed = pattern;
    std::atexit([] {
      std::error_code ignored;
      fs::remove_all(removed, ignored);
    });
    return fs::path(pattern);
  }();
  return path;
}

const fs::path& base() {
  static const fs::path path = [] {
    fs::create_directories(root() / "receive");
    return root() / "receive";
  }();
  return path;
}

void writeText(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// The send directory, written once.
const fs::path& sendDirectory() {
  static const fs::path path = [] {
    fs::path dir = root() / "send";
    fs::create_directories(dir);
    const std::string bytes(2000, 'x');
    writeText(dir / "sound.xml", "<S><ContentNumber>5</ContentNumber><Tag1>abc</Tag1></S>");
    writeText(dir / "sound0.xml", "<S><ContentNumber>6</ContentNumber></S>");
    writeText(dir / "element.xml", "<E><SubCategory>3</SubCategory></E>");
    writeText(dir / "element0.xml", "<E><ContentNumber>7</ContentNumber></E>");
    writeText(dir / "waveform.xml", "<W><MainCategory>1</MainCategory></W>");
    writeText(dir / "waveform0.xml", "<W><ContentNumber>9000</ContentNumber></W>");
    writeText(dir / "waveform0.bin", bytes.substr(0, 132));
    writeText(dir / "sample0.xml", "<D><WaveformNumber>5</WaveformNumber><DataSize>5000</DataSize></D>");
    writeText(dir / "sample0.bin", std::string(5000, 's'));
    writeText(dir / "project.xml", "<P><Order>1</Order></P>");
    writeText(dir / "project.bin", std::string(1101825, 'p'));
    return dir;
  }();
  return path;
}

uint8_t checksumOf(const Bytes& m) {
  unsigned sum = 0;
  for (size_t i = 7; i + 2 < m.size(); ++i) sum += m[i];
  return static_cast<uint8_t>((128 - sum % 128) % 128);
}

Bytes wrapAsBulk(const uint8_t* data, size_t size) {
  Bytes m = {0xF0, 0x43, 0x00, 0x7F, 0x1C, 0, 0, 0x0C};
  m.insert(m.end(), data, data + size);
  if (m.size() < 11) m.resize(11, 0);
  m.push_back(0);
  m.push_back(0xF7);
  const size_t count = m.size() - 9;
  m[5] = static_cast<uint8_t>((count >> 7) & 0x7F);
  m[6] = static_cast<uint8_t>(count & 0x7F);
  m[m.size() - 2] = checksumOf(m);
  return m;
}

// An acknowledge of message with the given result, or with a nearby
// address or packet index when tweak says so.
Bytes acknowledgeOf(const Bytes& message, const uint8_t* data, size_t size) {
  const uint8_t result = size > 0 ? data[0] : 0;
  const uint8_t tweak = size > 1 ? data[1] : 0;
  Bytes payload = {result, message.size() > 10 ? message[8] : uint8_t{0}, message.size() > 10 ? message[9] : uint8_t{0},
                   message.size() > 10 ? message[10] : uint8_t{0}};
  const bool bulk = message.size() >= 17 && message[2] == 0x00;
  payload.push_back(bulk ? message[13] : 0);
  payload.push_back(bulk ? message[14] : 0);
  payload.push_back(size > 2 ? data[2] & 0x7F : 0);
  payload.push_back(size > 3 ? data[3] & 0x7F : 0);
  if (tweak & 1) payload[3] ^= 1;
  if (tweak & 2) payload[5] ^= 1;
  Bytes m = {0xF0, 0x43, 0x00, 0x7F, 0x1C, 0x00, 0x0C, 0x0C, 0x01, 0x21, 0x00};
  m.insert(m.end(), payload.begin(), payload.end());
  m.push_back(0);
  m.push_back(0xF7);
  m[19] = checksumOf(m);
  if (tweak & 4) m[19] ^= 1;
  return m;
}

void checkSent(const transfertest::FakeEnvironment& env) {
  for (const Bytes& m : env.sent) {
    check(m.size() >= 10 && m.size() <= 4000);
    check(m.front() == 0xF0 && m.back() == 0xF7);
    for (size_t i = 1; i + 1 < m.size(); ++i) check(m[i] < 0x80);
  }
}

// Every stretch of reports from a state 0 to its end follows the rules.
void checkReports(const std::vector<transfertest::Report>& reports, bool allowLoneEnds) {
  std::vector<transfertest::Report> current;
  for (const transfertest::Report& r : reports) {
    if (current.empty() && r.state == 2 && allowLoneEnds) continue;  // a host cancel without a receive
    current.push_back(r);
    if (r.state == 2) {
      const std::string wrong = transfertest::checkReportSequence(current);
      if (!wrong.empty()) {
        std::fprintf(stderr, "reports: %s:", wrong.c_str());
        for (const auto& each : reports) std::fprintf(stderr, " (%d %d %d)", each.state, each.value, each.contentNumber);
        std::fprintf(stderr, "\n");
      }
      check(wrong.empty());
      current.clear();
    }
  }
  if (!current.empty()) {
    current.push_back({2, 0, 0});
    check(transfertest::checkReportSequence(current).empty());
  }
}

// The values a description must hold once written and read back: text
// fields cleaned as the writer cleans them.
template <typename Description>
Description asWritten(Description d) {
  if constexpr (requires { d.tag1; }) {
    d.tag1 = carrow::sanitizeXmlText(d.tag1);
    d.tag2 = carrow::sanitizeXmlText(d.tag2);
    d.uuid = carrow::sanitizeXmlText(d.uuid);
  }
  return d;
}

template <typename Description>
void checkRoundTrip(const Description& description, Description (*from)(const carrow::DescriptionFields&)) {
  const carrow::Result<std::string> text = carrow::serializeDescription(description);
  check(text.ok());
  const carrow::Result<carrow::DescriptionFields> fields = carrow::parseDescription(text.value());
  check(fields.ok());
  if (!(from(fields.value()) == asWritten(description))) {
    std::fprintf(stderr, "a description does not read back as written:\n%s\n", text.value().c_str());
    std::abort();
  }
  // The text written directly is libxml2's serialisation of the document.
  const carrow::Result<std::string> document = carrow::serializeDescriptionAsDocument(description);
  check(document.ok() && document.value() == text.value());
}

// The bytes as seven-bit data fed to the stream decoder in slices of a
// size they choose decode as the whole does at once.
void checkStreamDecoding(const uint8_t* data, size_t size) {
  if (size == 0) return;
  const std::span<const uint8_t> encoded(data + 1, size - 1);
  const size_t slice = data[0] % 17 + 1;
  carrow::SevenBitStreamDecoder decoder;
  Bytes decoded;
  for (size_t at = 0; at < encoded.size(); at += slice) {
    const auto out = decoder.push(encoded.subspan(at, std::min(slice, encoded.size() - at)));
    decoded.insert(decoded.end(), out.begin(), out.end());
  }
  const auto rest = decoder.finish();
  decoded.insert(decoded.end(), rest.begin(), rest.end());
  check(decoded == carrow::decodeSevenBit(encoded));
}

// The descriptions that the message's own piece gives.
void checkPieceRoundTrip(const Bytes& message) {
  if (message.size() <= 8) return;
  switch (message[8]) {
    case 7:
      if (auto piece = carrow::unpackSound(message)) checkRoundTrip(piece->description, carrow::soundDescriptionFrom);
      break;
    case 8:
      if (auto piece = carrow::unpackElement(message)) checkRoundTrip(piece->description, carrow::elementDescriptionFrom);
      break;
    case 9:
      if (auto piece = carrow::unpackWaveform(message)) {
        checkRoundTrip(piece->description, carrow::waveformDescriptionFrom);
      }
      break;
    case 10:
      if (auto d = carrow::unpackSampleDescription(message, 5000)) checkRoundTrip(*d, carrow::sampleDescriptionFrom);
      break;
    case 6:
      if (auto d = carrow::unpackProjectDescription(message, "project")) {
        checkRoundTrip(*d, carrow::projectDescriptionFrom);
      }
      break;
    default:
      break;
  }
}

// Every description file written under dir parses.
void checkWrittenDescriptions(const fs::path& dir) {
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    if (it->is_regular_file() && it->path().extension() == ".xml") {
      check(carrow::readDescriptionFile(it->path().string()).ok());
    }
  }
}

struct Record {
  uint8_t flags;
  const uint8_t* data;
  size_t size;
};

std::vector<Record> recordsOf(const uint8_t* data, size_t size) {
  std::vector<Record> records;
  size_t at = 0;
  while (at + 3 <= size && records.size() < 64) {
    const uint8_t flags = data[at];
    size_t length = (size_t{data[at + 1]} << 8) | data[at + 2];
    at += 3;
    length = std::min(length, size - at);
    records.push_back({flags, data + at, length});
    at += length;
  }
  return records;
}

void runReceiver(uint8_t mode, uint8_t fileType, const std::vector<Record>& records) {
  const fs::path work = base() / "work";
  std::error_code ignored;
  fs::remove_all(work, ignored);
  fs::create_directories(work);

  transfertest::FakeEnvironment env;
  env.refusesAfterCancel = (mode & 2) == 0;
  carrow::ReceiveMachine machine(env);
  const bool push = mode & 1;
  if (push) {
    check(machine.prepare(true, (work / "push").string()));
  } else {
    check(machine.request(fileType % 4, static_cast<uint16_t>(fileType * 37), (work / "dest").string(),
                          std::string("project")) == 0);
  }
  bool cancelledIdle = false;
  for (const Record& r : records) {
    checkStreamDecoding(r.data, r.size);
    switch (r.flags % 8) {
      case 0:
      case 1:
      case 2:
        machine.onMessage(wrapAsBulk(r.data, r.size));
        break;
      case 3:
        machine.onMessage(Bytes(r.data, r.data + r.size));
        break;
      case 4:
        machine.onTimeout();
        break;
      case 5:
        cancelledIdle = cancelledIdle || !machine.armed();
        machine.hostCancel();
        break;
      default: {
        // A bulk message of a data kind with packet count 1 and index 0 in
        // front of the bytes, to reach the unpacking.
        Bytes body = {static_cast<uint8_t>(6 + r.flags % 5), 0, 1, 0, 1, 0, 0};
        body.insert(body.end(), r.data, r.data + r.size);
        const Bytes message = wrapAsBulk(body.data(), body.size());
        checkPieceRoundTrip(message);
        machine.onMessage(message);
        break;
      }
    }
  }
  checkSent(env);
  checkReports(env.reports, cancelledIdle);
  checkWrittenDescriptions(work);

  // Only the receive directory and the final one beside it.
  for (const auto& entry : fs::directory_iterator(base())) check(entry.path().filename() == "work");
  for (auto it = fs::recursive_directory_iterator(work); it != fs::recursive_directory_iterator(); ++it) {
    const fs::path relative = fs::relative(it->path(), work);
    const std::string top = relative.begin()->string();
    if (push) {
      check(top == "push" || top.size() == 36);
    } else {
      check(top == "dest");
      if (it.depth() >= 1) {
        const std::string second = std::next(relative.begin())->string();
        check(second == "tmp" || second == "project" || second.size() == 36);
      }
    }
    check(!it->is_symlink());
    // An ended receive leaves no piece unfinished under its working name.
    if (!machine.armed()) check(it->path().extension() != ".part");
  }
}

void runSender(uint8_t mode, uint8_t fileType, const std::vector<Record>& records) {
  transfertest::FakeEnvironment env;
  env.cancelRequest = (mode & 2) == 0;
  carrow::SendMachine machine(env);
  const std::string dir = sendDirectory().string();
  if (mode & 1) {
    check(machine.prepare(true, dir));
  } else {
    const uint8_t type = fileType % 4;
    const int rc = machine.start(dir, type, static_cast<uint16_t>(fileType * 53), type == 0 ? 1 : (type == 1),
                                 type == 0 || type == 2 ? 1 : 0, 1, 1);
    check(rc == 0 || rc == 0x43);
  }
  for (const Record& r : records) {
    switch (r.flags % 8) {
      case 0:
      case 1:
      case 2:
        if (!env.sent.empty()) machine.onMessage(acknowledgeOf(env.last(), r.data, r.size));
        break;
      case 3:
        machine.onMessage(Bytes(r.data, r.data + r.size));
        break;
      case 4:
        machine.onTimeout();
        break;
      case 5:
        machine.cancel();
        break;
      default: {
        Bytes request = {0xF0, 0x43, 0x20, 0x7F, 0x1C, 0x0C, 0, 0, 0, 0xF7};
        for (size_t i = 0; i < 3 && i < r.size; ++i) request[6 + i] = r.data[i] & 0x7F;
        machine.onMessage(request);
        break;
      }
    }
  }
  checkSent(env);
  checkReports(env.reports, false);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > 1 << 16) return 0;
  const std::vector<Record> records = recordsOf(data + 2, size - 2);
  if (data[0] & 0x80) {
    runSender(data[0], data[1], records);
  } else {
    runReceiver(data[0], data[1], records);
  }
  return 0;
}
