// Other processes of the program: whether one still runs, and starting a copy of this one.
#pragma once

#include <cstdint>

namespace sys {

// True when process `pid` exists, is not a zombie and runs the same executable as this
// process (same device and inode). A child of this process that has ended is reaped
// here and reported false; a pid that was reused by another program is false.
bool IsProcessAlive(uint32_t pid);

// Starts a copy of this program's executable with no arguments (argv[0] is the
// program's path), the same environment and the same working directory; true when
// it was started. The copy is reaped by IsProcessAlive or ReapEndedCopies once it has ended.
bool StartCopyOfSelf();

// Reaps every copy started by StartCopyOfSelf that has ended, so that copies which
// are no longer watched (a member that left, a copy that found no free slot) do not
// stay behind as zombies. Other children of the process are not touched.
void ReapEndedCopies();

}  // namespace sys
