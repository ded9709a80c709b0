// The cause of a failed system call, kept where the caller and the user can read it.
#pragma once

#include <cstdint>
#include <string>

namespace vornish::core {

// Why a step failed, as a value that callers map to their own codes (the text is for
// people and may be reworded).
enum class CSysFault : uint8_t {
    none,
    system,         // a system call failed: its errno is in code
    foreignObject,  // the object belongs to another user or group, or is open to others
    notOurKind,     // the object is not one of ours: not a regular file, or another kind or layout
    leftover,       // the object is a leftover that no live process uses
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
