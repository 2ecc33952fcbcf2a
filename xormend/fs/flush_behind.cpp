// The flushes behind a file's writes, on a thread that has every signal
// blocked (a stop signal is handled on the thread that writes, which does
// the undo). On Windows, and where the standard library has no threads,
// nothing is flushed behind: the file's own flush at its end does it all.
#include "flush_behind.h"

#include "sys.h"

#if !defined(_WIN32) && (defined(_GLIBCXX_HAS_GTHREADS) || !defined(__GLIBCXX__))
#define XORMEND_FLUSH_BEHIND 1
#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>

#include <pthread.h>
#include <signal.h>
#endif

namespace xormend::fs {

#ifdef XORMEND_FLUSH_BEHIND

struct FlushBehind::Thread {
  std::mutex lock;
  std::condition_variable asked;
  int fd = -1;
  bool wanted = false;  // a flush was asked for since the last one began
  bool ending = false;
  std::atomic<int> error{0};
  std::thread thread;

  // Every flush asked for is made, also one not yet begun when the thread
  // is told to end: the file's own flush then finds little left to do.
  void serve() {
    std::unique_lock<std::mutex> held(lock);
    for (;;) {
      asked.wait(held, [this] { return ending || wanted; });
      if (!wanted) return;
      wanted = false;
      held.unlock();
      if (!sys::flush_data(fd)) {
        int reason = last_error();
        int none = 0;
        error.compare_exchange_strong(none, reason != 0 ? reason : -1);
      }
      held.lock();
    }
  }
};

FlushBehind::FlushBehind() = default;

FlushBehind::~FlushBehind() { finish(); }

bool FlushBehind::ask(int fd) {
  if (!thread_) {
    auto started = std::make_unique<Thread>();
    started->fd = fd;
    sigset_t blocked, before;
    sigfillset(&blocked);
    pthread_sigmask(SIG_SETMASK, &blocked, &before);
    try {
      started->thread = std::thread([shared = started.get()] { shared->serve(); });
    } catch (const std::exception&) {
      // No thread: the file's own flush does it all.
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    thread_ = std::move(started);
  }
  if (thread_->error.load() != 0) return false;
  if (!thread_->thread.joinable()) return true;
  {
    std::lock_guard<std::mutex> held(thread_->lock);
    thread_->fd = fd;
    thread_->wanted = true;
  }
  thread_->asked.notify_one();
  return true;
}

bool FlushBehind::finish() {
  if (!thread_) return true;
  if (thread_->thread.joinable()) {
    {
      std::lock_guard<std::mutex> held(thread_->lock);
      thread_->ending = true;
    }
    thread_->asked.notify_one();
    thread_->thread.join();
  }
  return thread_->error.load() == 0;
}

int FlushBehind::error() const { return thread_ && thread_->error.load() > 0 ? thread_->error.load() : 0; }

#else

struct FlushBehind::Thread {};

FlushBehind::FlushBehind() = default;
FlushBehind::~FlushBehind() = default;
bool FlushBehind::ask(int) { return true; }
bool FlushBehind::finish() { return true; }
int FlushBehind::error() const { return 0; }

#endif

}  // namespace xormend::fs
