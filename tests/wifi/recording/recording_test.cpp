// Recordings from the simulated instrument over a real loopback link,
// through the exported functions; every file is read back by Python's wave
// module.
#include <gtest/gtest.h>

#include "platform/audio_file/audio_file.h"
#include "platform/audio_file/sndfile/audio_files.h"
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <signal.h>
#include <unistd.h>

#include <poll.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/audio_file/virtual/audio_files.h"
#include "platform/runtime/serial_queue.h"
#include "tests/support/scratch_dir.h"
#include "tests/wifi/kernel_view.h"
#include "tests/wifi/loopback_peer.h"
#include "tests/wifi/recording/wave_reader.h"
#include "sim/audio/audio_simulator.h"
#include "wifi/wifi_core.h"
#include "wifi/wifi_thread.h"
#include "wifi/recording/recording_session.h"
#include <tolvane.h>

namespace {

using namespace std::chrono_literals;
using recordingtest::readWaveIndependently;
using Bytes = std::vector<unsigned char>;

constexpr auto kWait = 10s;  // guards against a hang only; events come in milliseconds

// What the host's three callbacks saw.
struct HostEvents {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::pair<int, int>> link;  // state, value
  std::vector<int> headers;
  std::vector<int> counts;
  std::vector<long long> stamps;
  // While set, the receiving callback holds the link's worker in the next
  // Received, as a slow host would; holding tells that it does.
  bool holdReceived = false;
  bool holding = false;

  void clear() {
    std::lock_guard lock(mutex);
    link.clear();
    headers.clear();
    counts.clear();
    stamps.clear();
  }

  bool waitFor(const std::function<bool()>& condition) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, kWait, condition);
  }

  bool sawLinkState(int state) {
    for (const auto& [s, v] : link) {
      if (s == state) return true;
    }
    return false;
  }
};

HostEvents events;

extern "C" void onReceiving(int state, int value) {
  std::unique_lock lock(events.mutex);
  events.link.emplace_back(state, value);
  events.changed.notify_all();
  if (state == 3 && events.holdReceived) {
    events.holding = true;
    events.changed.notify_all();
    events.changed.wait(lock, [] { return !events.holdReceived; });
    events.holding = false;
  }
}
extern "C" void onHeader(int header) {
  std::lock_guard lock(events.mutex);
  events.headers.push_back(header);
  events.changed.notify_all();
}
extern "C" void onSamples(const float*, int count, long long timestamp) {
  std::lock_guard lock(events.mutex);
  events.counts.push_back(count);
  events.stamps.push_back(timestamp);
  events.changed.notify_all();
}

Bytes command(const char* tag) {
  Bytes bytes(tag, tag + 4);
  bytes.resize(8, 0);
  return bytes;
}

Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A port on loopback where nothing listens.
int closedPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

class RecordingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.empty());
    events.clear();
    TolvaneSetReceivingCallback(onReceiving);
    TolvaneSetReceivedHeaderCallback(onHeader);
    TolvaneSetSamplingCallback(onSamples);
  }

  void TearDown() override {
    TolvaneStopRecording(true);
    finishStops();
    EXPECT_EQ(WiFiCore::sharedInstance().currentThread(), 0u) << "a test left a link running";
    if (sim_) sim_->stop();
    TolvaneSetReceivingCallback(nullptr);
    TolvaneSetReceivedHeaderCallback(nullptr);
    TolvaneSetSamplingCallback(nullptr);
  }

  sim::AudioStreamRole& startSimulator(sim::AudioStreamRole::Options options) {
    sim_ = std::make_unique<sim::AudioSimulator>(std::move(options));
    std::string error;
    EXPECT_TRUE(sim_->start(&error)) << error;
    return sim_->role();
  }

  bool start(const std::string& file, bool quorel = false) {
    return TolvaneStartRecording("127.0.0.1", sim_->port(), path(file).c_str(), quorel);
  }

  // Runs what is queued on the library's main queue (the stops).
  static void finishStops() { ASSERT_TRUE(plat::mainQueue().sync([] {})); }

  // Waits for the link's Disconnected, then for the stop that closes the file.
  void waitForTheEnd() {
    ASSERT_TRUE(events.waitFor([] { return events.sawLinkState(4); })) << "the link did not end";
    finishStops();
    EXPECT_EQ(WiFiCore::sharedInstance().currentThread(), 0u);
  }

  std::string path(const std::string& name) const { return dir_ + "/" + name; }

  testsupport::ScratchDir scratch_{"recording"};
  std::string dir_ = scratch_.str();
  std::unique_ptr<sim::AudioSimulator> sim_;
};

