// A far end for link tests on the simulator's TCP server: it records the
// complete messages each connection carried (reassembled with the
// simulator's own reader) and how the connection ended, and can greet each
// new connection with bytes of its own.
#pragma once

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "sim/content/sysex_assembler.h"
#include "sim/tcp/tcp_server.h"

namespace transferwifitest {

using Bytes = std::vector<uint8_t>;

class RecordingRole final : public sim::Role {
 public:
  struct Record {
    std::uint64_t id = 0;
    std::vector<Bytes> messages;
    bool open = true;
    bool reset = false;
  };

  void greetWith(Bytes greeting) {
    std::lock_guard lock(mutex_);
    greeting_ = std::move(greeting);
  }

  void connected(sim::Connection& c) override {
    Bytes greeting;
    {
      std::lock_guard lock(mutex_);
      Record record;
      record.id = c.id();
      records_.push_back(std::move(record));
      assembler_ = sim::content::SysExAssembler();
      greeting = greeting_;
    }
    changed_.notify_all();
    if (!greeting.empty()) c.send(greeting.data(), greeting.size());
    errno = 0;
  }

  void received(sim::Connection& c, const std::uint8_t* data, std::size_t size) override {
    {
      std::lock_guard lock(mutex_);
      Record* r = recordOf(c.id());
      assembler_.feed(sim::content::ByteView(data, size), [&](Bytes m) {
        if (r) r->messages.push_back(std::move(m));
      });
    }
    changed_.notify_all();
    errno = 0;
  }

  void disconnected(sim::Connection& c) override {
    // Right after the read that ended it: a reset leaves ECONNRESET.
    const bool reset = errno == ECONNRESET;
    {
      std::lock_guard lock(mutex_);
      if (Record* r = recordOf(c.id())) {
        r->open = false;
        r->reset = reset;
      }
    }
    changed_.notify_all();
    errno = 0;
  }

  std::vector<Record> records() {
    std::lock_guard lock(mutex_);
    return records_;
  }

  // Waits until done(records) holds; the limit only stops a hang.
  template <typename Done>
  bool waitFor(Done done, std::chrono::seconds limit = std::chrono::seconds(20)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return done(records_); });
  }

 private:
  Record* recordOf(std::uint64_t id) {
    for (Record& r : records_)
      if (r.id == id) return &r;
    return nullptr;
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Record> records_;
  sim::content::SysExAssembler assembler_;
  Bytes greeting_;
};

}  // namespace transferwifitest
