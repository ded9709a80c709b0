// Named objects: POSIX shared-memory objects whose lifetime follows their users.
//
// Every decision about an object of a namespace (create or open, "is it new?", "am I
// the last?", remove) is taken under the namespace's guard, an exclusive flock on the
// guard object. Every user keeps a shared flock on its descriptor of the object for as
// long as it uses it, so under the guard "no one else uses it" is an exclusive flock
// that succeeds at once. The kernel drops the flocks of a process that dies, so a
// leftover of processes that all died is found unused and counts as new.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "sys/Handle.h"
#include "sys/SysError.h"

namespace vornish::core::sys {

// Called under the guard with the object's descriptor, its size in bytes and whether
// it is new (just made, or an unused leftover re-sized and zero-filled). A new object
// is initialised here, before any other process can open it; an existing one is
// checked. Returns false, with the cause in the error, to give the object up.
using NamedObjectAttach = std::function<bool(int fd, uint64_t size, bool created, CSysError& error)>;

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

// Stop using the object: close `handle` and remove the object when no other user is
// left. Does nothing when `handle` holds no descriptor.
void CloseNamedObject(const std::string& path, CHandle& handle);

}  // namespace vornish::core::sys