TEST_F(RecordingTest, AnOrderlyRecordingOfBlocksCutIntoAnyWrites) {
  sim::AudioStreamRole::Options options;
  options.blockLimit = 6;
  options.writeSizes = {1000, 3, 500, 7, 1024, 1};
  options.preamble = Bytes(300, 'x');  // before "STTW": ignored
  sim::AudioStreamRole& role = startSimulator(options);

  ASSERT_TRUE(start("take.wav"));
  ASSERT_TRUE(role.waitForBlocks(6, kWait));
  ASSERT_TRUE(events.waitFor([] { return events.headers.size() == 7; }));  // 2 and six 1s
  TolvaneStopRecording(false);
  waitForTheEnd();

  EXPECT_EQ(role.receivedBytes(), command("STTR") + command("ENDR"));
  {
    std::lock_guard lock(events.mutex);
    EXPECT_EQ(events.headers, (std::vector<int>{2, 1, 1, 1, 1, 1, 1, 3}));
    EXPECT_EQ(events.counts, (std::vector<int>{4096, 4096, 4096}));
    EXPECT_EQ(events.stamps, (std::vector<long long>{0, 46439909, 92879818}));
    ASSERT_FALSE(events.link.empty());
    EXPECT_EQ(events.link.front(), std::make_pair(0, 0));  // Connected
    EXPECT_EQ(events.link.back(), std::make_pair(4, 0));   // Disconnected
    long received = 0;
    int sent = 0;
    for (const auto& [state, value] : events.link) {
      EXPECT_NE(state, 1) << "ReadyToSend is not reported";
      EXPECT_LT(state, 5) << "no error";
      if (state == 3) received += value;
      if (state == 2) {
        ++sent;
        EXPECT_EQ(value, 0) << "Sent carries no value";
      }
    }
    EXPECT_EQ(received, 300 + 8 + 6 * (8 + 4096) + 8);
    EXPECT_EQ(sent, 2);  // "STTR" and "ENDR", one write each
  }
  const auto wave = readWaveIndependently(path("take.wav"));
  recordingtest::expectRecordingFormat(wave);
  EXPECT_EQ(wave.frames, 6 * 1024);
  EXPECT_EQ(wave.data, role.sentAudio());

  // With the recording over, a stop that is not forced does nothing.
  TolvaneStopRecording(false);
  finishStops();
  EXPECT_EQ(role.receivedBytes().size(), 16u);
}

// Bodies longer than the 8184 floats of the sample buffer (20000 bytes:
// 10000 floats each): every sample is delivered, in several blocks per
// body, none longer than the buffer, with time stamps that follow on; the
// file holds every body whole.
TEST_F(RecordingTest, BodiesLongerThanTheSampleBufferAreDeliveredInSeveralBlocks) {
  sim::AudioStreamRole::Options options;
  options.blockLimit = 3;
  options.blockBytes = 20000;
  sim::AudioStreamRole& role = startSimulator(options);
  ASSERT_TRUE(start("long.wav"));
  ASSERT_TRUE(role.waitForBlocks(3, kWait));
  ASSERT_TRUE(events.waitFor([] {
    long floats = 0;
    for (int count : events.counts) floats += count;
    return floats >= 3 * 10000 - 4092;  // at most one buffer's worth still waits
  }));
  TolvaneStopRecording(false);
  waitForTheEnd();
  {
    std::lock_guard lock(events.mutex);
    long floats = 0;
    for (int count : events.counts) {
      EXPECT_GT(count, 0);
      EXPECT_LE(count, 8184);
      floats += count;
    }
    EXPECT_EQ(floats, 3 * 10000);  // the end delivers what waited
    EXPECT_GT(events.counts.size(), 3u);
    ASSERT_EQ(events.stamps.size(), events.counts.size());
    // Each stamp: the one before plus the audio delivered with it, cut to
    // whole nanoseconds.
    long long stamp = 0;
    for (std::size_t i = 0; i < events.stamps.size(); ++i) {
      EXPECT_EQ(events.stamps[i], stamp) << i;
      stamp = static_cast<long long>(static_cast<double>(stamp) + events.counts[i] * 1e9 / 44100 / 2);
    }
    EXPECT_EQ(events.headers, (std::vector<int>{2, 1, 1, 1, 3}));
  }
  const auto wave = readWaveIndependently(path("long.wav"));
  recordingtest::expectRecordingFormat(wave);
  EXPECT_EQ(wave.data, role.sentAudio());
  EXPECT_EQ(wave.frames, 3 * 5000);
}

