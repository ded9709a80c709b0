// A shared region that shrinks under its users: a clear error and an exit instead of SIGBUS.
//
// Any process of the user can truncate a named region; the pages past the new end then
// fault with SIGBUS in every process that maps them. POSIX shared memory cannot be
// sealed against shrinking, and catching the fault around every heap access would cost
// each operation a sigsetjmp. So a SIGBUS inside a watched view ends the process at
// once with a message that names the region and exit status kRegionShrankExitCode; the
// kernel then drops the process's locks (a held heap lock is found abandoned). A SIGBUS
// anywhere else goes to the handler that was there before, or kills as it always did.
#pragma once

#include <cstddef>

namespace vornish::core::sys {

inline constexpr int kRegionShrankExitCode = 1;

// Watch the view [base, base + size) of the named region `name` until UnwatchRegion.
// Returns false when every watch slot is taken (the view is then not watched).
bool WatchRegion(const void* base, size_t size, const char* name);
void UnwatchRegion(const void* base);

}  // namespace vornish::core::sys
