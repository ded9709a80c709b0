// The cause of a failed system call, kept where the caller and the user can read it.
#pragma once

#include <string>

namespace vornish::core {

struct CSysError {
    const char* what = nullptr;  // the step that failed, null when nothing failed
    int code = 0;                // errno of that step, 0 when the cause is not a system error

    explicit operator bool() const { return what != nullptr; }
    void Set(const char* step, int errnoValue) { what = step; code = errnoValue; }
    std::string Text() const;    // "step: strerror(code)", or "" when nothing failed
};

}  // namespace vornish::core
