// Recovery of an ALSA capture PCM after an overrun or a suspend, on a fake
// PCM that records the calls made to it.
#include <gtest/gtest.h>

#include <cerrno>
#include <deque>
#include <string>
#include <vector>

#include "platform/audio_in/alsa/recovery.h"

namespace recoverytest {

using plat::audio_in::PcmMoment;
using plat::audio_in::recoverCapture;

// Drives recoverCapture with scripted answers and checks both its result and the order of the
// control calls it makes. Each case fills in the answers, recovers once from one error code at
// 44100 frames per second, then compares. The resume answers and the moments are used up front to
// back, so a test lists them in the order recovery will meet them. Reading a moment leaves no
// entry in calls, so it does not show in the expected sequences.
class FakePcm final : public plat::audio_in::PcmControl {
 public:
  std::deque<int> resumes;  // what each resume answers; 0 once they run out
  int prepareAnswer = 0;
  int startAnswer = 0;
  std::deque<PcmMoment> moments;
  bool keepWaiting = true;
  std::vector<std::string> calls;

  int resume() override {
    calls.push_back("resume");
    if (resumes.empty()) return 0;
    const int answer = resumes.front();
    resumes.pop_front();
    return answer;
  }
  int prepare() override {
    calls.push_back("prepare");
    return prepareAnswer;
  }
  int start() override {
    calls.push_back("start");
    return startAnswer;
  }
  PcmMoment moment() override {
    // A test that does not look at the lost frames may leave the moments empty and gets a default
    // one.
    if (moments.empty()) return {};
    const PcmMoment m = moments.front();
    moments.pop_front();
    return m;
  }
  bool waitBeforeResuming() override {
    calls.push_back("wait");
    return keepWaiting;
  }
};

using Calls = std::vector<std::string>;

TEST(CaptureRecoveryTest, AnOverrunIsPreparedAndStartedAndCountsTheFramesHeldAndThoseUntilTheRestart) {
  FakePcm pcm;
  // Stopped with 12288 frames held; restarted half a second later.
  pcm.moments = {{true, 12288, 1'000'000'000}, {true, 0, 1'500'000'000}};
  const auto r = recoverCapture(pcm, -EPIPE, 44100);
  EXPECT_TRUE(r.recovered);
  EXPECT_EQ(pcm.calls, (Calls{"prepare", "start"}));
  // The 0.5 s between the two moments is 22050 frames at 44100 per second; with the 12288 held
  // that makes 34338.
  EXPECT_EQ(r.lostFrames, 12288u + 22050u);
}

TEST(CaptureRecoveryTest, AResumedPcmRunsAndIsNotStartedAgain) {
  FakePcm pcm;
  pcm.resumes = {-EAGAIN, -EAGAIN, 0};
  pcm.startAnswer = -EBADFD;  // what a second start of a running PCM answers
  pcm.moments = {{true, 0, 2'000'000'000}, {true, 0, 5'000'000'000}};
  const auto r = recoverCapture(pcm, -ESTRPIPE, 44100);
  EXPECT_TRUE(r.recovered) << r.failure;
  EXPECT_EQ(pcm.calls, (Calls{"resume", "wait", "resume", "wait", "resume"}));
  // No frames are held at either moment, so the 3 s between them are the whole count: 132300.
  EXPECT_EQ(r.lostFrames, 3u * 44100u) << "the suspended time is lost";
}

TEST(CaptureRecoveryTest, APcmThatCannotResumeIsPreparedAndStarted) {
  FakePcm pcm;
  // Unlike -EAGAIN, which is waited out and tried again, this answer ends the resuming at the
  // first try, so no wait appears among the calls.
  pcm.resumes = {-ENOSYS};
  const auto r = recoverCapture(pcm, -ESTRPIPE, 44100);
  EXPECT_TRUE(r.recovered);
  EXPECT_EQ(pcm.calls, (Calls{"resume", "prepare", "start"}));
}

TEST(CaptureRecoveryTest, WhatIsNotRecoveredSaysWhy) {
  struct Case {
    const char* name;
    int error;
    int prepare;
    int start;
    bool keepWaiting;
    const char* failure;
  };
  const Case cases[] = {
      {"a device that went away", -ENODEV, 0, 0, true, "No such device"},
      {"prepare fails", -EPIPE, -ENODEV, 0, true, "preparing it again: No such device"},
      {"start fails", -EPIPE, 0, -EIO, true, "starting it again: Input/output error"},
      {"stopped while suspended", -ESTRPIPE, 0, 0, false, "stopped while the device was suspended"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakePcm pcm;
    // This matters to the -ESTRPIPE case: -EAGAIN leads to a wait, and the wait answering false
    // ends the recovery.
    pcm.resumes = {-EAGAIN};
    pcm.prepareAnswer = c.prepare;
    pcm.startAnswer = c.start;
    pcm.keepWaiting = c.keepWaiting;
    const auto r = recoverCapture(pcm, c.error, 44100);
    EXPECT_FALSE(r.recovered);
    EXPECT_EQ(r.failure, c.failure);
  }
}

}  // namespace recoverytest