TEST_F(RecordingTest, QuorelSendsNoStartAndEveryStopIsForced) {
  sim::AudioStreamRole::Options options;
  options.streamOnConnect = true;
  options.blockLimit = 4;
  sim::AudioStreamRole& role = startSimulator(options);

  ASSERT_TRUE(start("passive.wav", true));
  ASSERT_TRUE(role.waitForBlocks(4, kWait));
  ASSERT_TRUE(events.waitFor([] { return events.counts.size() == 2; }));  // all four bodies are in
  TolvaneStopRecording(false);  // forced, because quorel
  waitForTheEnd();
  ASSERT_TRUE(role.waitFor([&] { return !role.isConnected(); }, kWait));

  EXPECT_TRUE(role.receivedBytes().empty()) << "neither STTR nor ENDR";
  const auto wave = readWaveIndependently(path("passive.wav"));
  recordingtest::expectRecordingFormat(wave);
  EXPECT_EQ(wave.data, role.sentAudio());
}

TEST_F(RecordingTest, AForcedStopSendsNothingMoreAndKeepsTheCompleteBlocks) {
  sim::AudioStreamRole::Options options;
  options.interval = 2ms;  // a stream that keeps going
  sim::AudioStreamRole& role = startSimulator(options);

  ASSERT_TRUE(start("forced.wav"));
  ASSERT_TRUE(role.waitForBlocks(3, kWait));
  TolvaneStopRecording(true);
  waitForTheEnd();

  EXPECT_EQ(role.receivedBytes(), command("STTR"));
  const auto wave = readWaveIndependently(path("forced.wav"));
  recordingtest::expectRecordingFormat(wave);
  // Whole blocks only, the first ones the simulator sent.
  const Bytes sent = role.sentAudio();
  EXPECT_EQ(wave.data.size() % 4096, 0u);
  ASSERT_LE(wave.data.size(), sent.size());
  EXPECT_TRUE(std::equal(wave.data.begin(), wave.data.end(), sent.begin()));
}

TEST_F(RecordingTest, TheInstrumentEndsTheStreamWithFailOrFull) {
  struct Case {
    const char* tag;
    int header;
  };
  for (const Case& c : {Case{"FAIL", 4}, Case{"WFUL", 5}}) {
    SCOPED_TRACE(c.tag);
    events.clear();
    sim::AudioStreamRole::Options options;
    options.blockLimit = 3;
    options.blockBytes = 1000;  // short blocks: delivered one by one
    sim::AudioStreamRole& role = startSimulator(options);
    ASSERT_TRUE(start(std::string(c.tag) + ".wav"));
    ASSERT_TRUE(role.waitForBlocks(3, kWait));
    role.sendTag(c.tag);
    waitForTheEnd();
    {
      std::lock_guard lock(events.mutex);
      EXPECT_EQ(events.headers, (std::vector<int>{2, 1, 1, 1, c.header}));
      EXPECT_EQ(events.counts, (std::vector<int>{500, 500, 500}));
    }
    EXPECT_EQ(role.receivedBytes(), command("STTR"));
    const auto wave = readWaveIndependently(path(std::string(c.tag) + ".wav"));
    recordingtest::expectRecordingFormat(wave);
    EXPECT_EQ(wave.data, role.sentAudio());
    sim_->stop();
  }
}

