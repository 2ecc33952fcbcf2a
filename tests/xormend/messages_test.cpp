#include "messages.h"

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

namespace xormend {
namespace {

TEST(FailureLine, EveryMessageWithItsNames) {
  struct Case {
    Status status;
    const char* line;
  };
  const Case cases[] = {
      {failure(Message::usage), "xormend [-f file] [old new bak]\n"},
      {failure(Message::cant_open, "m.dat"), "Can't open m.dat\n"},
      {failure(Message::old_name_too_long), "old name too long"},
      {failure(Message::bak_name_too_long), "bak name too long"},
      {failure(Message::trouble_writing_header), "trouble writing mend header\n"},
      {failure(Message::couldnt_open, "new"), "Couldn't open new\n"},
      {failure(Message::trouble_writing_file), "Trouble writing file\n"},
      {failure(Message::truncated, "m.dat"), "m.dat is truncated\n"},
      {failure(Message::unknown_version), "Unknown version for mend file\n"},
      {failure(Message::corrupted, "old"), "old is corrupted (perhaps it wasn't transferred in BINARY mode)\n"},
      {failure(Message::couldnt_read, "old"), "Couldn't read old\n"},
      {failure(Message::climbing_name, "../x"), "Refusing unsafe file name ../x (absolute or with a .. part)\n"},
      {failure(Message::control_name, "a\nb"), "Refusing unsafe file name a\\x0Ab (with a control character)\n"},
      {failure(Message::link_in_name, "sub/f"), "Refusing sub/f: the name leads through a symbolic link\n"},
      {failure(Message::not_regular, "fifo"), "Refusing fifo: not a regular file\n"},
      {failure(Message::same_file, "a", "old"), "Refusing to write the mend file a over old\n"},
      {failure(Message::backup_exists, "old", "old.bak"), "Can't move old to old.bak: the backup name exists\n"},
      {failure(Message::couldnt_move, "old", "no/bak"), "Can't move old to no/bak\n"},
      {failure(Message::messages_lost, "old"), "old is patched, but standard output could not be written\n"},
      {failure(Message::stopped), ""},
      {success(), ""},
  };
  for (const Case& c : cases) EXPECT_EQ(failure_line(c.status), c.line);
}

// What a failed run could not take back is said on its line, escaped too.
TEST(FailureLine, NamesWhatIsLeftBehind) {
  Status writing = failure(Message::trouble_writing_file);
  writing.left_behind = ".old.xormend-AbC123, old.bak";
  EXPECT_EQ(failure_line(writing), "Trouble writing file; left behind: .old.xormend-AbC123, old.bak\n");
  Status moving = failure(Message::couldnt_move, "old", "old.bak");
  moving.left_behind = "old\x1b.bak";
  EXPECT_EQ(failure_line(moving), "Can't move old to old.bak; left behind: old\\x1B.bak\n");
  Status stopped = failure(Message::stopped);
  stopped.left_behind = "old.bak";
  EXPECT_EQ(failure_line(stopped), "Stopped; left behind: old.bak\n");
  Status too_long = failure(Message::old_name_too_long);
  EXPECT_EQ(failure_line(too_long), "old name too long") << "unchanged where nothing is left";
}

TEST(ProgressLines, ShowNamesWithControlBytesEscaped) {
  char text[256] = {};
  std::FILE* out = fmemopen(text, sizeof text, "w");
  ASSERT_NE(out, nullptr);
  print_verifying(out, "xormend.dat");
  print_moving(out, "old", "old.bak");
  print_xormendrifying(out);
  print_done(out, "old.bak", "o\x1b[1m");
  std::fclose(out);
  EXPECT_STREQ(text,
               "Verifying xormend.dat\nMoving old to old.bak\nXormendrifying...\n"
               "Done.  old.bak is the backup file.\nThe new file is o\\x1B[1m\n");
}

}  // namespace
}  // namespace xormend
