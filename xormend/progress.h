// The line that shows, on a terminal, how far a long pass has got: "xormend:
// 42% of 1.0 GiB, 850.3 MiB/s". It is drawn when the pass starts, redrawn
// a few times a second, and blanked when the pass ends, so that the screen
// afterwards holds just the lines it would hold without it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

namespace xormend {

class ProgressLine {
 public:
  // Passes over less than this are over before a line could be read.
  static constexpr std::int64_t shown_from = std::int64_t{64} << 20;
  static constexpr std::chrono::milliseconds redraw_every{250};

  // A line for a pass over total bytes, or none: only on a terminal (never
  // on standard output, a file or a pipe), and only for a long pass.
  static std::unique_ptr<ProgressLine> for_pass(std::int64_t total);

  explicit ProgressLine(std::int64_t total);
  ~ProgressLine() { erase(); }
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

  void advance(std::int64_t count);
  void erase();

 private:
  void draw(std::chrono::steady_clock::time_point now);

  std::int64_t total_;
  std::int64_t done_ = 0;
  std::chrono::steady_clock::time_point started_;
  std::chrono::steady_clock::time_point drawn_;
  std::size_t width_ = 0;
  bool shown_ = true;
};

}  // namespace xormend