TEST_F(RecordingTest, AStartWhileAnotherLinkRunsAnswersFalseAndTouchesNothing) {
  sim::AudioStreamRole& role = startSimulator({});
  const std::string existing = path("existing.wav");
  std::ofstream(existing) << "someone else's file";

  // A file transfer holds the link.
  const WiFiLinkId transfer = WiFiCore::sharedInstance().startThreadWithIPAddress(
      "127.0.0.1", sim_->port(), 5000, WiFiLinkOwner::FileSender, nullptr);
  ASSERT_NE(transfer, 0u);
  EXPECT_FALSE(start("existing.wav"));
  EXPECT_EQ(WiFiCore::sharedInstance().currentThread(), transfer);
  std::ifstream in(existing);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "someone else's file");
  // The recording's forced stop has no recording to stop: the transfer's
  // link stays.
  TolvaneStopRecording(true);
  finishStops();
  EXPECT_EQ(WiFiCore::sharedInstance().currentThread(), transfer);
  WiFiCore::sharedInstance().stopThread(transfer);
  EXPECT_EQ(role.receivedBytes(), Bytes{});
}

TEST_F(RecordingTest, AFileThatCannotBeCreatedStartsNoLinkAndLeavesARecordingInProgressAlone) {
  sim::AudioStreamRole::Options options;
  options.blockLimit = 4;
  sim::AudioStreamRole& role = startSimulator(options);
  const std::string nowhere = path("missing/dir/take.wav");

  EXPECT_FALSE(start("missing/dir/take.wav"));
  EXPECT_EQ(WiFiCore::sharedInstance().currentThread(), 0u);
  EXPECT_FALSE(std::filesystem::exists(nowhere));

  ASSERT_TRUE(start("first.wav"));
  ASSERT_TRUE(role.waitForBlocks(2, kWait));
  EXPECT_FALSE(start("missing/dir/take.wav"));
  EXPECT_FALSE(start("first.wav")) << "the open file is not replaced";
  ASSERT_TRUE(role.waitForBlocks(4, kWait));
  ASSERT_TRUE(events.waitFor([] { return events.headers.size() == 5; }));
  TolvaneStopRecording(false);
  waitForTheEnd();
  EXPECT_EQ(role.connections(), 1u);
  const auto wave = readWaveIndependently(path("first.wav"));
  recordingtest::expectRecordingFormat(wave);
  EXPECT_EQ(wave.data, role.sentAudio());
}

TEST_F(RecordingTest, StopsQueuedForOneRecordingNeverStopALaterOne) {
  sim::AudioStreamRole::Options options;
  options.blockLimit = 2;
  sim::AudioStreamRole& role = startSimulator(options);

  ASSERT_TRUE(start("a.wav"));
  ASSERT_TRUE(events.waitFor([] { return events.counts.size() == 1; }));  // both blocks are in
  // Hold the main queue while two forced stops for the first recording
  // are queued, with a second hold between them.
  std::mutex holdMutex;
  std::condition_variable holdChanged;
  int released = 0;
  auto hold = [&](int n) {
    plat::mainQueue().async([&, n] {
      std::unique_lock lock(holdMutex);
      holdChanged.wait(lock, [&] { return released >= n; });
    });
  };
  auto release = [&](int n) {
    std::lock_guard lock(holdMutex);
    released = n;
    holdChanged.notify_all();
  };
  hold(1);
  TolvaneStopRecording(true);
  hold(2);
  TolvaneStopRecording(true);
  release(1);  // the first stop runs; the second waits behind the hold
  ASSERT_TRUE(events.waitFor([] { return events.sawLinkState(4); }));
  ASSERT_TRUE(role.waitFor([&] { return !role.isConnected(); }, kWait));
  // Wait until the first stop has closed the first file (the link is gone
  // once stop returned; a start succeeds only then).
  bool started = false;
  for (int i = 0; i < 1000 && !started; ++i) {
    started = start("b.wav");
    if (!started) std::this_thread::yield();
  }
  ASSERT_TRUE(started);
  const WiFiLinkId second = WiFiCore::sharedInstance().currentThread();
  release(2);  // the stale stop runs now
  finishStops();
  EXPECT_EQ(WiFiCore::sharedInstance().currentThread(), second);

  // The second recording goes on and ends in order.
  ASSERT_TRUE(role.waitForBlocks(4, kWait));
  ASSERT_TRUE(events.waitFor([] { return events.headers.size() >= 6; }));  // 2 1 1, 2 1 1
  events.clear();
  TolvaneStopRecording(false);
  waitForTheEnd();
  const Bytes sent = role.sentAudio();
  const auto first = readWaveIndependently(path("a.wav"));
  const auto later = readWaveIndependently(path("b.wav"));
  recordingtest::expectRecordingFormat(first);
  recordingtest::expectRecordingFormat(later);
  EXPECT_EQ(first.data, Bytes(sent.begin(), sent.begin() + 2 * 4096));
  EXPECT_EQ(later.data, Bytes(sent.begin() + 2 * 4096, sent.end()));
}

