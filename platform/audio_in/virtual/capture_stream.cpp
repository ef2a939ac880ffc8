/*
 * Plays a generated signal or samples held in memory into a block handler, on a thread that
 * start() launches and stop() joins. The loop in run() waits until a block is due, fetches up to
 * one block of frames, hands it on and then checks for an unplug or the end of the input. It can
 * end by itself, but the thread stays joinable, so stop() still does the join and the count. The
 * handlers run on that thread, which therefore cannot call stop() from inside them: the join would
 * wait for itself.
 */
#include "platform/audio_in/virtual/capture_stream.h"

#include <algorithm>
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
  VirtualStream(VirtualSource source, double speed, const StreamConfig& config, BlockHandler handler,
                EndHandler ended, bool failStart, StreamCounter counted)
      : counted_(std::move(counted)), source_(std::move(source)), speed_(speed), config_(config),
        handler_(std::move(handler)), ended_(std::move(ended)), failStart_(failStart) {}

  bool paced() const override { return speed_ > 0; }

  ~VirtualStream() override {
    // Joined first, because run() uses the members that are destroyed next.
    stop();
    counted_(-1, 0, 0);
  }

  bool start(std::string* error) override {
    // started_ is not reset by stop(), so a stream runs at most once.
    if (started_) return *error = "the stream has run already", false;
    if (failStart_) return *error = "refused by the test", false;
    started_ = true;
    // Counted before the thread exists, so that an end of input cannot be counted ahead of the
    // start.
    counted_(0, 1, 0);
    thread_ = std::thread([this] { run(); });
    return true;
  }

  bool stop() override {
    // Not joinable means not started or already joined, so the running count falls once per start.
    if (!thread_.joinable()) return false;
    stopping_.store(true);
    wake_.signal();
    thread_.join();
    counted_(0, -1, 0);
    return true;
  }

 private:
  void run() {
    std::vector<float> block(source_.samples ? 0 : config_.framesPerBlock * kChannels);
    const Clock::time_point start = clock().now();
    const double blockSeconds = static_cast<double>(config_.framesPerBlock) / config_.sampleRate;
    std::uint64_t captured = 0;
    for (std::uint64_t k = 0; !stopping_.load(); ++k) {
      if (speed_ > 0) {
        // Due times count from the start, not from the previous block, so delays do not add up.
        // With 480 frames at 48000 Hz and speed 2, blocks fall due at 5, 10, 15 ms.
        const auto due = start + std::chrono::duration_cast<Clock::duration>(
                                     std::chrono::duration<double>(blockSeconds * (k + 1) / speed_));
        const auto now = clock().now();
        if (due > now && wake_.waitFor(due - now)) return;  // stopped
        if (stopping_.load()) return;
      }
      const float* samples = block.data();
      std::size_t frames = 0;
      std::size_t wanted = config_.framesPerBlock;
      // With unplugAfter 1000 and blocks of 480, the blocks are 480, 480 and 40 frames.
      if (source_.unplugAfter) wanted = std::min<std::uint64_t>(wanted, *source_.unplugAfter - captured);
      if (source_.samples) {
        const std::size_t total = source_.samples->size() / kChannels;
        frames = captured >= total ? 0 : std::min<std::size_t>(wanted, total - captured);
        samples = source_.samples->data() + captured * kChannels;
      } else if (wanted > 0) {
        frames = source_.signal(captured, block.data(), wanted);
      }
      if (frames > 0) handler_(samples, frames, static_cast<double>(captured));
      captured += frames;
      // Tested before the end of the input, so an unplug wins when both fall on the same frame.
      if (source_.unplugAfter && captured >= *source_.unplugAfter && frames == wanted) {
        if (ended_) ended_(StreamEnd{true, source_.unplugCause});
        return;
      }
      // Input that fills its last block exactly ends one pass later, with zero frames and no
      // handler call.
      if (frames < wanted) {  // the end of the input
        counted_(0, 0, 1);
        if (ended_) ended_(StreamEnd{});
        return;
      }
    }
  }

  const StreamCounter counted_;
  const VirtualSource source_;
  const double speed_;
  const StreamConfig config_;
  const BlockHandler handler_;
  const EndHandler ended_;
  const bool failStart_;
  bool started_ = false;
  std::atomic<bool> stopping_{false};
  Semaphore wake_;
  std::thread thread_;
};

}  // namespace

std::unique_ptr<CaptureStream> makeVirtualCapture(VirtualSource source, double speed, const StreamConfig& config,
                                                  BlockHandler handler, EndHandler ended, bool failStart,
                                                  StreamCounter counted) {
  return std::make_unique<VirtualStream>(std::move(source), speed, config, std::move(handler), std::move(ended),
                                         failStart, std::move(counted));
}

}  // namespace plat::audio_in
