/*
 * Server callbacks record what arrived under mutex_ and turn commands into tasks on a serial
 * queue, where a stream runs as a chain of steps that each send one block and schedule the next.
 * Starting, stopping or reconnecting raises generation_, so a step scheduled for an earlier stream
 * finds a different number and ends. Outgoing bytes pass through write(), which holds sendMutex_
 * while it sends; the getters take only mutex_ and so do not wait for a slow peer.
 */
#include "sim/audio/audio_stream_role.h"

#include <algorithm>

#include "sim/audio/test_signal.h"

namespace sim {
namespace {

constexpr std::size_t kBytesPerFrame = 4;

bool endsStream(const std::string& tag) { return tag == "FAIL" || tag == "WFUL" || tag == "ENDW"; }

}  // namespace

std::shared_ptr<AudioStreamRole> AudioStreamRole::create(Options options) {
  return std::shared_ptr<AudioStreamRole>(new AudioStreamRole(std::move(options)));
}

AudioStreamRole::AudioStreamRole(Options options)
    : options_(std::move(options)), queue_(plat::SerialQueue::create("sim.audio")) {}

AudioStreamRole::~AudioStreamRole() { shutdown(); }

void AudioStreamRole::connected(Connection& connection) {
  {
    std::lock_guard sending(sendMutex_);
    sendConnection_ = &connection;
  }
  {
    std::lock_guard lock(mutex_);
    connection_ = &connection;
    ++connections_;
    commandReader_ = CommandReader();
  }
  changed();
  auto self = shared_from_this();
  // These fields belong to the queue, so the reset runs there; a step left from an earlier
  // connection then sees a changed generation_ and ends.
  queue_->async([self] {
    self->streaming_ = false;
    self->startTagSent_ = false;
    self->writeIndex_ = self->writeUsed_ = 0;
    ++self->generation_;
    if (!self->options_.preamble.empty()) self->write(self->options_.preamble);
  });
  // Queued behind the reset, so the preamble leaves before "STTW".
  if (options_.streamOnConnect) startStreaming();
}

void AudioStreamRole::received(Connection&, const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> completed;
  {
    std::lock_guard lock(mutex_);
    received_.insert(received_.end(), data, data + size);
    commandReader_.feed(data, size, completed);
    commands_.insert(commands_.end(), completed.begin(), completed.end());
  }
  // changed() locks mutex_ itself, which is not recursive, so it is called only after the block
  // has released it.
  changed();
  for (const std::string& command : completed) onCommand(command);
}

void AudioStreamRole::disconnected(Connection& connection) {
  {
    std::lock_guard lock(mutex_);
    if (connection_ == &connection) connection_ = nullptr;
  }
  {
    // Waits for a send in progress; the peer is gone, so it fails soon.
    std::lock_guard sending(sendMutex_);
    if (sendConnection_ == &connection) sendConnection_ = nullptr;
  }
  auto self = shared_from_this();
  queue_->async([self] {
    self->streaming_ = false;
    ++self->generation_;
  });
  changed();
}

void AudioStreamRole::onCommand(const std::string& command) {
  if (command == "STTR") {
    startStreaming();
  } else if (command == "ENDR") {
    auto self = shared_from_this();
    queue_->async([self] {
      self->streaming_ = false;
      ++self->generation_;
      if (self->options_.endAnswer.empty()) return;
      std::vector<std::uint8_t> bytes;
      appendHeader(bytes, self->options_.endAnswer.c_str(), 0);
      self->write(bytes);
    });
  }
}

void AudioStreamRole::startStreaming() {
  auto self = shared_from_this();
  queue_->async([self] {
    // startTagSent_ is cleared per connection, not per stream: a second "STTR" restarts the blocks
    // without another "STTW".
    if (self->options_.sendStartTag && !self->startTagSent_) {
      std::vector<std::uint8_t> bytes;
      appendHeader(bytes, "STTW", 0);
      self->write(bytes);
      self->startTagSent_ = true;
    }
    self->streaming_ = true;
    self->blocksThisStream_ = 0;
    // The raised number ends a chain still running, so two starts do not double the block rate;
    // nextFrame_ is kept, so the signal goes on where it was.
    self->streamNext(++self->generation_);
  });
}

void AudioStreamRole::streamNext(std::uint64_t generation) {
  if (!streaming_ || generation != generation_) return;
  if (options_.blockLimit != 0 && blocksThisStream_ >= options_.blockLimit) {
    streaming_ = false;
    return;
  }
  // Example: blockBytes 4098 gives 1024 whole frames and 2 bytes over, which take the left sample
  // of the frame after them at offset 4096.
  const std::size_t frames = options_.blockBytes / kBytesPerFrame;
  std::vector<std::uint8_t> body(options_.blockBytes, 0);
  fillTestSignal(nextFrame_, frames, body.data());
  // A length that is not a whole number of frames ends in a lone byte or
  // two of the next frame's left sample.
  if (options_.blockBytes % kBytesPerFrame != 0) {
    std::vector<std::uint8_t> extra(kBytesPerFrame);
    fillTestSignal(nextFrame_ + frames, 1, extra.data());
    std::copy_n(extra.begin(), options_.blockBytes % kBytesPerFrame, body.begin() + frames * kBytesPerFrame);
  }
  nextFrame_ += frames;
  std::vector<std::uint8_t> block;
  appendBlock(block, "WAVE", body.data(), body.size());
  write(block);
  ++blocksThisStream_;
  {
    std::lock_guard lock(mutex_);
    if (options_.keepSentAudio) sentAudio_.insert(sentAudio_.end(), body.begin(), body.end());
    ++blocksSent_;
  }
  changed();

  auto self = shared_from_this();
  if (options_.interval > plat::Clock::duration::zero()) {
    queue_->after(options_.interval, [self, generation] { self->streamNext(generation); });
  } else {
    // Even without an interval the next step is queued rather than looped, so an "ENDR" or
    // sendTag() task gets its turn between two blocks.
    queue_->async([self, generation] { self->streamNext(generation); });
  }
}

void AudioStreamRole::sendTag(const std::string& tag) {
  auto self = shared_from_this();
  queue_->async([self, tag] {
    // Stopped before the tag is written, so no "WAVE" block follows it until streaming starts
    // again.
    if (endsStream(tag)) {
      self->streaming_ = false;
      ++self->generation_;
    }
    std::vector<std::uint8_t> bytes;
    appendHeader(bytes, tag.c_str(), 0);
    self->write(bytes);
  });
}

void AudioStreamRole::sendRaw(std::vector<std::uint8_t> bytes) {
  auto self = shared_from_this();
  queue_->async([self, bytes = std::move(bytes)] { self->write(bytes); });
}

// The cutter's place is kept in writeIndex_ and writeUsed_ across calls, so a piece may span two
// writes. With sizes 5 and 10, a first write of 8 bytes goes out as 5 and 3; the next 8 bytes go
// as 7, which completes the 10, and 1, which begins a new 5.
void AudioStreamRole::write(const std::vector<std::uint8_t>& bytes) {
  std::lock_guard sending(sendMutex_);
  if (!sendConnection_) return;
  const std::vector<std::size_t>& sizes = options_.writeSizes;
  if (sizes.empty()) {
    sendConnection_->send(bytes.data(), bytes.size());
    return;
  }
  std::size_t position = 0;
  while (position < bytes.size()) {
    // A size of 0 counts as 1; otherwise the loop would make no progress.
    const std::size_t piece = std::max<std::size_t>(1, sizes[writeIndex_ % sizes.size()]);
    const std::size_t n = std::min(piece - writeUsed_, bytes.size() - position);
    if (!sendConnection_->send(bytes.data() + position, n)) return;
    position += n;
    writeUsed_ += n;
    if (writeUsed_ == piece) {
      writeUsed_ = 0;
      ++writeIndex_;
    }
  }
}

void AudioStreamRole::shutdown() {
  {
    std::lock_guard lock(mutex_);
    // A second call, such as the destructor's after an explicit shutdown, returns at once.
    if (shutDown_) return;
    shutDown_ = true;
    // Unblocks a send that waits for a peer that does not read.
    if (connection_) connection_->close();
  }
  // Captures this alone, because the destructor comes here too, when shared_from_this() would
  // throw; the sync() below keeps the object in place until the task has run.
  queue_->async([self = this] {
    self->streaming_ = false;
    ++self->generation_;
  });
  queue_->sync([] {});
  std::lock_guard sending(sendMutex_);
  sendConnection_ = nullptr;
}

void AudioStreamRole::changed() {
  std::lock_guard lock(mutex_);
  ++changes_;
  changed_.notify_all();
}

std::vector<std::uint8_t> AudioStreamRole::receivedBytes() const {
  std::lock_guard lock(mutex_);
  return received_;
}

std::vector<std::string> AudioStreamRole::commands() const {
  std::lock_guard lock(mutex_);
  return commands_;
}

std::vector<std::uint8_t> AudioStreamRole::sentAudio() const {
  std::lock_guard lock(mutex_);
  return sentAudio_;
}

std::size_t AudioStreamRole::blocksSent() const {
  std::lock_guard lock(mutex_);
  return blocksSent_;
}

bool AudioStreamRole::isConnected() const {
  std::lock_guard lock(mutex_);
  return connection_ != nullptr;
}

std::size_t AudioStreamRole::connections() const {
  std::lock_guard lock(mutex_);
  return connections_;
}

bool AudioStreamRole::waitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout) const {
  // condition reads the role through its getters, which lock mutex_, so it
  // is checked unlocked; the change count tells whether anything happened
  // between that check and the wait.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lock(mutex_);
  for (;;) {
    const std::uint64_t seen = changes_;
    lock.unlock();
    if (condition()) return true;
    lock.lock();
    // Waits for a new change count, so a spurious wakeup does not end the wait; at the deadline
    // the condition gets one last check.
    if (!changed_.wait_until(lock, deadline, [&] { return changes_ != seen; })) {
      lock.unlock();
      return condition();
    }
  }
}

bool AudioStreamRole::waitForBlocks(std::size_t count, std::chrono::milliseconds timeout) const {
  return waitFor([this, count] { return blocksSent() >= count; }, timeout);
}

}  // namespace sim
