// Other processes of the program: whether one still runs, and starting a copy of this one.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sys {

// What the process table tells of one process. The copies are started through
// /proc/self/exe, so their command name is "exe": the executable is what tells which
// program a process runs.
// The fields of a /proc stat file (of a process or of one of its threads) that liveness
// checks and the lock's tests need. state 0: not read; missing: not read because no
// such process or thread.
struct CStatLine {
    char state = 0;               // R, S, D, T, Z, X ...
    bool missing = false;
    uint64_t startTicks = 0;      // start time in clock ticks after boot
    uint64_t processorTicks = 0;  // processor time used in user and system mode, in clock ticks
};
CStatLine ReadStatLine(const char* path);

struct CProcessEntry {
    enum State { Gone, Ending, Running };
    State state = Gone;           // Ending: a zombie, or past releasing its executable
    bool sameExecutable = false;  // Running, and its executable is this process's file (device and inode)
    std::string executableName;   // Running: the file name of its executable ("" when unreadable)
};
CProcessEntry ReadProcessEntry(uint32_t pid);

// True when process `pid` exists, is not a zombie and runs the same executable as this
// process (same device and inode). A child of this process that has ended is reaped
// here and reported false; a pid that was reused by another program is false.
bool IsProcessAlive(uint32_t pid);

// True when process `pid` exists, is not a zombie and runs an executable of that file
// name: how another program (the inspector) tells whether a member still runs.
bool RunsProgram(uint32_t pid, const std::string& fileName);

// Starts a copy of this program's executable (argv[0] is the program's path), the same
// environment and the same working directory; true when it was started. The copy has
// no argument of the program's own: `toolkitOptions` are the GUI toolkit's options of
// this process, which the toolkit takes out of the command line before the program
// reads it, so that the copy starts on the same display and platform. The copy is
// marked to start hidden (TakeStartedHidden). It is reaped by IsProcessAlive or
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

}  // namespace sys