// Disk full: writes beyond the file size limit fail, as on a full disk.
// The recording stops at the first failed write and says so; the file's
// header counts the blocks written before it.
TEST_F(RecordingTest, AFailedWriteStopsTheRecordingAndIsReported) {
  sim::AudioStreamRole::Options options;
  options.interval = 2ms;  // a stream that would keep going
  sim::AudioStreamRole& role = startSimulator(options);

  constexpr rlim_t kLimit = 80 + 3 * 4096 + 1000;  // the header, three blocks and part of a fourth
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  const auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
  rlimit limited = saved;
  limited.rlim_cur = kLimit;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
  const bool started = start("full.wav");
  const bool reported = started && events.waitFor([] {
    for (const auto& [state, value] : events.link) {
      if (state == 7 && value == 2) return true;
    }
    return false;
  });
  if (started) waitForTheEnd();
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, oldHandler);
  ASSERT_TRUE(started);
  EXPECT_TRUE(reported) << "the failed write was not reported";

  {
    std::lock_guard lock(events.mutex);
    // ReceivingError with value 2, then the link's end; nothing delivered
    // beyond what the file holds.
    std::vector<std::pair<int, int>> afterFailure;
    bool failed = false;
    for (const auto& event : events.link) {
      failed = failed || event == std::make_pair(7, 2);
      if (failed && event.first != 3) afterFailure.push_back(event);
    }
    EXPECT_EQ(afterFailure, (std::vector<std::pair<int, int>>{{7, 2}, {4, 0}}));
    long floats = 0;
    for (int count : events.counts) floats += count;
    EXPECT_LE(floats * 2, 3 * 4096);
  }
  EXPECT_EQ(role.receivedBytes(), command("STTR"));  // stopped at once, no ENDR
  const auto wave = readWaveIndependently(path("full.wav"));
  recordingtest::expectRecordingFormat(wave);
  const Bytes sent = role.sentAudio();
  EXPECT_EQ(wave.data, Bytes(sent.begin(), sent.begin() + 3 * 4096));
  EXPECT_EQ(std::filesystem::file_size(path("full.wav")), 80u + 3 * 4096) << "the 80-byte header, then the blocks";
}

TEST_F(RecordingTest, AStreamThatBreaksItsFormatIsReportedApartFromAStop) {
  sim::AudioStreamRole::Options options;
  options.blockLimit = 2;
  options.blockBytes = 1000;
  sim::AudioStreamRole& role = startSimulator(options);
  ASSERT_TRUE(start("broken.wav"));
  ASSERT_TRUE(role.waitForBlocks(2, kWait));
  // A "WAVE" header whose length is above the 1 MiB cap.
  role.sendRaw({'W', 'A', 'V', 'E', 0x00, 0x00, 0x20, 0x00});
  waitForTheEnd();
  {
    std::lock_guard lock(events.mutex);
    std::vector<std::pair<int, int>> ending;
    for (const auto& event : events.link) {
      if (event.first != 3 && event.first != 0 && event.first != 2) ending.push_back(event);
    }
    EXPECT_EQ(ending, (std::vector<std::pair<int, int>>{{7, 3}, {4, 0}}));
  }
  const auto wave = readWaveIndependently(path("broken.wav"));
  EXPECT_EQ(wave.data, role.sentAudio()) << "the blocks before the break are kept";
}

