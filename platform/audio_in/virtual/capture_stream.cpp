#include "platform/audio_in/virtual/capture_stream.h"

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/runtime/clock.h"
#include "platform/runtime/semaphore.h"

namespace plat::audio_in {
namespace {

class VirtualStream final : public CaptureStream {
 public:
  VirtualStream(VirtualSignal signal, double speed, const StreamConfig& config, BlockHandler handler,
                bool failStart, StreamCounter counted)
      : counted_(std::move(counted)), signal_(std::move(signal)), speed_(speed), config_(config),
        handler_(std::move(handler)), failStart_(failStart) {}

  ~VirtualStream() override {
    stop();
    counted_(-1, 0);
  }

  bool start(std::string* error) override {
    if (started_) return *error = "the stream has run already", false;
    if (failStart_) return *error = "refused by the test", false;
    started_ = true;
    counted_(0, 1);
    thread_ = std::thread([this] { run(); });
    return true;
  }

  bool stop() override {
    if (!thread_.joinable()) return false;
    stopping_.store(true);
    wake_.signal();
    thread_.join();
    counted_(0, -1);
    return true;
  }

 private:
  void run() {
    std::vector<float> block(config_.framesPerBlock * kChannels);
    const Clock::time_point start = clock().now();
    const double blockSeconds = static_cast<double>(config_.framesPerBlock) / config_.sampleRate;
    std::uint64_t captured = 0;
    for (std::uint64_t k = 0; !stopping_.load(); ++k) {
      if (speed_ > 0) {
        const auto due = start + std::chrono::duration_cast<Clock::duration>(
                                     std::chrono::duration<double>(blockSeconds * (k + 1) / speed_));
        const auto now = clock().now();
        if (due > now && wake_.waitFor(due - now)) return;  // stopped
        if (stopping_.load()) return;
      }
      const std::size_t frames = signal_(captured, block.data(), config_.framesPerBlock);
      if (frames > 0) handler_(block.data(), frames, static_cast<double>(captured));
      captured += frames;
      if (frames < config_.framesPerBlock) return;  // the end of the input
    }
  }

  const StreamCounter counted_;
  VirtualSignal signal_;
  const double speed_;
  const StreamConfig config_;
  const BlockHandler handler_;
  const bool failStart_;
  bool started_ = false;
  std::atomic<bool> stopping_{false};
  Semaphore wake_;
  std::thread thread_;
};

}  // namespace

std::unique_ptr<CaptureStream> makeVirtualCapture(VirtualSignal signal, double speed, const StreamConfig& config,
                                                  BlockHandler handler, bool failStart, StreamCounter counted) {
  return std::make_unique<VirtualStream>(std::move(signal), speed, config, std::move(handler), failStart,
                                         std::move(counted));
}

}  // namespace plat::audio_in
