// The recorder without a link: stream in, WAVE data, samples and headers
// out, with the file kept in memory.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "platform/audio_file/virtual/audio_files.h"
#include "tests/wifi/recording/stream_fixtures.h"
#include "wifi/recording/stream_recorder.h"

namespace {

using plat::audio_file::VirtualAudioFiles;
using recording::SampleConverter;
using recording::StreamRecorder;
using namespace recordingtest;

// Feeds byte streams built in memory to a StreamRecorder and compares its outputs: the file's
// data, the header codes and float samples reported to the host, and the Ending that received()
// returns. A test builds its stream from tagged headers and bodies, passes it in through feedAll()
// or straight to received(), then reads what HostLog noted and what the virtual file holds.
// HostLog copies the samples because they are compared after the callback has returned, and it
// keeps one common order list so that samples can be checked against the headers around them.
struct HostLog final : StreamRecorder::Host {
  std::vector<int> headers;
  std::vector<std::vector<float>> deliveries;
  std::vector<long long> stamps;
  std::vector<std::string> order;  // "h<code>", "s<count>" and "write failed" as they came
  void receivedHeader(int code) override {
    headers.push_back(code);
    order.push_back("h" + std::to_string(code));
  }
  void sampled(const float* samples, int count, long long timestamp) override {
    deliveries.emplace_back(samples, samples + count);
    stamps.push_back(timestamp);
    order.push_back("s" + std::to_string(count));
  }
  void writeFailed() override { order.push_back("write failed"); }
};

class StreamRecorderTest : public ::testing::Test {
 protected:
  // Tests with several cases call this again in their loop, so it must replace everything a case
  // leaves behind. host_ is emptied in place, because the recorder reports to that same object.
  void SetUp() override {
    host_ = HostLog();
    files_ = std::make_shared<VirtualAudioFiles>();
    recorder_ = std::make_unique<StreamRecorder>(files_->createWave(kPath, recording::recordingFormat(), nullptr),
                                                 host_);
  }

  // Keeps feeding after an end was reported, so the bytes behind an end tag or an error also reach
  // the recorder and must answer None. Returns the one other answer, or None if the stream never
  // ended.
  StreamRecorder::Ending feedAll(const Bytes& stream, const Cut& cut) {
    StreamRecorder::Ending ending = StreamRecorder::Ending::None;
    for (const Bytes& read : cutInto(stream, cut)) {
      const StreamRecorder::Ending e = recorder_->received(read.data(), read.size());
      if (e != StreamRecorder::Ending::None) {
        EXPECT_EQ(ending, StreamRecorder::Ending::None) << "the end is reported once";
        ending = e;
      }
    }
    return ending;
  }

  // Returns a copy, so a value taken earlier does not follow later writes. The pointer is
  // dereferenced without a test, so SetUp() must have created the file first.
  VirtualAudioFiles::File file() const { return *files_->file(kPath); }

