// The threads of a long pass: how many (XORMEND_THREADS, or the processors
// this process may run on, at most 8), and a pool of them that runs tasks
// in the order they are started, for the thread that started them. Every
// signal but a fault is blocked on the pool's threads, so that a stop
// signal is handled on the main thread, which does the undo. On Windows
// the lock and the wake-ups are the system's own, which wait in the
// process; where the standard library has no threads, every task runs
// where it is started.
#include "workers.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>

#if defined(_GLIBCXX_HAS_GTHREADS) || !defined(__GLIBCXX__)
#define XORMEND_HAS_THREADS 1
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>
#endif

#ifdef _WIN32
#include <windows.h>
#else
#include <csignal>

#include <pthread.h>
#include <sched.h>
#endif

namespace xormend {
namespace {

constexpr unsigned most_threads_by_default = 8;
constexpr unsigned most_threads = 64;

// XORMEND_THREADS, where it holds a count that the pass can take: decimal
// digits alone (no sign, no white space before or after), 1 to 64.
std::optional<unsigned> threads_set() {
  const char* setting = std::getenv("XORMEND_THREADS");
  if (setting == nullptr || *setting == '\0') return std::nullopt;
  unsigned count = 0;
  for (const char* digit = setting; *digit != '\0'; ++digit) {
    if (*digit < '0' || *digit > '9') return std::nullopt;
    count = count * 10 + static_cast<unsigned>(*digit - '0');
    if (count > most_threads) return std::nullopt;
  }
  if (count < 1) return std::nullopt;
  return count;
}

#ifdef XORMEND_HAS_THREADS

unsigned processors() {
#if defined(__linux__) && defined(CPU_COUNT)
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return static_cast<unsigned>(CPU_COUNT(&set));
#endif
  return std::thread::hardware_concurrency();
}

unsigned threads_wanted() {
  if (std::optional<unsigned> set = threads_set()) return *set;
  unsigned count = processors();
  return count == 0 ? 1 : count < most_threads_by_default ? count : most_threads_by_default;
}

#else

unsigned threads_wanted() { return 1; }

#endif

}  // namespace

const char* ignored_threads_setting() {
  const char* setting = std::getenv("XORMEND_THREADS");
  return setting != nullptr && !threads_set() ? setting : nullptr;
}

unsigned pass_threads() {
  static const unsigned count = threads_wanted();
  return count;
}

#ifdef XORMEND_HAS_THREADS

namespace {

// A hint to the processor that this thread only waits.
void pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

#ifdef _WIN32

// The system's own lock and condition variable: those of winpthreads,
// under std::mutex and std::condition_variable, wait on semaphores, which
// cost a call to the kernel (under Wine, to its server) at each wake;
// these wait in the process where they can.
class Lock {
 public:
  void lock() { AcquireSRWLockExclusive(&lock_); }
  void unlock() { ReleaseSRWLockExclusive(&lock_); }
  SRWLOCK* native() { return &lock_; }

 private:
  SRWLOCK lock_ = SRWLOCK_INIT;
};

class Signal {
 public:
  template <typename Ready>
  void wait(std::unique_lock<Lock>& held, Ready ready) {
    while (!ready()) SleepConditionVariableSRW(&signal_, held.mutex()->native(), INFINITE, 0);
  }
  void notify_one() { WakeConditionVariable(&signal_); }
  void notify_all() { WakeAllConditionVariable(&signal_); }

 private:
  CONDITION_VARIABLE signal_ = CONDITION_VARIABLE_INIT;
};

#else

using Lock = std::mutex;
using Signal = std::condition_variable;

#endif

}  // namespace

struct Workers::Shared {
  Lock lock;
  Signal work_ready;      // a task was started, or the threads are to end
  Signal task_done;       // the task waited for has run
  Task* first = nullptr;  // tasks started and not yet begun, in order
  Task* last = nullptr;
  Task* waited = nullptr;
  bool ending = false;
  unsigned worked = 0;  // threads that ran a task
  std::vector<std::thread> threads;

