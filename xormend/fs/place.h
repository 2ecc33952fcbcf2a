// Names: a name's directory held open with the name's last part, and the
// steps on names that a change of a file is made of (a second name, a move
// that never replaces, a rename over, a removal, a directory's flush), each
// one system call with no policy of its own; file_update.h decides when
// which is taken.
#pragma once

#include <optional>
#include <string>

#include "fs_types.h"

namespace xormend::fs {

// A directory as the system holds it: open, by a descriptor (POSIX
// systems), or by its path with its closing separator, empty for the
// current directory (Windows); the other is left as it is.
struct Directory {
  int fd = -1;
  std::string path;
};

class Place {
 public:
  Place() = default;
  Place(Place&& other) noexcept;
  Place& operator=(Place&& other) noexcept;
  Place(const Place&) = delete;
  Place& operator=(const Place&) = delete;
  ~Place();

  // Opens the directory part of name (the current directory if it has
  // none). With follow_links false, a symbolic link anywhere in that part
  // gives Opened::link; the last part is checked when it is opened.
  Opened open(const char* name, bool follow_links);
  const std::string& base() const { return base_; }

  const Directory& directory() const { return dir_; }
  // The name as the directory's path and the last part (Windows).
  std::string path() const { return dir_.path + base_; }

 private:
  Directory dir_;
  std::string base_;
};

enum class LinkResult { done, exists, unsupported, failed };

// Gives the file at from a second name, to; never replaces a file at to.
// unsupported: the file system has no hard links.
LinkResult link_no_replace(const Place& from, const Place& to);
// Moves the file at from to the name to, never replacing a file at to.
// unsupported: the system or the file system has no such move.
LinkResult move_no_replace(const Place& from, const Place& to);
// Renames the file at from to the name to, replacing what to names.
bool rename_over(const Place& from, const Place& to);
// Whether the name at place can be taken from the file it names now and
// given to another (a rename over it), and whether a name made in
// place's directory for that file could be taken back: false where the
// directory is sticky and the runner owns neither it nor the file and may
// not act for their owner (CAP_FOWNER), where the directory or the file is
// immutable or append-only, and on Windows where another program holds the
// file open without letting it be deleted. True where it cannot be told:
// then the step itself finds out. While this process itself still reads
// the file (reading_it), the Windows check is left to a later call, as
// this process's own handle would fail it.
bool can_replace(const Place& place, bool reading_it = false);
// Whether this runner may make names in place's directory (write to it):
// false where the system says no; true where it cannot be told.
bool can_make_names_in(const Place& place);
// Whether a name at to, made for the file at from, could be removed again.
bool can_take_back(const Place& to, const Place& from);
// Whether a name in to's directory can be given to the file at from (a
// second name, a move): false where the two directories lie on different
// mounts; true where it cannot be told.
bool same_mount(const Place& from, const Place& to);
// The room that a new file in place's directory can take: the free bytes
// of its file system (for this runner: with the room kept for root where
// it may use that), its block size, and whether its files may share
// blocks (XFS, btrfs). None where it cannot be told.
struct Room {
  std::int64_t free = 0;
  std::uint32_t block_size = 4096;
  bool may_share = false;
};
std::optional<Room> room_in(const Place& place);
// True when the name at place is the file id (a link at the name is not
// followed).
bool names_file(const Place& place, const FileId& id);
// True when the name at place is another name of the file id (another
// entry in a directory, not other's own under a second spelling) while
// other names it too: a second name that a run cut short after making
// the backup name left behind. False where that cannot be told for sure
// (the same directory, and names that differ in case only).
bool second_name_of(const Place& place, const Place& other, const FileId& id);
// True when anything, a symbolic link included, has the name.
bool name_taken(const Place& place);
// True when the name at place is a symbolic link (on Windows, any reparse
// point), as apply mode refuses one.
bool is_link(const Place& place);
// Removes the name at place. other, when given, is a second name of the
// same file, whose attributes stay as they were (on Windows a read-only
// file's name is removed only once the file is made writable).
bool remove_name(const Place& place, const Place* other = nullptr);
// Makes the names in place's directory durable; false when the disk
// failed to (not where the directory cannot be flushed at all).
bool flush_directory(const Place& place);
// Whether the directories of a and b are one, on a file system whose log
// keeps the changes of names in the order they were made (XFS; btrfs,
// whose flush of a directory logs every name changed in it since its last
// commit): there a power cut leaves the names as they were after some
// first of the changes made in the directory, never a later change without
// an earlier one, and one flush of the directory after several changes
// makes them all durable. False elsewhere (ext2 and FAT keep no order), and
// where it cannot be told.
bool one_ordered_directory(const Place& a, const Place& b);

// What a name that the user gave leads to, symbolic links followed.
enum class Kind { missing, regular, other, dangling_link };
struct NameInfo {
  Kind kind = Kind::missing;
  FileId id;
  unsigned permissions = 0;  // the 0777 bits
};
NameInfo describe(const char* name);
// The name with its symbolic links resolved, where it leads to a file.
std::optional<std::string> resolved_name(const char* name);
// For a symbolic link that leads to no file (Kind::dangling_link): the name
// of the file it would lead to, through every link on the way.
std::optional<std::string> dangling_link_target(const char* name);

}  // namespace xormend::fs