  static constexpr const char* kPath = "/virtual/recording.wav";
  std::shared_ptr<VirtualAudioFiles> files_;
  HostLog host_;
  std::unique_ptr<StreamRecorder> recorder_;
};

TEST_F(StreamRecorderTest, TheStreamOfBlocksBecomesTheFileTheHeadersAndTheSamples) {
  Bytes stream, audio;
  appendHeader(stream, "STTW", 0);
  for (unsigned i = 0; i < 6; ++i) {
    const Bytes body = pcmBody(4096, i + 1);
    appendBlock(stream, "WAVE", body);
    audio.insert(audio.end(), body.begin(), body.end());
  }
  appendHeader(stream, "ENDW", 0);

  EXPECT_EQ(feedAll(stream, {"mixed", {8, 1000, 1024, 3, 500}}), StreamRecorder::Ending::Orderly);
  EXPECT_EQ(host_.headers, (std::vector<int>{2, 1, 1, 1, 1, 1, 1, 3}));
  ASSERT_EQ(host_.deliveries.size(), 3u);
  // Two bodies of 4096 bytes fill one delivery: 4096 floats, or 2048 stereo frames. At 44100 Hz
  // these last 46439909.3 ns, and 4096 frames last 92879818.6 ns, so the stamps are start times in
  // nanoseconds with the fraction dropped, not rounded.
  EXPECT_EQ(host_.stamps, (std::vector<long long>{0, 46439909, 92879818}));
  for (const auto& d : host_.deliveries) EXPECT_EQ(d.size(), 4096u);
  EXPECT_EQ(file().data, audio);
  EXPECT_EQ(file().writeCalls, 6u);  // one write per body
  EXPECT_FALSE(file().closed);
  EXPECT_TRUE(recorder_->close());
  EXPECT_TRUE(file().closed);
}

TEST_F(StreamRecorderTest, AnEndTagDeliversTheSamplesStillWaiting) {
  Bytes stream;
  appendHeader(stream, "STTW", 0);
  appendBlock(stream, "WAVE", pcmBody(4096, 1));  // 2048 floats wait for a second block
  appendHeader(stream, "ENDW", 0);
  feedAll(stream, {"whole", {}});
  // The 2048 floats come before h3: the recorder empties its waiting samples before it reports the
  // end tag.
  EXPECT_EQ(host_.order, (std::vector<std::string>{"h2", "h1", "s2048", "h3"}));
}

TEST_F(StreamRecorderTest, BodiesThatAreNoWholeNumberOfFramesKeepLaterFramesInPlace) {
  // 4097, 4095 and 4094 bytes: whole frames go to the file and to the
  // samples; the 1 to 3 bytes over are dropped, so the next block's first
  // frame still starts the next frame of the file.
  for (std::size_t odd : {4097u, 4095u, 4094u, 4093u}) {
    SCOPED_TRACE(odd);
    SetUp();
    const Bytes first = pcmBody(odd, 1), second = pcmBody(64, 2);
    Bytes stream;
    appendHeader(stream, "STTW", 0);
    appendBlock(stream, "WAVE", first);
    appendBlock(stream, "WAVE", second);
    appendHeader(stream, "ENDW", 0);
    feedAll(stream, {"link", {1024}});
    // Rounds down to 4-byte frames: 4097 gives 4096 with 1 byte over, 4095 gives 4092 with 3 over,
    // 4094 gives 4092 with 2, and 4093 gives 4092 with 1.
    const std::size_t whole = odd / 4 * 4;
    Bytes expected(first.begin(), first.begin() + whole);
    expected.insert(expected.end(), second.begin(), second.end());
    EXPECT_EQ(file().data, expected);
    EXPECT_EQ(recorder_->bytesDropped(), odd - whole);
    std::size_t floats = 0;
    for (const auto& d : host_.deliveries) floats += d.size();
    EXPECT_EQ(floats, whole / 2 + 32);
    // The second block's first sample is delivered as the left sample of a frame.
    const std::vector<float>& last = host_.deliveries.back();
    // The size is unsigned, so a shorter last delivery would make size() - 32 wrap to a huge
    // index.
    ASSERT_GE(last.size(), 32u);
    EXPECT_EQ(last[last.size() - 32], SampleConverter::toFloat(second.data()));
    EXPECT_EQ((whole / 2) % 2, 0u);
  }
}

TEST_F(StreamRecorderTest, AHeaderCuttingABodyShortWritesAndDeliversThePartFirst) {
  const Bytes body = pcmBody(4096, 5);
  Bytes head;
  appendHeader(head, "STTW", 0);
  appendHeader(head, "WAVE", 4096);
  head.insert(head.end(), body.begin(), body.begin() + 1002);  // 250 frames and 2 bytes
  Bytes next;
  appendBlock(next, "WAVE", body);
  appendHeader(next, "ENDW", 0);
  recorder_->received(head.data(), head.size());
  EXPECT_EQ(recorder_->received(next.data(), next.size()), StreamRecorder::Ending::Orderly);

  // The cut body's 500 floats go out before the header that cut it is reported, and they do not
  // wait to be joined with the next block's 2048. The 2 bytes over reach neither the samples nor
  // the file.
  EXPECT_EQ(host_.order, (std::vector<std::string>{"h2", "h1", "s500", "h1", "s2048", "h3"}));
  Bytes expected(body.begin(), body.begin() + 1000);
  expected.insert(expected.end(), body.begin(), body.end());
  EXPECT_EQ(file().data, expected);
}

TEST_F(StreamRecorderTest, AnEndTagInsideABodyKeepsItsPartInTheFile) {
  const Bytes body = pcmBody(4096, 6);
  Bytes head;
  appendHeader(head, "STTW", 0);
  appendHeader(head, "WAVE", 4096);
  head.insert(head.end(), body.begin(), body.begin() + 2000);
  Bytes end;
  appendHeader(end, "WFUL", 0);
  recorder_->received(head.data(), head.size());
  EXPECT_EQ(recorder_->received(end.data(), end.size()), StreamRecorder::Ending::Orderly);
  // 2000 bytes are 500 whole frames, so all 1000 floats are delivered, ahead of the end tag's own
  // code.
  EXPECT_EQ(host_.order, (std::vector<std::string>{"h2", "h1", "s1000", "h5"}));
  EXPECT_EQ(file().data, Bytes(body.begin(), body.begin() + 2000));
}

TEST_F(StreamRecorderTest, FailAndStreamErrorsStopAtOnceAndKeepWhatCameBefore) {
  struct Case {
    const char* name;
    Bytes ending;
    std::vector<int> headers;
  };
  Bytes fail, tooLong;
  appendHeader(fail, "FAIL", 0);
  // The length in the header alone is over the limit; no body of that size follows. The recorder
  // stops without reporting this header, so the expected codes end with the 1 of the block before
  // it.
  appendHeader(tooLong, "WAVE", recording::kMaxBodyLength + 1);
  for (const Case& c : {Case{"FAIL", fail, {2, 1, 4}}, Case{"length", tooLong, {2, 1}}}) {
    SCOPED_TRACE(c.name);
    SetUp();
    const Bytes body = pcmBody(4096, 1);
    Bytes stream;
    appendHeader(stream, "STTW", 0);
    appendBlock(stream, "WAVE", body);
    stream.insert(stream.end(), c.ending.begin(), c.ending.end());
    appendBlock(stream, "WAVE", body);
    EXPECT_EQ(feedAll(stream, {"link", {1024}}), StreamRecorder::Ending::Forced);
    EXPECT_EQ(host_.headers, c.headers);
    EXPECT_EQ(file().data, body);
    ASSERT_EQ(host_.deliveries.size(), 1u);  // the waiting half block, delivered at the end
    EXPECT_EQ(host_.deliveries[0].size(), 2048u);
  }
}

// The first write that fails (a full disk) stops the recording in the
// same read: the file is closed with what was written before, the host is
// told once, and nothing after the failure is delivered or reported.
TEST_F(StreamRecorderTest, TheFirstFailedWriteStopsTheRecording) {
  const Bytes first = pcmBody(4096, 1);
  const Bytes second = pcmBody(4096, 2);
  Bytes stream;
  appendHeader(stream, "STTW", 0);
  appendBlock(stream, "WAVE", first);
  appendBlock(stream, "WAVE", second);
  appendBlock(stream, "WAVE", first);
  appendHeader(stream, "ENDW", 0);
  for (const Cut& cut : {Cut{"one read", {}}, Cut{"byte by byte", {1}}, Cut{"reads of 4101", {4101}}}) {
    SCOPED_TRACE(cut.name);
    SetUp();
    // Set after SetUp(), which replaces files_. One write succeeds and the second fails. A body is
    // written in one call, so this holds even for one-byte reads; writing per read would already
    // fail at the second byte.
    files_->failWritesAfter(1);
    EXPECT_EQ(feedAll(stream, cut), StreamRecorder::Ending::Forced);
    EXPECT_TRUE(recorder_->writeFailed());
    EXPECT_FALSE(recorder_->isOpen());
    EXPECT_TRUE(file().closed);
    EXPECT_EQ(file().data, first);
    EXPECT_EQ(recorder_->bytesWritten(), 4096u);
    // STTW, the two WAVE headers before the failed body; the 2048 floats of
    // the first body were waiting and are not delivered after the failure.
    EXPECT_EQ(host_.order, (std::vector<std::string>{"h2", "h1", "h1", "write failed"}));
    EXPECT_FALSE(recorder_->close());
  }
}

TEST_F(StreamRecorderTest, CloseDropsAnIncompleteBody) {
  const Bytes body = pcmBody(4096, 1);
  Bytes stream;
  appendHeader(stream, "STTW", 0);
  appendBlock(stream, "WAVE", body);
  appendHeader(stream, "WAVE", 4096);
  // 100 bytes are 25 whole frames, yet close() keeps none of them, unlike a header or end tag that
  // cuts a body, which saves the whole frames received so far.
  stream.insert(stream.end(), body.begin(), body.begin() + 100);
  recorder_->received(stream.data(), stream.size());
  EXPECT_TRUE(recorder_->close());
  EXPECT_EQ(file().data, body);
  EXPECT_TRUE(file().closed);
  EXPECT_EQ(recorder_->received(stream.data(), stream.size()), StreamRecorder::Ending::None);
}

}  // namespace
