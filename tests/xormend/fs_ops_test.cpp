/*
 * Exercises the name check and the by-path file operations: moving without replacing, and creating
 * a file exclusively. The name tests are pure string checks under two rule sets, while the others
 * work on real files in a scratch directory. One set of move tests runs over both move functions,
 * which must give the same results. After a refused operation the tests also read the files back,
 * since a correct return value alone would not show that nothing was touched.
 */
#include "fs_ops.h"

#include <filesystem>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "test_files.h"

namespace xormend {
namespace {

using testing::file_contents;
using testing::write_file;

TEST(SafeRelativeName, RefusesAbsoluteNamesAndDotDotParts) {
  // Only a part that is exactly two dots is refused, so "...", "..a" and "a/..b/c" pass, as do
  // empty and single-dot parts.
  for (const char* name : {"old", "sub/file", "a/./b", "./old", "...", "..a", "a..", "a/..b/c", "sub//file"}) {
    EXPECT_TRUE(fs::is_safe_relative_name(name)) << name;
  }
  for (const char* name : {"/etc/passwd", "/", "..", "../old", "a/../b", "a/..", "sub/../../x", "a//.."}) {
    EXPECT_FALSE(fs::is_safe_relative_name(name)) << name;
  }
}

// Names under the rules of Windows, where a backslash is a separator too,
// "C:" a drive and parts of dots and spaces alone may climb.
TEST(SafeRelativeName, UnderWindowsRulesAlsoRefusesBackslashesDrivesAndDottedParts) {
  using fs::NameRules;
  // "ab:c" and "a/b:c" pass because the colon does not follow a single letter at the start of the
  // name, as in a drive prefix.
  for (const char* name : {"old", "sub/file", "sub\\file", "a\\.\\b", ".\\old", "a..", "..a", "a.b", "ab:c", "a/b:c"}) {
    EXPECT_TRUE(fs::is_safe_relative_name(name, NameRules::windows)) << name;
  }
  for (const char* name : {"/etc/passwd", "..", "a/../b", "\\", "\\windows", "\\\\server\\share", "C:", "C:old",
                           "c:\\old", "..\\x", "sub\\..\\x", "sub\\..", "sub/..\\..\\x", "...", "sub\\...\\x",
                           ". .", "sub/.. ", "sub\\. ."}) {
    EXPECT_FALSE(fs::is_safe_relative_name(name, NameRules::windows)) << name;
  }
  // The same strings are harmless under POSIX rules, where a backslash, a colon and a space are
  // ordinary characters of a file name.
  for (const char* name : {"..\\x", "sub\\..\\x", "C:old", "\\windows", "...", ". ."}) {
    EXPECT_TRUE(fs::is_safe_relative_name(name, NameRules::posix)) << name;
  }
}

// Both ways of moving: the atomic rename and the link-then-unlink fallback.
using MoveFunction = fs::MoveResult (*)(const char*, const char*);

class MoveNoReplace : public testing::ScratchDir, public ::testing::WithParamInterface<MoveFunction> {};

TEST_P(MoveNoReplace, MovesToAFreeName) {
  write_file(path("old"), "old bytes");
  EXPECT_EQ(GetParam()(path("old").c_str(), path("bak").c_str()), fs::MoveResult::moved);
  EXPECT_FALSE(std::filesystem::exists(path("old")));
  EXPECT_EQ(file_contents(path("bak")), "old bytes");
}

TEST_P(MoveNoReplace, NeverReplacesAnExistingFile) {
  write_file(path("old"), "old bytes");
  write_file(path("bak"), "earlier backup");
  EXPECT_EQ(GetParam()(path("old").c_str(), path("bak").c_str()), fs::MoveResult::target_exists);
  EXPECT_EQ(file_contents(path("old")), "old bytes");
  EXPECT_EQ(file_contents(path("bak")), "earlier backup");
}

TEST_P(MoveNoReplace, RefusesToMoveAFileOntoItself) {
  write_file(path("old"), "old bytes");
  // A plain POSIX rename between two hard links to one file reports success and does nothing. The
  // move must answer target_exists instead, so that a caller does not believe the old name is
  // gone.
  std::filesystem::create_hard_link(path("old"), path("link"));
  EXPECT_EQ(GetParam()(path("old").c_str(), path("old").c_str()), fs::MoveResult::target_exists);
  EXPECT_EQ(GetParam()(path("old").c_str(), path("link").c_str()), fs::MoveResult::target_exists);
  EXPECT_EQ(file_contents(path("old")), "old bytes");
  EXPECT_EQ(file_contents(path("link")), "old bytes");
}

TEST_P(MoveNoReplace, FailsForAMissingFile) {
  EXPECT_EQ(GetParam()(path("none").c_str(), path("bak").c_str()), fs::MoveResult::failed);
  EXPECT_FALSE(std::filesystem::exists(path("bak")));
}

INSTANTIATE_TEST_SUITE_P(Rename, MoveNoReplace, ::testing::Values(&fs::move_no_replace),
                         [](const auto&) { return std::string("atomic"); });
INSTANTIATE_TEST_SUITE_P(LinkThenUnlink, MoveNoReplace, ::testing::Values(&fs::move_by_link),
                         [](const auto&) { return std::string("fallback"); });

class CreateExclusive : public testing::ScratchDir {};

TEST_F(CreateExclusive, CreatesWithThePermissionBitsWhateverTheUmask) {
  // This umask would cut 0755 down to 0700, so the full bits can only appear if they are set apart
  // from the creation mode.
  mode_t saved = umask(077);
  std::FILE* stream = fs::create_exclusive(path("new").c_str(), 0755);
  // Restored before the first assertion, which could leave the test early and pass the strict
  // umask on to later tests.
  umask(saved);
  ASSERT_NE(stream, nullptr);
  std::fputs("new bytes", stream);
  unsigned permissions = 0;
  // Asks the open stream, not the path, and so must come before fclose.
  EXPECT_TRUE(fs::permission_bits(stream, permissions));
  EXPECT_EQ(std::fclose(stream), 0);
  EXPECT_EQ(permissions, 0755u);
  EXPECT_EQ(file_contents(path("new")), "new bytes");
}

TEST_F(CreateExclusive, FailsOnAnExistingFile) {
  write_file(path("new"), "planted");
  EXPECT_EQ(fs::create_exclusive(path("new").c_str(), 0644), nullptr);
  EXPECT_EQ(file_contents(path("new")), "planted");
}

TEST_F(CreateExclusive, FailsOnAPlantedSymbolicLinkAndWritesNothingThrough) {
  write_file(path("target"), "elsewhere");
  std::filesystem::create_symlink(path("target"), path("new"));
  // A dangling link is the harder case: a check that follows links finds no file there, and an
  // ordinary create would then make "absent" through the link.
  std::filesystem::create_symlink(path("absent"), path("dangling"));
  EXPECT_EQ(fs::create_exclusive(path("new").c_str(), 0644), nullptr);
  EXPECT_EQ(fs::create_exclusive(path("dangling").c_str(), 0644), nullptr);
  EXPECT_EQ(file_contents(path("target")), "elsewhere");
  EXPECT_FALSE(std::filesystem::exists(path("absent")));
}

}  // namespace
}  // namespace xormend
