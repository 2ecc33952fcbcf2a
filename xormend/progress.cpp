/*
 * Shows a pass's progress on standard error as one line rewritten in place. The factory returns
 * null unless the pass is long and on a terminal. Construction draws 0%, later byte counts add up
 * and redraw it at intervals, and erasing blanks it for good, at the latest on destruction.
 */
#include "progress.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include "sys.h"

namespace xormend {
namespace {

// "430.1 MiB", "1.2 GiB".
std::string size_text(double bytes) {
  char text[32];
  if (bytes < 1024.0 * 1024 * 1024) {
    std::snprintf(text, sizeof text, "%.1f MiB", bytes / (1024.0 * 1024));
  } else {
    std::snprintf(text, sizeof text, "%.1f GiB", bytes / (1024.0 * 1024 * 1024));
  }
  return text;
}

}  // namespace

std::unique_ptr<ProgressLine> ProgressLine::for_pass(std::int64_t total) {
  if (total <= shown_from || !fs::standard_error_is_terminal()) return nullptr;
  return std::make_unique<ProgressLine>(total);
}

ProgressLine::ProgressLine(std::int64_t total) : total_(total), started_(std::chrono::steady_clock::now()) {
  draw(started_);
}

void ProgressLine::advance(std::int64_t count) {
  done_ += count;
  auto now = std::chrono::steady_clock::now();
  // Counts that come too soon are still in done_, so the next redraw includes them.
  if (now - drawn_ >= redraw_every) draw(now);
}

void ProgressLine::draw(std::chrono::steady_clock::time_point now) {
  if (!shown_) return;
  drawn_ = now;
  double seconds = std::chrono::duration<double>(now - started_).count();
  char text[96];
  // total_ must not be zero here; for_pass ensures that by its threshold.
  int length = std::snprintf(text, sizeof text, "\rxormend: %lld%% of %s", static_cast<long long>(done_ * 100 / total_),
                             size_text(static_cast<double>(total_)).c_str());
  // The constructor's draw has zero seconds elapsed, so it shows no speed.
  if (seconds > 0 && length > 0 && static_cast<std::size_t>(length) < sizeof text) {
    length += std::snprintf(text + length, sizeof text - static_cast<std::size_t>(length), ", %s/s",
                            size_text(static_cast<double>(done_) / seconds).c_str());
  }
  if (length <= 0) return;
  std::string line(text, std::min(static_cast<std::size_t>(length), sizeof text - 1));
  // Blanks over what a longer line left; the line is far shorter than any
  // terminal is wide, so the carriage return always reaches its start.
  std::size_t width = line.size() - 1;
  // After a width of 40, a line of 37 gets three blanks.
  if (width < width_) line.append(width_ - width, ' ');
  if (width > width_) width_ = width;
  fs::write_standard_error(line);
}

void ProgressLine::erase() {
  if (!shown_) return;
  shown_ = false;
  // Two extra places hold the carriage returns around the blanks.
  std::string blank(width_ + 2, ' ');
  blank.front() = '\r';
  blank.back() = '\r';
  fs::write_standard_error(blank);
}

}  // namespace xormend