TEST_F(RecordingTest, AStartThatAnswersFalseBecauseALinkCameUpMeanwhileLeavesTheFileAsItWas) {
  startSimulator({});
  const std::string existing = path("existing.wav");
  std::ofstream(existing) << "the earlier take";
  // Another user's link comes up while the recording creates its file, after
  // the recording found no link running.
  struct LinkOnCreate final : plat::audio_file::AudioFiles {
    plat::audio_file::SndfileAudioFiles real;
    int port = 0;
    WiFiLinkId link = 0;
    std::unique_ptr<plat::audio_file::AudioFileWriter> createWave(const std::string& path,
                                                                  const plat::audio_file::PcmFormat& format,
                                                                  std::string* error) override {
      link = WiFiCore::sharedInstance().startThreadWithIPAddress("127.0.0.1", port, 5000, WiFiLinkOwner::FileSender,
                                                                 nullptr);
      return real.createWave(path, format, error);
    }
    std::unique_ptr<plat::audio_file::FloatFileWriter> createFloat(const std::string& path,
                                                                   const plat::audio_file::FloatFormat& format,
                                                                   std::string* error) override {
      return real.createFloat(path, format, error);
    }
    std::unique_ptr<plat::audio_file::FloatFileReader> openForReading(const std::string& path,
                                                                      std::string* error) override {
      return real.openForReading(path, error);
    }
    bool remove(const std::string& path, std::string* error) override { return real.remove(path, error); }
    bool rename(const std::string& from, const std::string& to, std::string* error) override {
      return real.rename(from, to, error);
    }
  };
  auto files = std::make_shared<LinkOnCreate>();
  files->port = sim_->port();
  plat::audio_file::setAudioFilesForTesting(files);
  const bool started = start("existing.wav");
  plat::audio_file::setAudioFilesForTesting(nullptr);
  ASSERT_NE(files->link, 0u);
  WiFiCore::sharedInstance().stopThread(files->link);
  EXPECT_FALSE(started);
  std::ifstream in(existing);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "the earlier take");
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir_)) ++entries;
  EXPECT_EQ(entries, 1u) << "no file of the failed start is left";
}

TEST_F(RecordingTest, ALinkErrorLeavesTheFileOpenUntilAForcedStop) {
  ASSERT_TRUE(TolvaneStartRecording("127.0.0.1", closedPort(), path("refused.wav").c_str(), false));
  ASSERT_TRUE(events.waitFor([] { return events.sawLinkState(5); }));
  {
    std::lock_guard lock(events.mutex);
    EXPECT_EQ(events.link.front(), std::make_pair(5, 1));  // SetupError, value 1
  }
  EXPECT_NE(WiFiCore::sharedInstance().currentThread(), 0u) << "the ended link still counts until it is stopped";
  TolvaneStopRecording(true);
  finishStops();
  EXPECT_EQ(WiFiCore::sharedInstance().currentThread(), 0u);
  const auto wave = readWaveIndependently(path("refused.wav"));
  recordingtest::expectRecordingFormat(wave);
  EXPECT_EQ(wave.frames, 0);
}

// A block as the instrument sends it: tag, little-endian length, body.
Bytes block(const char* tag, const Bytes& body) {
  Bytes bytes(tag, tag + 4);
  const auto n = static_cast<std::uint32_t>(body.size());
  for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<unsigned char>(n >> shift));
  return bytes + body;
}

std::string text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// True while the kernel lists a TCP socket of this local port on 127.0.0.1
// (a connection that a reset has ended is no longer listed).
bool tcpPortListed(std::uint16_t port) { return wifitest::tcpState(port, 0) >= 0; }

// The link's own errors through the exported functions, against a local
// peer that plays the instrument: a recording of one block, then a send or
// a receive of the link fails. The receiving callback says so with value 1
// (the error number is TolvaneGetRecordingLinkError's), then Disconnected;
// the file stays open with the block until the host's forced stop.
class RecordingLinkErrorTest : public RecordingTest {
 protected:
  // Starts a recording against the peer and streams "STTW" and one block.
  void recordOneBlock(const std::string& file) {
    ASSERT_TRUE(TolvaneStartRecording("127.0.0.1", listener_.port(), path(file).c_str(), false));
    peer_ = listener_.accept();
    ASSERT_TRUE(peer_.valid());
    ASSERT_EQ(peer_.read(8), text(command("STTR")));
    ASSERT_TRUE(peer_.write(text(block("STTW", {}))));
    ASSERT_TRUE(events.waitFor([] { return events.headers.size() == 1; }));
    ASSERT_TRUE(peer_.write(text(block("WAVE", body_))));
    const long streamed = 8 + 8 + static_cast<long>(body_.size());
    ASSERT_TRUE(events.waitFor([&] {
      long received = 0;
      for (const auto& [state, value] : events.link) received += state == 3 ? value : 0;
      return received == streamed;
    }));
  }

