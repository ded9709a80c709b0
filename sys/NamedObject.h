// Named objects: POSIX shared-memory objects whose lifetime follows their users, or that
// are kept until removed.
//
// Every decision about an object of a namespace (create or open, "is it new?", "am I
// the last?", remove) is taken under the namespace's guard, an exclusive flock on the
// guard object. Every user keeps a shared flock on its descriptor of the object for as
// long as it uses it, so under the guard "no one else uses it" is an exclusive flock
// that succeeds at once. The kernel drops the flocks of a process that dies, so a
// leftover of processes that all died is found unused and counts as new, unless it is
// a kept object: those carry the sticky bit in their mode (which Linux ignores on a
// regular file), are never removed by their last user and are opened as they are.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "sys/Handle.h"
#include "sys/SysError.h"

namespace vornish::core::sys {

// Called under the guard with the object's descriptor, its size in bytes and whether
// it is new (just made, or an unused leftover re-sized and zero-filled). A new object
// is initialised here, before any other process can open it; an existing one is
// checked. Returns false, with the cause in the error, to give the object up.
using NamedObjectAttach = std::function<bool(int fd, uint64_t size, bool created, CSysError& error)>;

// What an opener found at the name, told to its attach.
struct CNamedObjectFound {
    bool created = false;  // new: just made, or a leftover that nobody kept, re-sized and zero-filled
    bool unused = false;   // no other process uses it now (true when created): a kept object whose users all left
    bool kept = false;     // kept until removed (see above)
};
using NamedObjectAttachFound = std::function<bool(int fd, uint64_t size, const CNamedObjectFound& found, CSysError& error)>;

// How an object is asked for.
struct CNamedObjectRequest {
    uint64_t createSize = 0;
    bool openOnly = false;  // make nothing; an object that nobody uses is opened only when it is kept
    bool keep = false;      // an object that this call makes is kept until removed
    // Run under the guard before anything is made: false (with the cause in the error)
    // gives the opening up. The set-up checks here that its lock's name still names its lock.
    std::function<bool(CSysError& error)> precondition;
};

// Open the object `path` (a POSIX shared-memory name), or create it with `createSize`
// bytes when it does not exist or no live process uses it. Created objects are
// readable and writable by their owner only. An existing object that belongs to
// another user, is a symbolic link, is not a regular file or is open to other users
// is refused, in use or not. On success `handle` holds the descriptor and `created`
// tells whether the object is new; on failure nothing is left open or half-made.
// With openOnly nothing is created: an object that does not exist, or that no live
// process uses, is not opened (and a leftover is left as it is).
bool OpenNamedObject(const std::string& path, uint64_t createSize, const NamedObjectAttach& attach, CHandle& handle,
                     bool& created, CSysError& error, bool openOnly = false);
// The same with kept objects: `found` says what was there.
bool OpenNamedObject(const std::string& path, const CNamedObjectRequest& request, const NamedObjectAttachFound& attach,
                     CHandle& handle, CNamedObjectFound& found, CSysError& error);

// Stop using the object: close `handle` and remove the object when no other user is
// left and it is not kept. Does nothing when `handle` holds no descriptor.
void CloseNamedObject(const std::string& path, CHandle& handle);

// Under one hold of the guard of the first path's namespace (all paths of one
// namespace): removes each of the objects that is ours, in use or not. Processes that
// have one open keep it until they close it. Returns whether any was there; an object
// at a name that is not ours is left and reported in `error`.
bool RemoveNamedObjects(const std::vector<std::string>& paths, CSysError& error);

// Whether the object whose descriptor is `fd` is kept until removed, and making it so
// (or not). The owner alone can change it; false when the change was refused.
bool IsKept(int fd);
bool SetKept(int fd, bool keep);

// Whether `path` still names the object open at `fd`.
bool StillNamed(const std::string& path, int fd);

}  // namespace vornish::core::sys
