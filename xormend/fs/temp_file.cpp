// What a temporary file does the same on every system: its name, and its
// finishing.
#include "temp_file.h"

#include <random>

#include "sys.h"

namespace xormend::fs {

std::string temporary_name(const std::string& base) {
  static const char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  static std::mt19937 random{std::random_device{}()};
  std::string name = ".";
  name.append(base, 0, 200);
  name += ".xormend-";
  for (int i = 0; i < 6; ++i) name += letters[random() % (sizeof letters - 1)];
  return name;
}

TempFile::~TempFile() { discard(); }

// Named before its flush, not after: the one flush then makes the bytes and
// the name durable together (btrfs logs nothing of a file flushed while it
// has no name, so a flush before the name would have to be made again).
bool TempFile::finish() {
  if (!output_.complete()) return false;
  if (carried_) not_kept_ = give_carried(output_.descriptor(), *carried_);
  if (!give_name()) {
    error_ = last_error();
    return false;
  }
  return output_.flush();
}

bool TempFile::replace(const Place& target, const Place* backup) {
  bool replaced = rename_over_target(target, backup);
  if (!replaced && error_ == 0) error_ = output_.error() != 0 ? output_.error() : last_error();
  if (holds_replaced_) return true;
  if (replaced) name_.clear();
  discard();
  return replaced;
}

}  // namespace xormend::fs