  // The link's events from the first error on.
  std::vector<std::pair<int, int>> fromTheError() {
    std::lock_guard lock(events.mutex);
    std::vector<std::pair<int, int>> out;
    for (const auto& event : events.link) {
      if (!out.empty() || event.first >= 5) out.push_back(event);
    }
    return out;
  }

  // The link has ended; the recording holds its file until the forced stop.
  void expectTheFileKeptTheBlock(const std::string& file) {
    EXPECT_NE(WiFiCore::sharedInstance().currentThread(), 0u) << "the ended link counts until it is stopped";
    TolvaneStopRecording(true);
    finishStops();
    EXPECT_EQ(WiFiCore::sharedInstance().currentThread(), 0u);
    const auto wave = readWaveIndependently(path(file));
    recordingtest::expectRecordingFormat(wave);
    EXPECT_EQ(wave.data, body_);
  }

  wifitest::LoopbackListener listener_;
  wifitest::PeerConnection peer_;
  Bytes body_ = [] {
    Bytes b(4096);
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<unsigned char>(i * 7 + 3);
    return b;
  }();
};

// The instrument resets the connection while the host's callback holds
// the worker; the host then asks for an orderly end. The worker's next
// pass sends "ENDR" on the reset connection before it reads: SendingError.
TEST_F(RecordingLinkErrorTest, ASendThatFailsIsReportedAsSendingErrorWithValue1) {
  recordOneBlock("sending.wav");
  sockaddr_in linkSide{};
  socklen_t length = sizeof linkSide;
  ASSERT_EQ(::getpeername(peer_.fd(), reinterpret_cast<sockaddr*>(&linkSide), &length), 0);
  const std::uint16_t linkPort = ntohs(linkSide.sin_port);
  ASSERT_TRUE(tcpPortListed(linkPort)) << "the kernel's table does not show the link's connection";

  {
    std::lock_guard lock(events.mutex);
    events.holdReceived = true;
  }
  ASSERT_TRUE(peer_.write(text(block("STTW", {}))));
  ASSERT_TRUE(events.waitFor([] { return events.holding; }));
  peer_.reset();
  // Waits for the kernel to have ended the link's side (a state, not time).
  const auto guard = std::chrono::steady_clock::now() + kWait;
  while (tcpPortListed(linkPort) && std::chrono::steady_clock::now() < guard) ::poll(nullptr, 0, 1);
  EXPECT_FALSE(tcpPortListed(linkPort)) << "the reset did not reach the link's socket";
  TolvaneStopRecording(false);  // "ENDR" waits for the worker
  {
    std::lock_guard lock(events.mutex);
    events.holdReceived = false;
  }
  events.changed.notify_all();
  ASSERT_TRUE(events.waitFor([] { return events.sawLinkState(4); })) << "the link did not end";

  EXPECT_EQ(fromTheError(), (std::vector<std::pair<int, int>>{{6, 1}, {4, 0}}));
  const int error = TolvaneGetRecordingLinkError();
  EXPECT_TRUE(error == ECONNRESET || error == EPIPE) << error;
  expectTheFileKeptTheBlock("sending.wav");
}

