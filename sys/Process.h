// Other processes: whether one still runs, and what the process table tells of it.
#pragma once

#include <cstdint>
#include <string>

namespace vornish::core::sys {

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

}  // namespace vornish::core::sys
