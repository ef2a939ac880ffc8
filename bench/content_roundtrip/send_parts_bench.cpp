// A project send cut into its parts, in one thread with no link: where the
// library's own time goes in the send that content_roundtrip_bench times
// against the replay instrument (the same 3-sample example project).
//
//  - BM_SendPlan: reading and checking the directory before the header
//    (the ten descriptions parsed, the data files looked at): the bulk of
//    the synchronous part of a start;
//  - BM_ParseDescription / BM_ReadDescriptionFile: one description, from
//    memory and from its file;
//  - BM_SendMachineInstantAcks: a whole send by the sender's state machine,
//    each message acknowledged at once by the caller (no queue, no link):
//    the library's CPU per send, the plan included;
//  - BM_SendMachineMessages: the same without the start, per data message:
//    the cost of reading, encoding and packing one message after its
//    predecessor's acknowledge.
//
// Printed as ratios of the same run (no goals): the plan's share of the
// whole send's CPU, and a description's parse against its read from file.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <span>
#include <string>
#include <vector>

#include "bench/support/transfer_bench_support.h"
#include "transfer/content/description_reader.h"
#include "transfer/engine/send_machine.h"
#include "transfer/engine/send_plan.h"
#include "transfer/engine/transfer_environment.h"
#include "transfer/framing/messages.h"

namespace {

using namespace benchsupport;

ScratchDirectories* projectDirectories = nullptr;  // made and removed by main

ScratchDirectories& project() { return *projectDirectories; }

carrow::SendParameters projectParameters() {
  return carrow::SendParameters{project().project.string(), 0, kProjectNumber, 2, 2, 2, 3};
}

void BM_SendPlan(benchmark::State& state) {
  const carrow::SendParameters parameters = projectParameters();
  for (auto _ : state) {
    carrow::PlanOutcome outcome = carrow::planSend(parameters);
    if (outcome.result != 0) return state.SkipWithError(outcome.reason.c_str());
    benchmark::DoNotOptimize(outcome);
  }
}

std::string descriptionText(const char* name) {
  std::ifstream in(project().project / name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void BM_ParseDescription(benchmark::State& state) {
  const std::string xml = descriptionText("project.xml");
  for (auto _ : state) {
    carrow::Result<carrow::DescriptionFields> fields = carrow::parseDescription(xml);
    if (!fields) return state.SkipWithError(fields.message().c_str());
    benchmark::DoNotOptimize(fields);
  }
  state.counters["bytes"] = static_cast<double>(xml.size());
}

void BM_ReadDescriptionFile(benchmark::State& state) {
  const std::string path = (project().project / "project.xml").string();
  for (auto _ : state) {
    carrow::Result<carrow::DescriptionFields> fields = carrow::readDescriptionFile(path);
    if (!fields) return state.SkipWithError(fields.message().c_str());
    benchmark::DoNotOptimize(fields);
  }
}

// The machine's surroundings, doing nothing: each message is copied out
// as a link would take it.
class InstantEnvironment final : public carrow::TransferEnvironment {
 public:
  std::vector<uint8_t> lastSent;
  std::size_t sends = 0;

  bool linkConnected() override { return true; }
  bool openLink() override { return true; }
  void closeLink(bool) override {}
  bool sendMessage(std::span<const uint8_t> message) override {
    lastSent.assign(message.begin(), message.end());
    ++sends;
    return true;
  }
  bool sendsCancelRequest() const override { return true; }
  bool refusesNextMessageAfterHostCancel() const override { return true; }
  void restartTimeout() override {}
  void stopTimeout() override {}
  void report(int, int, int) override {}
};

// Acknowledges the message sent last until the send ends; the number of
// data messages sent.
std::size_t acknowledgeAll(carrow::SendMachine& machine, InstantEnvironment& env) {
  std::array<uint8_t, 32> ack{};
  std::size_t messages = 0;
  while (machine.sending()) {
    const std::optional<carrow::Acknowledge> fields = carrow::acknowledgeFor(env.lastSent, 0);
    if (!fields) break;
    const std::size_t length = carrow::buildAcknowledge(ack, *fields);
    const std::size_t before = env.sends;
    machine.onMessage(std::span(ack).first(length));
    if (env.sends == before) break;
    ++messages;
  }
  return messages;
}

template <bool TimeStart>
void BM_SendMachine(benchmark::State& state) {
  InstantEnvironment env;
  carrow::SendMachine machine(env);
  const carrow::SendParameters p = projectParameters();
  std::size_t messages = 0;
  for (auto _ : state) {
    if (!TimeStart) state.PauseTiming();
    const int started =
        machine.start(p.directory, p.fileType, p.number, p.soundCount, p.elementCount, p.waveformCount, p.sampleCount);
    if (started != 0) return state.SkipWithError("the send did not start");
    if (!TimeStart) state.ResumeTiming();
    messages = acknowledgeAll(machine, env);
    if (machine.sending()) return state.SkipWithError("the send did not end");
  }
  state.counters["data_messages"] = static_cast<double>(messages);
  if (!TimeStart) {
    state.counters["per_message"] = benchmark::Counter(static_cast<double>(messages) * static_cast<double>(state.iterations()),
                                                       benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  }
}

BENCHMARK(BM_SendPlan)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ParseDescription)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReadDescriptionFile)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SendMachine<true>)->Name("BM_SendMachineInstantAcks")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SendMachine<false>)->Name("BM_SendMachineMessages")->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  if (!std::getenv("RAV_LOG")) setenv("RAV_LOG", "quiet", 1);
  benchmark::Initialize(&argc, argv);
  projectDirectories = new ScratchDirectories;
  if (!projectDirectories->create("send-parts-bench")) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  printRatio("send plan / whole send by the state machine", reporter.seconds("BM_SendPlan"),
             reporter.seconds("BM_SendMachineInstantAcks"));
  printRatio("description parsed from memory / read from its file", reporter.seconds("BM_ParseDescription"),
             reporter.seconds("BM_ReadDescriptionFile"));
  delete projectDirectories;  // removes the scratch directory
  benchmark::Shutdown();
  return 0;
}
