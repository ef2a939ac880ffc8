// A labelled serial queue: tasks run one at a time, in submission order, on
// one worker thread of the queue. A task that throws is caught by the queue,
// which writes one line ("### a task on queue <label> failed: <reason>") and
// goes on with the next task.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/runtime/clock.h"

namespace plat {

class SerialQueue : public std::enable_shared_from_this<SerialQueue> {
 public:
  using Task = std::function<void()>;

  static std::shared_ptr<SerialQueue> create(std::string label);
  ~SerialQueue();

  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  const std::string& label() const { return label_; }

  // Queues task. Tasks queued after the queue began to shut down are dropped.
  void async(Task task);

  // Runs task on the queue and waits for it. Refuses (returns false, task not
  // run) when called from the queue itself, where waiting would deadlock, or
  // when the queue is shutting down. A task that throws ends the wait like
  // one that returns (the queue logs the throw).
  bool sync(const Task& task);

  // Queues task once delay has passed on the runtime's clock. The queue is
  // held weakly: a queue released before the delay drops the task.
  void after(Clock::duration delay, Task task);

  // True when the calling thread is this queue's worker running a task.
  bool isCurrent() const;

  // The queue whose task the calling thread runs, or null.
  static SerialQueue* current();

  // Stops taking tasks, runs what is queued, and joins the worker (unless
  // called from the worker itself). Destruction does the same.
  void shutdown();

 private:
  explicit SerialQueue(std::string label);
  struct Impl;
  std::string label_;
  std::shared_ptr<Impl> impl_;
};

// The library's main queue: stands in for the main run loop of a desktop
// platform. Timers that belong on the main loop and work sent to "the main
// queue" run here. One per library; it lives for the process.
SerialQueue& mainQueue();

}  // namespace plat
