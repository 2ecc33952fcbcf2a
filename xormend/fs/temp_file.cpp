// What a temporary file does the same on every system: its name, and its
// finishing.
#include "temp_file.h"

#include <random>

#include "sys.h"

namespace xormend::fs {

namespace {

constexpr char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::size_t random_letters = 6;

std::string temporary_prefix(const std::string& base) {
  std::string prefix = ".";
  prefix.append(base, 0, 200);
  prefix += ".xormend-";
  return prefix;
}

}  // namespace

std::string temporary_name(const std::string& base) {
  static std::mt19937 random{std::random_device{}()};
  std::string name = temporary_prefix(base);
  for (std::size_t i = 0; i < random_letters; ++i) name += letters[random() % (sizeof letters - 1)];
  return name;
}

bool is_temporary_name(const std::string& name, const std::string& base) {
  std::string prefix = temporary_prefix(base);
  if (name.size() != prefix.size() + random_letters || name.compare(0, prefix.size(), prefix) != 0) return false;
  return name.find_first_not_of(letters, prefix.size()) == std::string::npos;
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

bool TempFile::replace(const Place& target, const Place* backup, bool only_if_free) {
  bool replaced = rename_over_target(target, backup, only_if_free);
  if (!replaced && error_ == 0) error_ = output_.error() != 0 ? output_.error() : last_error();
  if (holds_replaced_) return true;
  if (replaced) name_.clear();
  discard();
  return replaced;
}

}  // namespace xormend::fs
