// Restarting a 36-second one-shot timer, as a transfer does for every
// message, on the real clock, against reading the clock and taking and
// releasing a mutex (the least a restart does) in the same run. Prints
//   timer restart / clock read and lock = X
#include <benchmark/benchmark.h>

#include <chrono>
#include <mutex>

#include "bench/support/ratio_reporter.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/serial_queue.h"
#include "platform/runtime/timer.h"

namespace {

void BM_ClockReadAndLock(benchmark::State& state) {
  std::mutex mutex;
  plat::Clock::time_point deadline{};
  for (auto _ : state) {
    const auto now = plat::clock().now();
    std::lock_guard lock(mutex);
    deadline = now + std::chrono::seconds(36);
    benchmark::DoNotOptimize(deadline);
  }
}
BENCHMARK(BM_ClockReadAndLock);

void BM_TimerRestart(benchmark::State& state) {
  auto queue = plat::SerialQueue::create("bench.timer");
  plat::Timer timer(queue, std::chrono::seconds(36), false, [] {});
  timer.start();
  for (auto _ : state) timer.restart();
  timer.stop();
  queue->shutdown();
}
BENCHMARK(BM_TimerRestart);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchsupport::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  benchsupport::printRatio("timer restart / clock read and lock", reporter.seconds("BM_TimerRestart"),
                           reporter.seconds("BM_ClockReadAndLock"));
  return 0;
}
