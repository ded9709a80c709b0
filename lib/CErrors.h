// The C interface's error codes: 0, a vornish::errc as its positive value, an errno
// as its negative; and the guard that turns whatever a call throws into one.
#pragma once

#include <system_error>

namespace vornish::core {

// The code of a failure: library causes as +errc, the system's (and generic errno
// values) as -errno; another category, which the library never makes, as
// -ENOTRECOVERABLE.
int CErrorOf(const std::error_code& ec) noexcept;
// Back: the error_code that a C code stands for (empty for 0).
std::error_code CErrorCode(int err) noexcept;
// The text of a code, valid for the whole process.
const char* CErrorText(int err) noexcept;

// The C interface's result of the last call on this thread.
int& CLastError() noexcept;

// Runs call, and turns what it throws into a code: vornish::error and other
// system_errors by their code, std::bad_alloc as -ENOMEM, anything else as
// -ENOTRECOVERABLE. The code (0 when nothing was thrown) goes to *err when err is
// not null and to CLastError().
template <class Result, class Call>
Result CGuarded(int* err, Result failed, Call call) noexcept;

int CThrown() noexcept;  // the code of the exception being handled

template <class Result, class Call>
Result CGuarded(int* err, Result failed, Call call) noexcept {
    int code = 0;
    Result result = failed;
    try {
        result = call();
    } catch (...) {
        code = CThrown();
    }
    CLastError() = code;
    if (err) *err = code;
    return code == 0 ? result : failed;
}

}  // namespace vornish::core
