#include "progress.h"

#include "platform.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace hfsmint {

namespace {

constexpr double mib = 1024.0 * 1024.0;
constexpr double gib = 1024.0 * mib;
// Well inside the narrowest terminal in use, so that the line never wraps
// and a carriage return always goes back to its start.
constexpr std::size_t max_width = 60;

// "430.1 MiB", "1.2 GiB": what a person reads at a glance.
void format_size(char* buffer, std::size_t size, double nbytes, const char* suffix) {
  if (nbytes < gib)
    std::snprintf(buffer, size, "%.1f MiB%s", nbytes / mib, suffix);
  else
    std::snprintf(buffer, size, "%.1f GiB%s", nbytes / gib, suffix);
}

}  // namespace

ProgressLine::ProgressLine(std::uint64_t total_bytes) : total_bytes_(total_bytes), start_ms_(platform::clock_ms()) {
  draw(start_ms_);
}

void ProgressLine::advance(std::uint64_t nbytes) {
  done_bytes_ += nbytes;
  const std::uint64_t now = platform::clock_ms();
  if (now - drawn_ms_ >= redraw_ms) draw(now);
}

void ProgressLine::draw(std::uint64_t now_ms) {
  if (erased_) return;
  drawn_ms_ = now_ms;
  const double seconds = static_cast<double>(now_ms - start_ms_) / 1000.0;
  const double rate = seconds > 0 ? static_cast<double>(done_bytes_) / seconds : 0.0;
  const unsigned percent = static_cast<unsigned>(done_bytes_ * 100 / total_bytes_);
  char done[32];
  char per_second[32];
  format_size(done, sizeof done, static_cast<double>(done_bytes_), "");
  format_size(per_second, sizeof per_second, rate, "/s");
  char text[max_width + 1];
  const int length = std::snprintf(text, sizeof text, "hfsmint: %3u%% %s written, %s", percent, done, per_second);
  if (length <= 0) return;
  const std::size_t width = std::min(static_cast<std::size_t>(length), max_width);

  // A carriage return, the line, and blanks over what a longer one left.
  char line[1 + 2 * max_width];
  std::size_t end = 0;
  line[end++] = '\r';
  std::memcpy(line + end, text, width);
  end += width;
  for (std::size_t column = width; column < width_; ++column) line[end++] = ' ';
  platform::write_standard_error(line, end);
  width_ = std::max(width_, width);
}

void ProgressLine::erase() {
  if (erased_) return;
  erased_ = true;
  char blank[2 + max_width];
  std::size_t end = 0;
  blank[end++] = '\r';
  for (std::size_t column = 0; column < width_; ++column) blank[end++] = ' ';
  blank[end++] = '\r';
  platform::write_standard_error(blank, end);
}

}  // namespace hfsmint