// The instrument closes its side (FIN) and then resets: the link reports
// nothing and waits, its worker asleep, until the host's orderly stop. Its
// "ENDR" then meets the error the reset left: SendingError with value 1
// (the error number EPIPE), then Disconnected.
TEST_F(RecordingLinkErrorTest, AfterTheInstrumentClosesAndResetsTheLinkWaitsUntilTheStop) {
  recordOneBlock("closed.wav");
  sockaddr_in linkSide{};
  socklen_t length = sizeof linkSide;
  ASSERT_EQ(::getpeername(peer_.fd(), reinterpret_cast<sockaddr*>(&linkSide), &length), 0);
  const std::uint16_t linkPort = ntohs(linkSide.sin_port);
  ASSERT_EQ(::shutdown(peer_.fd(), SHUT_WR), 0);
  const auto linkSocketState = [&] { return wifitest::tcpState(linkPort, listener_.port()); };
  ASSERT_TRUE(wifitest::waitForState([&] { return linkSocketState() == wifitest::kTcpCloseWait; }));
  peer_.reset();
  ASSERT_TRUE(wifitest::waitForState([&] { return linkSocketState() < 0; }));

  const pid_t worker = WiFiThread::workerThreadForTesting();
  ASSERT_TRUE(wifitest::waitForState([&] { return wifitest::asleepInPoll(worker); }))
      << "the link does not wait (" << WiFiThread::passesForTesting() << " passes so far)";
  const std::uint64_t passes = WiFiThread::passesForTesting();
  EXPECT_TRUE(fromTheError().empty());
  TolvaneStopRecording(false);  // "ENDR" wakes the worker
  ASSERT_TRUE(events.waitFor([] { return events.sawLinkState(4); })) << "the link did not end";
  EXPECT_LE(WiFiThread::passesForTesting() - passes, 2u);  // the woken pass sends, fails and ends

  EXPECT_EQ(fromTheError(), (std::vector<std::pair<int, int>>{{6, 1}, {4, 0}}));
  EXPECT_EQ(TolvaneGetRecordingLinkError(), EPIPE);
  expectTheFileKeptTheBlock("closed.wav");
}

// A receive of the link fails (injected: no local peer can make one fail
// but with a reset): ReceivingError with value 1, then Disconnected.
TEST_F(RecordingLinkErrorTest, AReceiveThatFailsIsReportedAsReceivingErrorWithValue1) {
  recordOneBlock("receiving.wav");
  WiFiThread::failNextReceiveForTesting(EIO);
  ASSERT_TRUE(peer_.write(text(block("STTW", {}))));  // wakes the worker if it waits
  ASSERT_TRUE(events.waitFor([] { return events.sawLinkState(4); })) << "the link did not end";

  EXPECT_EQ(fromTheError(), (std::vector<std::pair<int, int>>{{7, 1}, {4, 0}}));
  EXPECT_EQ(TolvaneGetRecordingLinkError(), EIO);
  expectTheFileKeptTheBlock("receiving.wav");
}

// The instrument resets the connection and listens no more: the link's
// attempt to connect again is refused, a SetupError in the middle of the
// recording, with value 1.
TEST_F(RecordingLinkErrorTest, AResetWithNobodyListeningIsReportedAsSetupErrorWithValue1) {
  recordOneBlock("setup.wav");
  listener_.close();
  peer_.reset();
  ASSERT_TRUE(events.waitFor([] { return events.sawLinkState(4); })) << "the link did not end";

  EXPECT_EQ(fromTheError(), (std::vector<std::pair<int, int>>{{5, 1}, {4, 0}}));
  EXPECT_EQ(TolvaneGetRecordingLinkError(), ECONNREFUSED);
  expectTheFileKeptTheBlock("setup.wav");
}

// The waiting command between the host's thread and the worker: a Sent for
// "STTR" that comes after "ENDR" was placed leaves "ENDR" waiting.
TEST(RecordingCommand, ASentForTheStartDoesNotEraseAnEndPlacedAfterIt) {
  auto files = std::make_shared<plat::audio_file::VirtualAudioFiles>();
  recording::RecordingSession::HostCallbacks callbacks;
  recording::RecordingSession session(files->createWave("/v/x.wav", recording::recordingFormat(), nullptr), false,
                                      callbacks);
  unsigned char buffer[recording::kLinkBufferSize];
  unsigned long length = 0;
  session.placeCommand("STTR");
  session.command().copyForSending(buffer, &length);
  ASSERT_EQ(length, 8u);
  EXPECT_EQ(Bytes(buffer, buffer + 8), command("STTR"));
  session.placeCommand("ENDR");  // the host stops while STTR is being written
  session.command().sent();      // STTR's Sent
  length = 0;
  session.command().copyForSending(buffer, &length);
  ASSERT_EQ(length, 8u);
  EXPECT_EQ(Bytes(buffer, buffer + 8), command("ENDR"));
  session.command().sent();
  length = 0;
  session.command().copyForSending(buffer, &length);
  EXPECT_EQ(length, 0u);

  // Closing drops a command still waiting.
  session.placeCommand("ENDR");
  session.close();
  EXPECT_FALSE(session.command().isWaiting());
  EXPECT_FALSE(session.isOpen());
}

}  // namespace
