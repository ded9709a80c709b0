// The cause of a failed system call, kept where the caller and the user can read it.
#pragma once

#include <cstdint>
#include <string>

namespace vornish::core {

// What sys/ found at a name when it refused an object there, for callers that name the
// cause to their user; none for a failure that errno alone describes.
enum class CSysFault : uint8_t {
    none,
    lockTooSmall,          // the lock's object is shorter than a lock record
    lockOlderLayout,       // a lock object of an older build (a pthread mutex)
    lockOtherPidNamespace, // a lock used by processes of another pid namespace
    notALock,              // an object at the lock's name without the lock's tag
    specialFile,           // a FIFO, device or socket at the name
    directory,             // a directory at the name
    symbolicLink,          // a symbolic link at the name
    otherOwner,            // an object of another user (or, for a group's, of another group)
    openToOthers,          // an object of ours that others may read or write
    notAHeapFile,          // a file with data that is no heap file of this library
};

struct CSysError {
    const char* what = nullptr;  // the step that failed, null when nothing failed
    int code = 0;                // errno of that step, 0 when the cause is not a system error
    CSysFault fault = CSysFault::none;

    explicit operator bool() const { return what != nullptr; }
    void Set(const char* step, int errnoValue, CSysFault found = CSysFault::none) {
        what = step;
        code = errnoValue;
        fault = found;
    }
    std::string Text() const;    // "step: strerror(code)", or "" when nothing failed
};

}  // namespace vornish::core
