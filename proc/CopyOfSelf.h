// Copies of this program: starting one hidden, telling a copy that it was, and reaping
// the copies that ended.
#pragma once

#include <string>
#include <vector>

namespace vornish::core::proc {

// Starts a copy of this program's executable (argv[0] is the program's path), the same
// environment and the same working directory; true when it was started. The copy has
// no argument of the program's own: `toolkitOptions` are the GUI toolkit's options of
// this process, which the toolkit takes out of the command line before the program
// reads it, so that the copy starts on the same display and platform. The copy is
// marked to start hidden (TakeStartedHidden). It is reaped by sys::IsProcessAlive or
// ReapEndedCopies once it has ended.
bool StartCopyOfSelf(const std::vector<std::string>& toolkitOptions = {});

// True when this process is a copy started by StartCopyOfSelf, whose window stays
// hidden until the program places it. The mark is taken out of the environment, so
// that what this process starts does not inherit it; later calls give false.
bool TakeStartedHidden();

// A copy runs /proc/self/exe, so the kernel names it "exe" (in ps, top and pgrep).
// Gives such a process the name of its program, the last part of `argv0`; any other
// process keeps the name it has.
void NameAfterProgram(const char* argv0);

// Reaps every copy started by StartCopyOfSelf that has ended, so that copies which
// are no longer watched (a member that left, a copy that found no free slot) do not
// stay behind as zombies. Other children of the process are not touched.
void ReapEndedCopies();

}  // namespace vornish::core::proc
