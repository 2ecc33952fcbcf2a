#include "names.h"

#include <string>

#include <gtest/gtest.h>

namespace xormend {
namespace {

TEST(NameFault, RefusesAbsoluteNamesAndDotDotParts) {
  for (const char* name : {"old", "sub/file", "a/./b", "./old", "...", "..a", "a..", "a/..b/c", "sub//file", "é"}) {
    EXPECT_EQ(name_fault(name, NameRules::posix), NameFault::none) << name;
  }
  for (const char* name : {"/etc/passwd", "/", "..", "../old", "a/../b", "a/..", "sub/../../x", "a//.."}) {
    EXPECT_EQ(name_fault(name, NameRules::posix), NameFault::climbs) << name;
  }
}

// Names under the rules of Windows, where a backslash is a separator too,
// "C:" a drive and parts of dots and spaces alone may climb.
TEST(NameFault, UnderWindowsRulesAlsoRefusesBackslashesDrivesAndDottedParts) {
  for (const char* name : {"old", "sub/file", "sub\\file", "a\\.\\b", ".\\old", "a..", "..a", "a.b", "ab:c", "a/b:c"}) {
    EXPECT_EQ(name_fault(name, NameRules::windows), NameFault::none) << name;
  }
  for (const char* name :
       {"/etc/passwd", "..", "a/../b", "\\", "\\windows", "\\\\server\\share", "C:", "C:old", "c:\\old", "..\\x",
        "sub\\..\\x", "sub\\..", "sub/..\\..\\x", "...", "sub\\...\\x", ". .", "sub/.. ", "sub\\. ."}) {
    EXPECT_EQ(name_fault(name, NameRules::windows), NameFault::climbs) << name;
  }
  for (const char* name : {"..\\x", "sub\\..\\x", "C:old", "\\windows", "...", ". ."}) {
    EXPECT_EQ(name_fault(name, NameRules::posix), NameFault::none) << name;
  }
}

// A byte below 0x20 or 0x7F could move the cursor, recolour the terminal or
// forge a line of output: refused under either rules, before anything else.
TEST(NameFault, RefusesControlBytes) {
  for (const char* name : {"a\x1b[2Jb", "bell\a", "two\nlines", "tab\there", "del\x7f", "\x01", "../\x1b"}) {
    EXPECT_EQ(name_fault(name, NameRules::posix), NameFault::control_bytes) << name;
    EXPECT_EQ(name_fault(name, NameRules::windows), NameFault::control_bytes) << name;
  }
  EXPECT_EQ(name_fault("space and ~ and \x80\xff", NameRules::posix), NameFault::none);
}

// A name that is empty or leads to a directory can never be a file's; a
// name with ".." or a control byte says so first.
TEST(NameFault, RefusesEmptyNamesAndNamesOfDirectories) {
  for (NameRules rules : {NameRules::posix, NameRules::windows}) {
    EXPECT_EQ(name_fault("", rules), NameFault::empty);
    for (const char* name : {".", "./", "sub/", "sub/.", "sub//", "a/./."}) {
      EXPECT_EQ(name_fault(name, rules), NameFault::directory) << name;
    }
    for (const char* name : {".a", "sub/.old", "a.", "sub/..b"}) {
      EXPECT_EQ(name_fault(name, rules), NameFault::none) << name;
    }
    EXPECT_EQ(name_fault("sub/..", rules), NameFault::climbs);
    EXPECT_EQ(name_fault("sub/\n/", rules), NameFault::control_bytes);
  }
  // Windows drops the dots and spaces that end a name.
  for (const char* name : {"sub\\", "sub\\.", ". ", "sub/ ", " "}) {
    EXPECT_EQ(name_fault(name, NameRules::windows), NameFault::directory) << name;
  }
  for (const char* name : {"sub\\", ". ", " ", "...."}) {
    EXPECT_EQ(name_fault(name, NameRules::posix), NameFault::none) << name;
  }
}

// The backup name may not lead to the old file's name, however it is
// spelt: applying would find it taken by the old file itself.
TEST(SameName, AlikeWhereThePartsThatLeadSomewhereAre) {
  struct Case {
    const char* a;
    const char* b;
    bool posix;
    bool windows;
  };
  const Case cases[] = {
      {"old", "old", true, true},
      {"old", "./old", true, true},
      {"sub/old", "sub//./old", true, true},
      {"sub/old", "sub\\old", false, true},
      {"OLD", "old", false, true},
      {"old.", "old", false, true},
      {"old ", "old", false, true},
      {"old", "old.bak", false, false},
      {"sub/old", "old", false, false},
      {"a/b", "b/a", false, false},
      {"\xc3\x89", "\xc3\xa9", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(same_name(c.a, c.b, NameRules::posix), c.posix) << c.a << " " << c.b;
    EXPECT_EQ(same_name(c.a, c.b, NameRules::windows), c.windows) << c.a << " " << c.b;
  }
}

TEST(PrintableName, EscapesControlBytesOnly) {
  EXPECT_EQ(printable_name("plain/name.txt"), "plain/name.txt");
  EXPECT_EQ(printable_name("a\x1b[2Jb"), "a\\x1B[2Jb");
  EXPECT_EQ(printable_name("x\ny\rz\x7f\x1f"), "x\\x0Ay\\x0Dz\\x7F\\x1F");
  EXPECT_EQ(printable_name("back\\slash \xc3\xa9"), "back\\slash \xc3\xa9");
}

// Backslashes part the names of mend files made on DOS and Windows; made
// into slashes first, the names are then tested like any other.
TEST(NativeSeparators, BackslashesBecomeSlashesOnPosixOnly) {
  struct Case {
    const char* recorded;
    const char* posix;
    NameFault fault;
  };
  const Case cases[] = {
      {"SUB\\PROG.EXE", "SUB/PROG.EXE", NameFault::none},
      {"A\\B\\C", "A/B/C", NameFault::none},
      {"..\\x", "../x", NameFault::climbs},
      {"\\x", "/x", NameFault::climbs},
      {"sub\\..\\..\\x", "sub/../../x", NameFault::climbs},
      {"plain", "plain", NameFault::none},
  };
  for (const Case& c : cases) {
    std::string posix = c.recorded, windows = c.recorded;
    use_native_separators(posix.data(), NameRules::posix);
    use_native_separators(windows.data(), NameRules::windows);
    EXPECT_EQ(posix, c.posix);
    EXPECT_EQ(windows, c.recorded);
    EXPECT_EQ(name_fault(posix.c_str(), NameRules::posix), c.fault) << c.recorded;
  }
}

// A leftover is named by the directory part of its target's name; Windows
// names part at a backslash too, POSIX names do not.
TEST(DirectoryPart, EndsAtTheLastSeparatorOfTheRules) {
  struct Case {
    const char* name;
    const char* posix;
    const char* windows;
  };
  const Case cases[] = {
      {"plain", "", ""},         {"sub/old", "sub/", "sub/"}, {"a/b/c", "a/b/", "a/b/"}, {"sub\\old", "", "sub\\"},
      {"a/b\\c", "a/", "a/b\\"}, {"/top", "/", "/"},          {"dir/", "dir/", "dir/"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(directory_part(c.name, NameRules::posix), c.posix) << c.name;
    EXPECT_EQ(directory_part(c.name, NameRules::windows), c.windows) << c.name;
  }
}

}  // namespace
}  // namespace xormend
