#include "command_line.h"

#include <cerrno>
#include <cstring>
#include <new>

#include "apply_mode.h"
#include "create_mode.h"
#include "mend_header.h"
#include "messages.h"
#include "stop_signals.h"
#include "sys.h"
#include "workers.h"

namespace xormend {
namespace {

struct Arguments {
  const char* mend_name = default_mend_name;
  char** files = nullptr;  // old, new and bak in create mode
  int nfiles = 0;
};

// "-f NAME" may come first; anything after the "-f" in its word is ignored.
Arguments parse_arguments(int argc, char** argv) {
  Arguments arguments;
  arguments.files = argv + 1;
  arguments.nfiles = argc - 1;
  if (arguments.nfiles >= 2 && std::strncmp(arguments.files[0], "-f", 2) == 0) {
    arguments.mend_name = arguments.files[1];
    arguments.files += 2;
    arguments.nfiles -= 2;
  }
  return arguments;
}

int report(const Status& status, std::FILE* err) {
  if (status.ok()) return 0;
  std::fputs(failure_line(status).c_str(), err);
  return 1;
}

// --help or --version, as the one argument.
int print_about(const char* option, std::FILE* out, std::FILE* err) {
  if (std::strcmp(option, "--help") == 0) {
    print_help(out);
  } else {
    print_version(out, XORMEND_VERSION);
  }
  int error = std::fflush(out) == 0 ? 0 : errno;
  bool written = error == 0 && !std::ferror(out);
  return report(written ? success() : because(failure(Message::output_lost), error), err);
}

}  // namespace

int run_xormend(int argc, char** argv, std::FILE* out, std::FILE* err) {
  // First: a write to a closed standard output is an error to report, from
  // the first line on.
  fs::watch_stop_signals();
  fs::use_binary_mode(out);
  fs::use_binary_mode(err);
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "--version") == 0)) {
    return print_about(argv[1], out, err);
  }
  // A line printed is never lost, whatever ends the run: standard output
  // into a file or a pipe would otherwise hold it back.
  fs::write_each_line(out);
  // --check first: then only "-f NAME" may follow it.
  bool check_only = argc >= 2 && std::strcmp(argv[1], "--check") == 0;
  Arguments arguments = check_only ? parse_arguments(argc - 1, argv + 1) : parse_arguments(argc, argv);
  if ((arguments.nfiles > 0 && arguments.nfiles < 3) || (check_only && arguments.nfiles > 0)) {
    return report(failure(Message::usage), err);
  }
  if (const char* setting = ignored_threads_setting()) print_threads_ignored(err, setting);
  MendHeader header;
  HeaderRecord record;
  Status status;
  try {
    status = arguments.nfiles == 0
                 ? apply_mode(arguments.mend_name, header, record, out, err, check_only)
                 : create_mode(arguments.mend_name, arguments.files[0], arguments.files[1], arguments.files[2], err);
  } catch (const std::bad_alloc&) {
    // Each mode takes back what it made before it tells this; whatever
    // else runs out of memory is a failure too, its files closed and
    // removed as the run unwinds.
    status = failure(Message::out_of_memory);
  }
  if (status.message == Message::stopped) {
    if (!status.left_behind.empty()) std::fputs(failure_line(status).c_str(), err);
    std::fflush(out);
    std::fflush(err);
    fs::end_by_noted_signal();
  }
  // Lines that could not be written are a failure too, told on the other
  // stream; after a completed change, it says that the change was made.
  // No reason is given: the write that failed may lie lines back, and its
  // reason is gone.
  if (std::fflush(out) != 0 || std::ferror(out)) {
    if (status.ok() && check_only) {
      status = failure(Message::output_lost);
    } else if (status.ok() && arguments.nfiles == 0) {
      status = failure(Message::messages_lost, record.old_name);
    }
  }
  return report(status, err);
}

}  // namespace xormend
