// The cause of a failed system call, kept where the caller and the user can read it.
#pragma once

#include <cstdint>
#include <string>

namespace vornish::core {

// Why a step failed, as a value that callers map to their own codes (the text is for
// people and may be reworded). The reasons after `leftover` say what stands at a name
// where sys/ refused an object there, so that the user learns what is there.
enum class CSysFault : uint8_t {
    none,
    system,         // a system call failed: its errno is in code
    foreignObject,  // the object belongs to another user or group, or is open to others
    notOurKind,     // the object is not one of ours: not a regular file, or another kind or layout
    leftover,       // the object is a leftover that no live process uses
    lockTooSmall,           // the lock's object is shorter than a lock record
    lockOlderLayout,        // a lock object of an older build (a pthread mutex)
    lockOtherPidNamespace,  // a lock used by processes of another pid namespace
    notALock,               // an object at the lock's name without the lock's tag
    specialFile,            // a FIFO, device or socket at the name
    directory,              // a directory at the name
    symbolicLink,           // a symbolic link at the name
    otherOwner,             // an object of another user (or, for a group's, of another group)
    openToOthers,           // an object of ours that others may read or write
    notAHeapFile,           // a file with data that is no heap file of this library
};

struct CSysError {
    const char* what = nullptr;  // the step that failed, null when nothing failed
    int code = 0;                // errno of that step, 0 when the cause is not a system error
    CSysFault reason = CSysFault::none;

    explicit operator bool() const { return what != nullptr; }
    // A system call that failed with errnoValue.
    void Set(const char* step, int errnoValue) { Set(step, errnoValue, CSysFault::system); }
    // A refusal of ours (errnoValue 0) or a system failure with a reason of its own.
    void Set(const char* step, int errnoValue, CSysFault why) {
        what = step;
        code = errnoValue;
        reason = why;
    }
    std::string Text() const;    // "step: strerror(code)", or "" when nothing failed
};

}  // namespace vornish::core
