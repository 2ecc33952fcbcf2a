// A few threads that run tasks for the thread that made them: the pass
// reads, combines and sums its blocks on them, and writes the results in
// order itself.
#pragma once

#include <atomic>
#include <memory>

namespace xormend {

// The threads a long pass is spread over: XORMEND_THREADS where it holds a
// number from 1 to 64 (read once), otherwise one for each processor that the
// process may run on, at most 8. 1 where the standard library has no threads
// (MinGW's win32 thread model).
unsigned pass_threads();
// The value of XORMEND_THREADS where it is set to anything but a number
// from 1 to 64, which the pass then does without; null otherwise.
const char* ignored_threads_setting();

// Something to be run on one of the threads.
class Task {
 public:
  virtual void run() = 0;

 protected:
  ~Task() = default;

 private:
  friend class Workers;
  Task* next_ = nullptr;
  std::atomic<bool> done_{true};
};

class Workers {
 public:
  // Starts up to count threads, fewer where the system refuses more. They
  // have every signal blocked but those that a fault raises: the stop
  // signals reach the thread that made them, which handles them.
  explicit Workers(unsigned count);
  // Runs the tasks started and not yet run, then ends the threads.
  ~Workers();
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  unsigned count() const;
  // Hands task to the next thread free; tasks begin in the order started.
  // wake false leaves the threads that wait for work waiting: a thread
  // already at work takes the task when it is done with its own, or a
  // thread is woken when the task is waited for. Without threads, runs it
  // at once.
  void start(Task& task, bool wake = true);
  // Returns once task has run; true when that meant waiting for it. While
  // it waits, the calling thread runs tasks not yet begun itself.
  bool wait(Task& task);

 private:
  struct Shared;
  std::unique_ptr<Shared> shared_;
};

}  // namespace xormend
