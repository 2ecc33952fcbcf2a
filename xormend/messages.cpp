#include "messages.h"

#include <cstdarg>
#include <cstring>
#include <vector>

#include "carried.h"
#include "names.h"

namespace xormend {
namespace {

#if defined(__GNUC__)
// Lets the compiler check the arguments of each call against its format, as it does for printf:
// argument 1 is the format, and the values start at argument 2.
__attribute__((format(printf, 1, 2)))
#endif
std::string
line(const char* format, ...) {
  std::va_list arguments;
  va_start(arguments, format);
  // The first vsnprintf uses up its argument list, so the second pass needs a copy made
  // beforehand.
  std::va_list again;
  va_copy(again, arguments);
  // With no buffer, vsnprintf only measures: it returns the length without the closing zero byte,
  // or a negative number on an error. An error leaves room for one byte, and the result is then an
  // empty string.
  int length = std::vsnprintf(nullptr, 0, format, arguments);
  va_end(arguments);
  std::vector<char> text(static_cast<std::size_t>(length > 0 ? length : 0) + 1);
  std::vsnprintf(text.data(), text.size(), format, again);
  va_end(again);
  // The last byte of the buffer is the closing zero, which the string must not contain.
  return std::string(text.data(), text.size() - 1);
}

}  // namespace

namespace {

// The switch has no default, so a compiler that warns of unhandled enumerators can point to a new
// fs::Keep value without words. Only the attribute case needs more than item.what: it adds the
// attribute's own name.
std::string words_for(const fs::NotKept::Item& item) {
  switch (item.what) {
    case fs::Keep::everything: return "the owner, the group, the permissions and the attributes";
    case fs::Keep::owner: return "the owner";
    case fs::Keep::group: return "the group";
    case fs::Keep::attribute: return "the attribute " + item.attribute;
    case fs::Keep::set_id_bits: return "the set-ID bits";
    case fs::Keep::permissions: return "the permissions";
    case fs::Keep::acl: return "the ACL";
  }
  return {};
}

}  // namespace

std::string not_kept_words(const fs::NotKept& not_kept) {
  std::string words;
  for (std::size_t i = 0; i < not_kept.items.size(); ++i) {
    // The separator goes before each item but the first: with three items, i = 1 gets a comma and
    // i = 2, the last, gets "and". With two, the only separator is "and".
    words += i == 0 ? "" : i + 1 == not_kept.items.size() ? " and " : ", ";
    words += words_for(not_kept.items[i]);
  }
  return words;
}

namespace {

// The line after one that says a mend file is none: how to apply a mend
// file that was compressed, through a pipe.
std::string compressed_line(const char* name, const char* tool) {
  // Standard input is recognised by its display name, since that is what the status carries. It
  // has no file name to put into a command, so the hint shows "..." for whatever feeds the pipe.
  if (std::strcmp(name, standard_input_shown) == 0) {
    return line("%s looks compressed with %s: try  ... | %s -dc | xormend -f -\n", name, tool, tool);
  }
  return line("%s looks compressed with %s: try  %s -dc %s | xormend -f -\n", name, tool, tool, name);
}

std::string message_line(const Status& status) {
  std::string name = status.name ? printable_name(status.name) : std::string();
  std::string other = status.other_name ? printable_name(status.other_name) : std::string();
  const char* a = name.c_str();
  const char* b = other.c_str();
  switch (status.message) {
    case Message::none:
    case Message::stopped: return {};
    case Message::usage: return line("xormend [-f file] [old new bak]\nTry 'xormend --help' for more information.\n");
    case Message::cant_open: return line("Can't open %s\n", a);
    case Message::old_name_too_long: return line("old name too long");
    case Message::bak_name_too_long: return line("bak name too long");
    case Message::trouble_writing_header: return line("trouble writing mend header\n");
    case Message::couldnt_open: return line("Couldn't open %s\n", a);
    case Message::trouble_writing_file:
      // The file, and the system's reason after it (failure_line), on a
      // line of their own.
      if (status.name == nullptr) return line("Trouble writing file\n");
      return line("Trouble writing file\n") + line("Couldn't write the %s %s\n", b, a);
    case Message::truncated: return line("%s is truncated\n", a);
    case Message::unknown_version: return line("Unknown version for mend file\n");
    case Message::corrupted: return line("%s is corrupted (perhaps it wasn't transferred in BINARY mode)\n", a);
    case Message::corrupted_patched:
      return line("%s is corrupted (perhaps it wasn't transferred in BINARY mode)\n", a) +
             line("%s looks patched already: %s holds the file it was patched from\n", a, b);
    case Message::corrupted_not_from:
      return line("%s is corrupted (perhaps it wasn't transferred in BINARY mode)\n", a) +
             line("%s is not the file that the mend file was made from\n", a);
    case Message::couldnt_read: return line("Couldn't read %s\n", a);
    case Message::climbing_name: return line("Refusing unsafe file name %s (absolute or with a .. part)\n", a);
    case Message::control_name: return line("Refusing unsafe file name %s (with a control character)\n", a);
    case Message::empty_name: return line("Refusing an empty name for the %s\n", a);
    case Message::directory_name: return line("Refusing file name %s (it names a directory, not a file)\n", a);
    case Message::same_names: return line("Refusing backup name %s: it is the old file's name, %s\n", a, b);
    case Message::link_in_name: return line("Refusing %s: the name leads through a symbolic link\n", a);
    case Message::not_regular: return line("Refusing %s: not a regular file\n", a);
    case Message::same_file: return line("Refusing to write the mend file %s over %s\n", a, b);
    case Message::backup_exists: return line("Can't move %s to %s: the backup name exists\n", a, b);
    case Message::couldnt_move: return line("Can't move %s to %s\n", a, b);
    case Message::couldnt_keep: return line("Couldn't keep %s of %s\n", b, a);
    case Message::messages_lost: return line("%s is patched, but standard output could not be written\n", a);
    case Message::output_lost: return line("Couldn't write to standard output\n");
    case Message::terminal_output: return line("Refusing to write the mend file to a terminal\n");
    case Message::changed_input: return line("%s changed while it was read\n", a);
    case Message::open_for_writing: return line("Refusing %s: another process has it open for writing\n", a);
    case Message::old_changed:
      return line(
          "%s is corrupted (perhaps it wasn't transferred in BINARY mode)\n"
          "%s was changed, or opened for writing, while it was read\n",
          a, a);
    case Message::out_of_memory: return line("Out of memory\n");
    case Message::truncated_compressed: return line("%s is truncated\n", a) + compressed_line(a, b);
    case Message::version_compressed: return line("Unknown version for mend file\n") + compressed_line(a, b);
  }
  return {};
}

}  // namespace

// With an error number, "Can't open x" and its newline become "Can't open x: No such file or
// directory" and the newline. Leftovers follow after a semicolon.
std::string failure_line(const Status& status) {
  std::string text = message_line(status);
  if (status.left_behind.empty() && status.error == 0) return text;
  // The reason, and what could not be taken back, are said on the same line.
  bool ends_line = !text.empty() && text.back() == '\n';
  // The newline is taken off so that additions land on the same line, and is put back at the end.
  if (ends_line) text.pop_back();
  // A stopped run has no text, so an error number alone does not make it print anything.
  if (status.error != 0 && !text.empty()) text += line(": %s", std::strerror(status.error));
  if (status.left_behind.empty()) return text + (ends_line ? "\n" : "");
  // A stopped run is silent unless something was left behind; then the line needs a beginning, and
  // below, a newline that the empty text could not ask for.
  text += text.empty() ? "Stopped" : "";
  text += "; left behind: " + printable_name(status.left_behind.c_str());
  return text + (ends_line || status.message == Message::stopped ? "\n" : "");
}

// Written with fputs, so a percent sign added to this text would be printed as it stands. The
// option rules and exit statuses are spelled out here by hand and must change along with the
// behaviour they describe.
void print_help(std::FILE* out) {
  std::fputs(
      "Usage: xormend [-f file] old new bak\n"
      "  or:  xormend [-f file]\n"
      "  or:  xormend --check [-f file]\n"
      "  or:  xormend --help\n"
      "  or:  xormend --version\n"
      "With three names, make a mend file that turns old into new (create mode).\n"
      "With none, apply the mend file to the old file that it names (apply mode):\n"
      "verify both, keep the old file under the backup name and put the new file\n"
      "in its place, all of it or nothing.\n"
      "\n"
      "  old        the old version of the file, as apply mode will find it\n"
      "  new        the new version (its name is not recorded)\n"
      "  bak        the name under which apply mode keeps the old version\n"
      "  -f file    the mend file, instead of xormend.dat; an option only as the\n"
      "             first of at least two arguments (after --check). - is\n"
      "             standard input when applying, standard output when creating\n"
      "             (./- is a file named -); a pipe works either way\n"
      "  --check    verify as apply mode does and say what it would do; change\n"
      "             and write nothing\n"
      "  --help     print this help and exit\n"
      "  --version  print the version and exit\n"
      "--check counts as an option only as the first argument, --help and\n"
      "--version only as the one and only argument.\n"
      "\n"
      "Example:\n"
      "  xormend prog.exe prog2.exe prog.old   # writes xormend.dat\n"
      "  xormend                               # beside prog.exe: patches it\n"
      "  xormend -f - prog.exe prog2.exe prog.old | zstd -T0 > prog.dat.zst\n"
      "  zstd -dc prog.dat.zst | xormend -f -  # applies it through a pipe\n"
      "\n"
      "Exit status:\n"
      "  0  success\n"
      "  1  failure, said in one line on standard error; nothing is changed, or\n"
      "     the change is made and only its lines are lost\n"
      "A run stopped by SIGINT, SIGTERM or SIGHUP undoes what it made and ends as\n"
      "the signal does.\n"
      "\n"
      "Full documentation: man xormend\n",
      out);
}

// old_name appears twice because the new file takes over the old file's name. new_size is a long
// long to match %lld on every platform.
void print_checked(std::FILE* out, const char* old_name, const char* bak_name, long long new_size) {
  std::fprintf(out, "Checked.  Applying would move %s to %s\nand make the new file %s, %lld bytes\n",
               printable_name(old_name).c_str(), printable_name(bak_name).c_str(), printable_name(old_name).c_str(),
               new_size);
}

void print_checked_taking_up(std::FILE* out, const char* old_name, const char* bak_name, long long new_size) {
  std::fprintf(out,
               "Checked.  Applying would take up %s from %s, where a run cut short had moved it,\n"
               "and make the new file %s, %lld bytes\n",
               printable_name(old_name).c_str(), printable_name(bak_name).c_str(), printable_name(old_name).c_str(),
               new_size);
}

void print_version(std::FILE* out, const char* version) { std::fprintf(out, "xormend %s\n", version); }

// The setting is text from outside the program, so it is escaped like a name. The range is only
// stated here; the caller decides that the setting is out of it.
void print_threads_ignored(std::FILE* err, const char* setting) {
  std::fprintf(err, "Ignoring XORMEND_THREADS=%s: not a number from 1 to 64\n", printable_name(setting).c_str());
}

void print_link_warning(std::FILE* err, const char* name) {
  std::fprintf(err, "Warning: %s leads through a symbolic link, which apply mode refuses\n",
               printable_name(name).c_str());
}

void print_verifying(std::FILE* out, const char* name) {
  // The temporary string from printable_name lives until the whole call ends, so its c_str() is
  // valid while fprintf runs.
  std::fprintf(out, "Verifying %s\n", printable_name(name).c_str());
}

void print_moving(std::FILE* out, const char* old_name, const char* bak_name) {
  std::fprintf(out, "Moving %s to %s\n", printable_name(old_name).c_str(), printable_name(bak_name).c_str());
}

void print_taken_back(std::FILE* out, const char* bak_name, const char* old_name) {
  std::fprintf(out, "Took back %s: a second name of %s, left by a run cut short\n", printable_name(bak_name).c_str(),
               printable_name(old_name).c_str());
}

void print_would_take_back(std::FILE* out, const char* bak_name, const char* old_name) {
  std::fprintf(out, "and take back %s first: a second name of %s, left by a run cut short\n",
               printable_name(bak_name).c_str(), printable_name(old_name).c_str());
}

void print_removed_leftover(std::FILE* out, const char* name) {
  std::fprintf(out, "Removed %s: a temporary file left by a run cut short\n", printable_name(name).c_str());
}

void print_would_remove_leftover(std::FILE* out, const char* name) {
  std::fprintf(out, "and remove %s first: a temporary file left by a run cut short\n", printable_name(name).c_str());
}

void print_taken_up(std::FILE* out, const char* old_name, const char* bak_name) {
  std::fprintf(out, "Took up %s from %s: a run cut short had moved it there\n", printable_name(old_name).c_str(),
               printable_name(bak_name).c_str());
}

void print_xormendrifying(std::FILE* out) { std::fputs("Xormendrifying...\n", out); }

// The backup name comes first, the reverse of print_moving; both are plain strings, so the
// compiler would not notice a swap.
void print_done(std::FILE* out, const char* bak_name, const char* old_name) {
  std::fprintf(out, "Done.  %s is the backup file.\nThe new file is %s\n", printable_name(bak_name).c_str(),
               printable_name(old_name).c_str());
}

}  // namespace xormend
