// Flushes of a file's data made on a thread of their own while the file is
// still being written. A disk with a cache of its own (a virtual machine's
// disk, most drives) takes written data at once and writes them only when
// it is told to flush: a file flushed once at its end then waits for all
// of it. Flushed behind the writes, it is on the disk as it grows, and the
// flush at the end waits for the last steps alone. Each flush behind only
// makes data durable sooner; the file's own flush at its end is still what
// makes it whole on the disk, and every flush behind that fails fails the
// file.
#pragma once

#include <memory>

namespace xormend::fs {

class FlushBehind {
 public:
  FlushBehind();
  FlushBehind(const FlushBehind&) = delete;
  FlushBehind& operator=(const FlushBehind&) = delete;
  // Waits for the flush under way.
  ~FlushBehind();

  // Asks for the data of the file open at fd written so far to be flushed,
  // and returns at once; where a flush is under way, one more follows it.
  // The thread starts at the first ask (where none can be started, the
  // file's own flush does it all). False once any flush behind failed.
  bool ask(int fd);
  // Waits for the flush under way and ends the thread: after this the
  // descriptor may be closed. False where any flush behind failed.
  bool finish();
  // The system's reason for the first flush behind that failed (an errno
  // value), or 0.
  int error() const;

 private:
  struct Thread;
  std::unique_ptr<Thread> thread_;
};

}  // namespace xormend::fs
