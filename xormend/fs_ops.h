// The few file operations that standard C++ lacks: moving a file without
// ever replacing another, creating a file that must not exist yet, 64-bit
// stream positions and the rules of a safe relative name. Everything
// specific to the operating system stays in this layer.
#pragma once

#include <cstdint>
#include <cstdio>

namespace xormend::fs {

enum class MoveResult { moved, target_exists, failed };

// Renames from to to; fails, without touching either name, if to exists
// (also when both names denote one file).
MoveResult move_no_replace(const char* from, const char* to);

// The fallback of move_no_replace for file systems without an atomic
// no-replace rename: a hard link under the new name, then removal of the
// old one. Public for the tests.
MoveResult move_by_link(const char* from, const char* to);

// Creates name for binary writing; fails if anything, a symbolic link
// included, already has that name. The file gets the permission bits
// (the 0777 part of permissions) whatever the umask.
std::FILE* create_exclusive(const char* name, unsigned permissions);

// The permission bits (0777 part) of the file under an open stream.
bool permission_bits(std::FILE* stream, unsigned& permissions);

// 64-bit stream positions.
bool tell_position(std::FILE* stream, std::int64_t& position);
bool seek_position(std::FILE* stream, std::int64_t position);

// Makes a standard stream pass its bytes unchanged, as streams on POSIX
// systems always do (on Windows, "\n" is otherwise written as "\r\n").
void use_binary_mode(std::FILE* stream);

// How names are read: POSIX names part at "/" only; Windows names also at
// "\", and may begin with a drive ("C:").
enum class NameRules { posix, windows };
#ifdef _WIN32
inline constexpr NameRules native_name_rules = NameRules::windows;
#else
inline constexpr NameRules native_name_rules = NameRules::posix;
#endif

// True unless name is absolute or has a ".." component, that is, unless
// it could reach outside the directory it is used in.
bool is_safe_relative_name(const char* name, NameRules rules = native_name_rules);

}  // namespace xormend::fs
