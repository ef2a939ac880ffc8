// The recording's stream parser and recorder under random streams and
// random cuts into reads.
//
// The input's first byte picks the mode; the next bytes give read sizes.
//   - raw: the rest is the stream as it is, fed in reads of the given
//     sizes through the whole recorder (parser, conversion, in-memory
//     WAVE file). Checks: bodies within the cap, whole frames in the file,
//     sample blocks even and within the buffer, nothing after the end.
//   - built: the rest describes blocks (tag, length, body bytes that never
//     spell a tag); the stream built from them must give the same events
//     in one read and in the given cuts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "platform/audio_file/virtual/audio_files.h"
#include "wifi/recording/sample_converter.h"
#include "wifi/recording/stream_parser.h"
#include "wifi/recording/stream_recorder.h"

namespace {

constexpr std::uint32_t kCap = 1 << 16;  // small, so over-long lengths are met often

#define CHECK(condition) \
  do {                   \
    if (!(condition)) std::abort(); \
  } while (0)

struct Reader {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t at = 0;
  bool empty() const { return at >= size; }
  std::uint8_t byte() { return at < size ? data[at++] : 0; }
};

std::vector<std::size_t> readSizes(Reader& in) {
  std::vector<std::size_t> sizes;
  const std::size_t count = 1 + in.byte() % 16;
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint8_t b = in.byte();
    sizes.push_back(b < 200 ? 1 + b % 16 : 1 + (b - 200) * 40);  // many tiny reads, some up to 2 KiB
  }
  return sizes;
}

template <typename Feed>
void feedInReads(const std::vector<std::uint8_t>& stream, const std::vector<std::size_t>& sizes, Feed&& feed) {
  std::size_t at = 0, i = 0;
  while (at < stream.size()) {
    const std::size_t n = std::min(sizes[i++ % sizes.size()], stream.size() - at);
    // A copy of exactly the read, so reading past it is caught.
    std::vector<std::uint8_t> read(stream.begin() + at, stream.begin() + at + n);
    feed(read.data(), read.size());
    at += n;
  }
}

struct Checks final : recording::StreamRecorder::Host {
  bool ended = false;
  void receivedHeader(int code) override {
    CHECK(code >= 1 && code <= 5);
    CHECK(!ended);
    if (code >= 3) ended = true;
  }
  void sampled(const float* samples, int count, long long) override {
    CHECK(count > 0 && count % 2 == 0);
    CHECK(static_cast<std::size_t>(count) <= recording::SampleConverter::kCapacity);
    for (int i = 0; i < count; ++i) CHECK(samples[i] >= -1.0001f && samples[i] <= 1.0f);
  }
};

void raw(Reader& in) {
  const std::vector<std::size_t> sizes = readSizes(in);
  const std::vector<std::uint8_t> stream(in.data + in.at, in.data + in.size);
  auto files = std::make_shared<plat::audio_file::VirtualAudioFiles>();
  Checks checks;
  recording::StreamRecorder recorder(files->createWave("/f.wav", recording::recordingFormat(), nullptr), checks,
                                     kCap);
  int endings = 0;
  feedInReads(stream, sizes, [&](const std::uint8_t* data, std::size_t n) {
    if (recorder.received(data, n) != recording::StreamRecorder::Ending::None) ++endings;
  });
  CHECK(endings <= 1);
  CHECK(recorder.bytesWritten() % 4 == 0);
  CHECK(recorder.bytesWritten() <= stream.size());
  recorder.close();
  const auto file = files->file("/f.wav");
  CHECK(file && file->closed && file->data.size() == recorder.bytesWritten());
}

struct Log final : recording::StreamParser::Listener {
  std::vector<std::string> events;
  std::vector<std::uint8_t> bodies;
  void onBody(const unsigned char* data, std::size_t length, bool cutShort) override {
    CHECK(length <= kCap);
    events.push_back((cutShort ? "s" : "b") + std::to_string(length));
    bodies.insert(bodies.end(), data, data + length);
  }
  void onHeader(const recording::BlockHeader& header) override {
    events.push_back("h" + std::to_string(static_cast<int>(header.tag)) + ":" + std::to_string(header.length));
  }
  void onStreamError(std::uint32_t length) override {
    CHECK(length > kCap);
    events.push_back("e");
  }
};

void built(Reader& in) {
  const std::vector<std::size_t> sizes = readSizes(in);
  static const char* const kTags[] = {"WAVE", "WAVE", "WAVE", "STTW", "ENDW", "FAIL", "WFUL", "WAVE"};
  std::vector<std::uint8_t> stream;
  while (!in.empty()) {
    const std::uint8_t choice = in.byte();
    const char* tag = kTags[choice & 7];
    std::uint32_t length = (static_cast<std::uint32_t>(in.byte()) | static_cast<std::uint32_t>(in.byte()) << 8) % 9000;
    if (choice & 0x80) length += kCap - 8;  // at the cap or above it now and then
    stream.insert(stream.end(), tag, tag + 4);
    for (int i = 0; i < 4; ++i) stream.push_back(static_cast<std::uint8_t>(length >> (8 * i)));
    if (std::string(tag) != "WAVE" || length > kCap) continue;
    for (std::uint32_t i = 0; i < length; ++i) stream.push_back(in.byte() & 0x3F);  // no tag letters
  }
  Log whole;
  recording::StreamParser one(whole, kCap);
  one.feed(stream.data(), stream.size());

  Log cut;
  recording::StreamParser many(cut, kCap);
  feedInReads(stream, sizes, [&](const std::uint8_t* data, std::size_t n) { many.feed(data, n); });
  CHECK(whole.events == cut.events);
  CHECK(whole.bodies == cut.bodies);
  CHECK(one.ended() == many.ended());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  Reader in{data, size};
  if (in.byte() & 1) {
    built(in);
  } else {
    raw(in);
  }
  return 0;
}
