// Test support: gives a chosen process id to the next process this test starts, through
// the kernel's ns_last_pid setting (root only; header-only).
//
//   if (!NextProcessIdSettable()) GTEST_SKIP() << ...;
//   SetNextProcessId(pid);   // the next fork or spawn of the machine gets pid, if free
//
// Another process of the machine may take the id first: callers check the id they got.
#pragma once

#include <sys/types.h>

#include <cstdio>

inline constexpr const char* kLastProcessIdFile = "/proc/sys/kernel/ns_last_pid";

inline bool WriteLastProcessId(long last) {
    FILE* f = std::fopen(kLastProcessIdFile, "w");
    if (!f) return false;
    const bool written = std::fprintf(f, "%ld", last) > 0;
    return std::fclose(f) == 0 && written;
}

inline bool SetNextProcessId(pid_t next) { return WriteLastProcessId(static_cast<long>(next) - 1); }

// Whether this process may write the setting: writes back the value it has.
inline bool NextProcessIdSettable() {
    long last = -1;
    if (FILE* f = std::fopen(kLastProcessIdFile, "r")) {
        if (std::fscanf(f, "%ld", &last) != 1) last = -1;
        std::fclose(f);
    }
    return last >= 0 && WriteLastProcessId(last);
}
