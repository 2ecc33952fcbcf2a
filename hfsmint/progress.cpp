#include "progress.h"

#include "platform.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>

namespace hfsmint {

namespace {

constexpr double mib = 1024.0 * 1024.0;
constexpr double gib = 1024.0 * mib;
// Well inside the narrowest terminal in use, so that the line never wraps
// and a carriage return always goes back to its start.
constexpr std::size_t max_width = 60;

// The bytes that blank the line shown, kept ready for a signal handler,
// which may do nothing but write them: none while no line is shown.
char blank[2 + max_width];
volatile std::sig_atomic_t blank_length = 0;

void prepare_blank(std::size_t width) {
  blank_length = 0;
  blank[0] = '\r';
  std::memset(blank + 1, ' ', width);
  blank[width + 1] = '\r';
  blank_length = static_cast<std::sig_atomic_t>(width + 2);
}

// "430.1 MiB", "1.2 GiB": what a person reads at a glance.
void format_size(char* buffer, std::size_t size, double nbytes) {
  if (nbytes < gib)
    std::snprintf(buffer, size, "%.1f MiB", nbytes / mib);
  else
    std::snprintf(buffer, size, "%.1f GiB", nbytes / gib);
}

// The line's text, without the rate until there is time to measure it.
int format_line(char* text, std::size_t size, std::uint64_t done, std::uint64_t total, double seconds) {
  char total_text[32];
  format_size(total_text, sizeof total_text, static_cast<double>(total));
  const unsigned percent = static_cast<unsigned>(done * 100 / total);
  if (seconds <= 0) return std::snprintf(text, size, "hfsmint: %u%% of %s", percent, total_text);
  char rate_text[32];
  format_size(rate_text, sizeof rate_text, static_cast<double>(done) / seconds);
  return std::snprintf(text, size, "hfsmint: %u%% of %s, %s/s", percent, total_text, rate_text);
}

}  // namespace

void erase_progress_line() {
  const std::size_t length = static_cast<std::size_t>(blank_length);
  blank_length = 0;
  if (length > 0) platform::write_standard_error(blank, length);
}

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
  char text[max_width + 1];
  const int length = format_line(text, sizeof text, done_bytes_, total_bytes_, seconds);
  if (length <= 0) return;
  const std::size_t width = std::min(static_cast<std::size_t>(length), max_width);
  // Ready before the line goes out, so that a signal in the middle of the
  // write still blanks all of it.
  if (width > width_) prepare_blank(width);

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
  erase_progress_line();
}

}  // namespace hfsmint
