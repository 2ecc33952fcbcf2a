// The progress line that hfsmint shows on a terminal while it writes every
// byte of a large image: "hfsmint: 42% of 1.0 GiB, 850.3 MiB/s", the layout
// of xormend's line. It is drawn as soon as the work starts, redrawn at most
// a few times a second, and erased at every end (done, a failed write, a
// failed check, and a stop signal or a closed pipe), so that the screen
// afterwards holds what it would hold without it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace hfsmint {

class ProgressLine {
 public:
  // Draws the line on standard error at once, for total_bytes (not 0) of work.
  explicit ProgressLine(std::uint64_t total_bytes);

  // Counts nbytes more as done, and redraws the line when it was last drawn
  // at least redraw_ms ago. Called once a write call, not once a sector.
  void advance(std::uint64_t nbytes);

  // Blanks the line and leaves the cursor at its start; draws nothing more.
  void erase();

  static constexpr std::uint64_t redraw_ms = 250;

 private:
  void draw(std::uint64_t now_ms);

  std::uint64_t total_bytes_;
  std::uint64_t done_bytes_ = 0;
  std::uint64_t start_ms_;
  std::uint64_t drawn_ms_ = 0;
  std::size_t width_ = 0;  // the columns that the line has covered
  bool erased_ = false;
};

// Blanks the line on the screen, if one is shown; safe in a signal handler.
// For the ends that do not pass through the line's owner: a failed check,
// and a stop signal.
void erase_progress_line();

}  // namespace hfsmint