  void serve() {
    std::unique_lock<Lock> held(lock);
    bool working = false;
    for (;;) {
      work_ready.wait(held, [this] { return ending || first != nullptr; });
      if (first == nullptr) return;
      if (!working) ++worked;
      working = true;
      Task* task = first;
      first = task->next_;
      if (first == nullptr) last = nullptr;
      held.unlock();
      task->run();
      held.lock();
      task->done_.store(true, std::memory_order_release);
      if (waited == task) task_done.notify_one();
    }
  }
};

Workers::Workers(unsigned count) : shared_(std::make_unique<Shared>()) {
#ifndef _WIN32
  // The threads begin with the mask of the thread that makes them, set
  // whole here: a fault signal that the parent process left blocked would
  // kill the process rather than reach the guard of a mapped page that
  // cannot be read (input_file.h).
  sigset_t blocked, before;
  sigfillset(&blocked);
  for (int fault : {SIGBUS, SIGSEGV, SIGFPE, SIGILL, SIGTRAP}) sigdelset(&blocked, fault);
  pthread_sigmask(SIG_SETMASK, &blocked, &before);
#endif
  try {
    shared_->threads.reserve(count);
    for (unsigned i = 0; i < count; ++i) shared_->threads.emplace_back([shared = shared_.get()] { shared->serve(); });
  } catch (const std::exception&) {
    // Fewer threads, or none: the tasks then run where they are started.
  }
#ifndef _WIN32
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
#endif
}

// XORMEND_COUNT_THREADS is for the tests: that the threads of a pass did
// its work, also where they cannot be watched from outside (under Wine).
Workers::~Workers() {
  {
    std::lock_guard<Lock> held(shared_->lock);
    shared_->ending = true;
  }
  shared_->work_ready.notify_all();
  for (std::thread& thread : shared_->threads) thread.join();
  if (std::getenv("XORMEND_COUNT_THREADS") != nullptr) {
    std::fprintf(stderr, "threads that worked: %u of %u\n", shared_->worked, count());
  }
}

unsigned Workers::count() const { return static_cast<unsigned>(shared_->threads.size()); }

void Workers::start(Task& task, bool wake) {
  if (shared_->threads.empty()) {
    task.run();
    task.done_ = true;
    return;
  }
  {
    std::lock_guard<Lock> held(shared_->lock);
    task.done_ = false;
    task.next_ = nullptr;
    if (shared_->last != nullptr) {
      shared_->last->next_ = &task;
    } else {
      shared_->first = &task;
    }
    shared_->last = &task;
  }
  if (wake) shared_->work_ready.notify_one();
}

// Waking a thread costs the waker more than a small task does: a thread
// is woken for tasks started without waking only once one is waited for.
// A task that is being run is mostly done within a few tens of
// microseconds, sooner than this thread could be put to sleep and woken:
// it is looked at for that long before this thread sleeps, with the clock
// read only now and then (reading it each time was a fifth of the work).
// Meanwhile, tasks not yet begun are run here, the oldest first (task
// itself, where no thread has begun it): a thread that only waited would
// spend as much processor time as one that works.
bool Workers::wait(Task& task) {
  constexpr auto look_for = std::chrono::microseconds(50);
  constexpr unsigned looks_per_clock = 64;
  if (task.done_.load(std::memory_order_acquire)) return false;
  for (;;) {
    Task* here = nullptr;
    {
      std::lock_guard<Lock> held(shared_->lock);
      if (task.done_.load(std::memory_order_relaxed)) return true;
      here = shared_->first;
      if (here != nullptr) {
        shared_->first = here->next_;
        if (shared_->first == nullptr) shared_->last = nullptr;
        if (shared_->first != nullptr) shared_->work_ready.notify_one();
      }
    }
    if (here == nullptr) break;
    here->run();
    // Only this thread waits for a task, and only for this one.
    here->done_.store(true, std::memory_order_release);
  }
  auto until = std::chrono::steady_clock::now() + look_for;
  for (unsigned looks = 1; !task.done_.load(std::memory_order_acquire); ++looks) {
    pause();
    if (looks % looks_per_clock == 0 && std::chrono::steady_clock::now() >= until) {
      std::unique_lock<Lock> held(shared_->lock);
      shared_->waited = &task;
      shared_->task_done.wait(held, [&task] { return task.done_.load(std::memory_order_relaxed); });
      shared_->waited = nullptr;
      break;
    }
  }
  // The thread that ran it touches it no more once it is marked done.
  return true;
}

#else

struct Workers::Shared {};

Workers::Workers(unsigned) : shared_(std::make_unique<Shared>()) {}
Workers::~Workers() = default;
unsigned Workers::count() const { return 0; }

void Workers::start(Task& task, bool) {
  task.run();
  task.done_ = true;
}

bool Workers::wait(Task&) { return false; }

#endif

}  // namespace xormend
