// Sends and requests through the exported C functions, waited for to their
// end, and the round trip of a sound and a project that the tests over each
// link run.
#pragma once

#include <carrow.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/transfer/support/example_content.h"
#include "tests/transfer/support/report_recorder.h"

namespace transfertest {

// Sends dir and waits for its end (SendRecorder: the file-send callback's).
template <class SendRecorder>
Report sendFiles(int type, int number, const std::filesystem::path& dir, const ExampleContent& c) {
  return SendRecorder::runToEnd([&] {
    return CarrowSendFiles(static_cast<uint8_t>(type), static_cast<uint16_t>(number), dir.c_str(), c.sounds,
                           c.elements, c.waveforms, c.samples);
  });
}

// Requests into dest and waits for the end (ReceiveRecorder: the
// file-receive callback's).
template <class ReceiveRecorder>
Report requestFiles(int type, int number, const std::filesystem::path& dest, const char* uuid) {
  return ReceiveRecorder::runToEnd([&] {
    return CarrowRequestFiles(static_cast<uint8_t>(type), static_cast<uint16_t>(number), dest.c_str(), uuid);
  });
}

// Sound 300 and project 5 sent from below root and fetched back there,
// compared file by file.
template <class SendRecorder, class ReceiveRecorder>
void roundTripASoundAndAProject(const std::filesystem::path& root) {
  const auto sound = root / "sound";
  const ExampleContent s = writeExampleContent(sound, 1, 300, "2c8f6d2e-0000-4000-8000-0000000000b1");
  EXPECT_EQ(sendFiles<SendRecorder>(1, 300, sound, s), (Report{2, 0, 300}));
  EXPECT_EQ(requestFiles<ReceiveRecorder>(1, 300, root / "sound back", nullptr), (Report{2, 0, 0}));
  expectSameContent(sound, root / "sound back" / "2c8f6d2e-0000-4000-8000-0000000000b1", "");

  const auto project = root / "project";
  const ExampleContent p = writeExampleContent(project, 0, 5, "2c8f6d2e-0000-4000-8000-0000000000b0");
  EXPECT_EQ(sendFiles<SendRecorder>(0, 5, project, p), (Report{2, 0, 0}));
  EXPECT_EQ(requestFiles<ReceiveRecorder>(0, 5, root / "project back", "my project"), (Report{2, 0, 0}));
  expectSameContent(project, root / "project back" / "my project", "my project");
}

}  // namespace transfertest
