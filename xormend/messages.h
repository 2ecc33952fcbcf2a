// Every line xormend prints, defined once for the program and its tests.
#pragma once

namespace xormend::msg {

// Fixed by the mend file's long-standing tool.
inline constexpr char usage[] = "xormend [-f file] [old new bak]\n";
inline constexpr char cant_open[] = "Can't open %s\n";
inline constexpr char old_name_too_long[] = "old name too long";  // no line end, as ever
inline constexpr char bak_name_too_long[] = "bak name too long";  // no line end, as ever
inline constexpr char trouble_writing_header[] = "trouble writing mend header\n";
inline constexpr char couldnt_open[] = "Couldn't open %s\n";
inline constexpr char trouble_writing_file[] = "Trouble writing file\n";
inline constexpr char verifying[] = "Verifying %s\n";
inline constexpr char truncated[] = "%s is truncated\n";
inline constexpr char unknown_version[] = "Unknown version for mend file\n";
inline constexpr char corrupted[] = "%s is corrupted (perhaps it wasn't transferred in BINARY mode)\n";
inline constexpr char moving[] = "Moving %s to %s\n";
inline constexpr char xormendrifying[] = "Xormendrifying...\n";
inline constexpr char done[] = "Done.  %s is the backup file.\nThe new file is %s\n";

// Chosen by this implementation.
// A read that fails (not the end of the file), or a position that cannot be
// taken or restored on an input.
inline constexpr char couldnt_read[] = "Couldn't read %s\n";
// A name that would reach outside the directory tree the patch is applied in.
inline constexpr char unsafe_name[] = "Refusing unsafe file name %s (absolute or with a .. part)\n";
// Apply mode: the backup name is taken (the old file itself included).
inline constexpr char backup_exists[] = "Can't move %s to %s: the backup name exists\n";
// Apply mode: the move fails for any other reason.
inline constexpr char couldnt_move[] = "Can't move %s to %s\n";
// Apply mode: the moved old file cannot be opened again under its backup name.
inline constexpr char couldnt_open_backup[] = "Couldn't open the backup %s\n";

}  // namespace xormend::msg
