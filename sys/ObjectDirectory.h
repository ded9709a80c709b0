// Where named objects live: the shared-memory directory, or a group's own directory in it.
//
// A user's objects are POSIX shared-memory objects in /dev/shm. That directory is
// sticky, so only an object's maker may remove it: the objects of a group's heap, made
// by whichever member came first, could not be removed by the member that leaves last.
// A group's objects therefore live in a directory of the group's own,
// /dev/shm/vornish.g<gid>, made by the first member with mode 2770 (the group's, every
// member may write, not sticky), so that any member removes any of them. That directory
// is itself an entry of the sticky /dev/shm that only its maker (or root) may remove,
// so it is never removed: once every member has left, an empty directory stays (an
// inode, no memory). A directory at that name is used only when it is a real directory
// (no link) of the group, reachable by no other user, and not sticky.
#pragma once

#include <sys/types.h>

#include <string>

namespace vornish::core {

// The directory of a group's objects, "/vornish.g<gid>", for an object path of a group
// (see sys::ObjectPathIn); "" for a user's object path, which lives in /dev/shm itself.
std::string GroupDirectoryOf(const std::string& objectPath);

// open(2) of the named object `objectPath` (flags and mode as for shm_open): never follows
// a link; for a group's object, through the group's directory, made when it is missing
// and O_CREAT is asked for. -1 with errno set on failure (ENOTDIR or EACCES for a
// directory at the group's name that is not one it may use).
int OpenObject(const std::string& objectPath, int flags, mode_t mode = 0);
// unlink(2) of the named object; -1 with errno set on failure.
int UnlinkObject(const std::string& objectPath);

}  // namespace vornish::core
