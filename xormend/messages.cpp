#include "messages.h"

#include <cstdarg>
#include <vector>

#include "names.h"

namespace xormend {
namespace {

#if defined(__GNUC__)
__attribute__((format(printf, 1, 2)))
#endif
std::string
line(const char* format, ...) {
  std::va_list arguments;
  va_start(arguments, format);
  std::va_list again;
  va_copy(again, arguments);
  int length = std::vsnprintf(nullptr, 0, format, arguments);
  va_end(arguments);
  std::vector<char> text(static_cast<std::size_t>(length > 0 ? length : 0) + 1);
  std::vsnprintf(text.data(), text.size(), format, again);
  va_end(again);
  return std::string(text.data(), text.size() - 1);
}

}  // namespace

namespace {

std::string message_line(const Status& status) {
  std::string name = status.name ? printable_name(status.name) : std::string();
  std::string other = status.other_name ? printable_name(status.other_name) : std::string();
  const char* a = name.c_str();
  const char* b = other.c_str();
  switch (status.message) {
    case Message::none:
    case Message::stopped: return {};
    case Message::usage: return line("xormend [-f file] [old new bak]\n");
    case Message::cant_open: return line("Can't open %s\n", a);
    case Message::old_name_too_long: return line("old name too long");
    case Message::bak_name_too_long: return line("bak name too long");
    case Message::trouble_writing_header: return line("trouble writing mend header\n");
    case Message::couldnt_open: return line("Couldn't open %s\n", a);
    case Message::trouble_writing_file: return line("Trouble writing file\n");
    case Message::truncated: return line("%s is truncated\n", a);
    case Message::unknown_version: return line("Unknown version for mend file\n");
    case Message::corrupted: return line("%s is corrupted (perhaps it wasn't transferred in BINARY mode)\n", a);
    case Message::couldnt_read: return line("Couldn't read %s\n", a);
    case Message::climbing_name: return line("Refusing unsafe file name %s (absolute or with a .. part)\n", a);
    case Message::control_name: return line("Refusing unsafe file name %s (with a control character)\n", a);
    case Message::link_in_name: return line("Refusing %s: the name leads through a symbolic link\n", a);
    case Message::not_regular: return line("Refusing %s: not a regular file\n", a);
    case Message::same_file: return line("Refusing to write the mend file %s over %s\n", a, b);
    case Message::backup_exists: return line("Can't move %s to %s: the backup name exists\n", a, b);
    case Message::couldnt_move: return line("Can't move %s to %s\n", a, b);
    case Message::messages_lost: return line("%s is patched, but standard output could not be written\n", a);
    case Message::output_lost: return line("Couldn't write to standard output\n");
  }
  return {};
}

}  // namespace

std::string failure_line(const Status& status) {
  std::string text = message_line(status);
  if (status.left_behind.empty()) return text;
  // What could not be taken back is said on the same line.
  bool ends_line = !text.empty() && text.back() == '\n';
  if (ends_line) text.pop_back();
  text += text.empty() ? "Stopped" : "";
  text += "; left behind: " + printable_name(status.left_behind.c_str());
  return text + (ends_line || status.message == Message::stopped ? "\n" : "");
}

void print_help(std::FILE* out) {
  std::fputs(
      "xormend [-f file] [old new bak]\n"
      "Makes a mend file that turns old into new, or applies one; see the manual page xormend(1).\n",
      out);
}

void print_version(std::FILE* out, const char* version) { std::fprintf(out, "xormend %s\n", version); }

void print_verifying(std::FILE* out, const char* name) {
  std::fprintf(out, "Verifying %s\n", printable_name(name).c_str());
}

void print_moving(std::FILE* out, const char* old_name, const char* bak_name) {
  std::fprintf(out, "Moving %s to %s\n", printable_name(old_name).c_str(), printable_name(bak_name).c_str());
}

void print_xormendrifying(std::FILE* out) { std::fputs("Xormendrifying...\n", out); }

void print_done(std::FILE* out, const char* bak_name, const char* old_name) {
  std::fprintf(out, "Done.  %s is the backup file.\nThe new file is %s\n", printable_name(bak_name).c_str(),
               printable_name(old_name).c_str());
}

}  // namespace xormend
