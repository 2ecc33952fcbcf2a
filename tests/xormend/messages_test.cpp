#include "messages.h"

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "carried.h"

namespace xormend {
namespace {

// The texts themselves are checked where the programs print them, by the
// end-to-end tests; here, what every line does with the names it shows.
TEST(FailureLine, ShowsBothNamesWithControlBytesEscaped) {
  EXPECT_EQ(failure_line(failure(Message::control_name, "a\nb")),
            "Refusing unsafe file name a\\x0Ab (with a control character)\n");
  EXPECT_EQ(failure_line(failure(Message::same_file, "m\x1b]0;x\x07", "old\x7f")),
            "Refusing to write the mend file m\\x1B]0;x\\x07 over old\\x7F\n");
}

// A mend file left compressed: the usual line, then how to apply it
// through a pipe (from standard input, the decompressor goes in front).
TEST(FailureLine, TellsHowToDecompressAMendFileThroughAPipe) {
  EXPECT_EQ(failure_line(failure(Message::version_compressed, "m.dat.zst", "zstd")),
            "Unknown version for mend file\n"
            "m.dat.zst looks compressed with zstd: try  zstd -dc m.dat.zst | xormend -f -\n");
  EXPECT_EQ(failure_line(failure(Message::truncated_compressed, standard_input_shown, "xz")),
            "standard input is truncated\n"
            "standard input looks compressed with xz: try  ... | xz -dc | xormend -f -\n");
}

// What a new file could not keep, in the order found: one noun alone, two
// with "and", more with commas before the last "and".
TEST(NotKeptWords, JoinAsTheLineReadsThem) {
  using fs::Keep;
  struct Case {
    std::vector<Keep> what;
    const char* words;
  };
  const Case cases[] = {
      {{Keep::acl}, "the ACL"},
      {{Keep::owner, Keep::group}, "the owner and the group"},
      {{Keep::owner, Keep::group, Keep::set_id_bits}, "the owner, the group and the set-ID bits"},
      {{Keep::attribute, Keep::permissions}, "the attribute user.tag and the permissions"},
      {{Keep::everything}, "the owner, the group, the permissions and the attributes"},
  };
  for (const Case& c : cases) {
    fs::NotKept not_kept;
    for (Keep what : c.what) not_kept.add(what, 0, what == Keep::attribute ? "user.tag" : "");
    EXPECT_EQ(not_kept_words(not_kept), c.words);
  }
  fs::NotKept owner;
  owner.add(Keep::owner, 0);
  EXPECT_EQ(failure_line(failure(Message::couldnt_keep, "old\x01", not_kept_words(owner).c_str())),
            "Couldn't keep the owner of old\\x01\n");
}

TEST(FailureLine, IsEmptyForSuccessAndForAStoppedRun) {
  EXPECT_EQ(failure_line(success()), "");
  EXPECT_EQ(failure_line(failure(Message::stopped)), "");
}

// What a failed run could not take back is said on its line, escaped too.
TEST(FailureLine, NamesWhatIsLeftBehind) {
  Status writing = failure(Message::trouble_writing_file);
  writing.left_behind = ".old.xormend-AbC123, old.bak";
  EXPECT_EQ(failure_line(writing), "Trouble writing file; left behind: .old.xormend-AbC123, old.bak\n");
  // Where the file is known, a line of its own names it and the reason,
  // after the line that has always been there.
  Status named = because(failure(Message::trouble_writing_file, "old\n", "new file"), ENOSPC);
  named.left_behind = "old.bak";
  EXPECT_EQ(
      failure_line(named),
      "Trouble writing file\nCouldn't write the new file old\\x0A: No space left on device; left behind: old.bak\n");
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
