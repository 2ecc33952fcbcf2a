// The rules for file names: which names a mend file may carry, and how a
// name is shown in a message.
#pragma once

#include <string>

namespace xormend {

// How names are read: POSIX names part at "/" only; Windows names also at
// "\", and may begin with a drive ("C:").
enum class NameRules { posix, windows };
// The rules of the system this program runs on (names.cpp).
extern const NameRules native_name_rules;

// Why a name is refused.
enum class NameFault {
  none,
  climbs,         // absolute, or with a ".." part: it could reach outside the tree
  control_bytes,  // a byte below 0x20, or 0x7F: it could drive the terminal that shows it
  empty,          // no name at all
  directory,      // its last part is empty or ".": it names a directory, never a file
};

NameFault name_fault(const char* name, NameRules rules = native_name_rules);

// Whether two names lead to the same name from the same directory: the same
// parts, "." parts and repeated separators aside (under the rules of
// Windows, also the dots and spaces that end a part, and the case of ASCII
// letters, which Windows ignores). A mend file whose backup name is its old
// name could never be applied.
bool same_name(const char* a, const char* b, NameRules rules = native_name_rules);

// The name as a message shows it: every control byte as \xHH, never raw.
std::string printable_name(const char* name);

// Names in mend files made on DOS or Windows part at backslashes
// ("SUB\PROG.EXE"); on POSIX systems each backslash of a name read from a
// mend file becomes "/", before any test of the name. Windows needs nothing.
void use_native_separators(char* name, NameRules rules = native_name_rules);

// The directory part of a name, up to and including its last separator
// ("sub/old" gives "sub/"); empty for a name with none. A file made beside
// the file a name leads to is named to the user as this and its own name.
std::string directory_part(const std::string& name, NameRules rules = native_name_rules);

}  // namespace xormend
