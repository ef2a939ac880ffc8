// Float conversion and delivery of the recording's samples.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "tests/wifi/recording/stream_fixtures.h"
#include "wifi/recording/sample_converter.h"

namespace {

using recording::SampleConverter;
using recordingtest::Bytes;

// Checks how 16-bit PCM bytes become float samples and reach a sink in timestamped groups. Each
// test builds a byte body, passes it through add to a converter bound to its own Collect, then
// inspects the recorded deliveries. The converter keeps samples and elapsed time between calls, so
// the order of bodies, forced adds and flushes decides what each delivery holds and when it
// starts.
struct Delivery {
  std::vector<float> samples;
  long long timestamp;
};

struct Collect final : SampleConverter::Sink {
  std::vector<Delivery> deliveries;
  void deliver(const float* samples, int count, long long timestamp) override {
    // Copies the samples, so the record stays valid whatever later happens to the memory behind
    // the pointer.
    deliveries.push_back({std::vector<float>(samples, samples + count), timestamp});
  }
};

Bytes pcm(const std::vector<int>& samples) {
  Bytes out;
  // Low byte first, in two's complement: -4321 is 0xEF1F and becomes 1F, EF.
  for (int s : samples) {
    out.push_back(static_cast<unsigned char>(s & 0xFF));
    out.push_back(static_cast<unsigned char>((s >> 8) & 0xFF));
  }
  return out;
}

void add(SampleConverter& converter, const Bytes& body, bool force = false) {
  // The second argument counts sample pairs, two 16-bit values in 4 bytes: a 4096-byte body passes
  // 1024 and yields 2048 floats.
  converter.addBody(body.data(), body.size() / 4, body.size(), force);
}

TEST(SampleConverter, TwoBodiesOf4096BytesMakeOneDeliveryWithNanosecondTimeStamps) {
  Collect sink;
  SampleConverter converter(sink);
  const Bytes body = recordingtest::pcmBody(4096, 1);
  for (int i = 0; i < 8; ++i) add(converter, body);
  ASSERT_EQ(sink.deliveries.size(), 4u);
  const long long expected[] = {0, 46439909, 92879818, 139319727};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(sink.deliveries[i].samples.size(), 4096u);
    EXPECT_EQ(sink.deliveries[i].timestamp, expected[i]);
  }
  EXPECT_EQ(converter.waiting(), 0u);
}

TEST(SampleConverter, SamplesAreDividedBy32767) {
  Collect sink;
  SampleConverter converter(sink);
  add(converter, pcm({0, 32767, -32768, 1, -1, 16384, 12345, -4321}));
  ASSERT_EQ(sink.deliveries.size(), 1u);  // a body shorter than 4092 bytes goes at once
  // The divisor is 32767 for both signs, so 32767 gives exactly 1 while -32768 falls slightly
  // below -1 and must not be clamped.
  const std::vector<float> expected = {0.0f, 1.0f, -32768.0f / 32767.0f, 1.0f / 32767.0f, -1.0f / 32767.0f,
                                       16384.0f / 32767.0f, 12345.0f / 32767.0f, -4321.0f / 32767.0f};
  EXPECT_EQ(sink.deliveries[0].samples, expected);
}

TEST(SampleConverter, ShortBodiesGoOneByOneAndForceOrFlushDeliversWhatWaits) {
  Collect sink;
  SampleConverter converter(sink);
  add(converter, recordingtest::pcmBody(400, 1));
  add(converter, recordingtest::pcmBody(4088, 2));
  ASSERT_EQ(sink.deliveries.size(), 2u);
  EXPECT_EQ(sink.deliveries[0].samples.size(), 200u);
  EXPECT_EQ(sink.deliveries[1].samples.size(), 2044u);
  // A delivery is stamped with the time before its first sample: 200 samples are 100 pairs at
  // 44100 per second, 2267573 ns after truncation.
  EXPECT_EQ(sink.deliveries[1].timestamp, static_cast<long long>(200 * 1e9 / 44100 * 0.5));

  add(converter, recordingtest::pcmBody(4096, 3));  // 2048 wait
  EXPECT_EQ(sink.deliveries.size(), 2u);
  EXPECT_EQ(converter.waiting(), 2048u);
  converter.flush();
  ASSERT_EQ(sink.deliveries.size(), 3u);
  EXPECT_EQ(sink.deliveries[2].samples.size(), 2048u);
  converter.flush();  // nothing waits: no empty delivery
  EXPECT_EQ(sink.deliveries.size(), 3u);

  add(converter, recordingtest::pcmBody(4096, 4), true);
  EXPECT_EQ(sink.deliveries.size(), 4u);
}

TEST(SampleConverter, BodiesLongerThanTheBufferAreDeliveredInSeveralBlocks) {
  for (std::size_t length : {8184u, 8188u, 20000u, 65536u, 100004u}) {
    SCOPED_TRACE(length);
    Collect sink;
    SampleConverter converter(sink);
    const Bytes waiting = recordingtest::pcmBody(4096, 7);
    add(converter, waiting);  // 2048 floats wait in front
    const Bytes body = recordingtest::pcmBody(length, 8);
    add(converter, body);
    converter.flush();
    std::vector<float> all;
    long long stamp = 0;
    for (const Delivery& d : sink.deliveries) {
      EXPECT_LE(d.samples.size(), SampleConverter::kCapacity);
      EXPECT_EQ(d.samples.size() % 2, 0u);
      EXPECT_EQ(d.timestamp, stamp);
      // Truncates after every delivery and carries the whole number on; computing from the total
      // sample count could drift from this by some nanoseconds.
      stamp = static_cast<long long>(static_cast<double>(stamp) + d.samples.size() * 1e9 / 44100 * 0.5);
      all.insert(all.end(), d.samples.begin(), d.samples.end());
    }
    ASSERT_EQ(all.size(), (4096 + length) / 2);
    for (std::size_t i = 0; i < all.size(); ++i) {
      // Sample 2048 is the first from body, at byte 0, so a sample lost, repeated or reordered
      // where blocks meet shows up here.
      const unsigned char* source = i < 2048 ? waiting.data() + 2 * i : body.data() + 2 * (i - 2048);
      ASSERT_EQ(all[i], SampleConverter::toFloat(source)) << i;
    }
  }
}

}  // namespace
