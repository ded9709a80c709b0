// Test support: gives a chosen process id to the next process this test starts, through
// the kernel's ns_last_pid setting (root only; header-only).
//
//   if (!NextProcessIdSettable()) GTEST_SKIP() << ...;
//   const pid_t id = EndedChildId([&] { ... });  // a child that did something and ended
//   SetNextProcessId(id);     // the next fork or spawn of the machine gets id, if free
//   ForkedChild child = ForkAs(id, [&] { ...; return 0; });
//
// Another process of the machine may take the id first: callers check the id they got.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstdio>

#include "tests/support/ForkedChild.h"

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

// The id of a child that ran `body` and ended, reaped at once so that the id is free to
// be given again; -1 if the child could not be made or did not end well.
template <class Body>
pid_t EndedChildId(Body&& body) {
    ForkedChild child([&] {
        body();
        return 0;
    });
    const pid_t id = child.pid;
    return id > 0 && child.Wait() == 0 ? id : -1;
}

// The exit code of a child of ForkAs that did not get the id it was forked for.
inline constexpr int kGotAnotherId = 12;

// A child forked right after SetNextProcessId(id): it runs `body` (which returns its exit
// code) if it got that id, else it exits with kGotAnotherId at once.
template <class Body>
ForkedChild ForkAs(pid_t id, Body&& body) {
    return ForkedChild([&] { return ::getpid() == id ? body() : kGotAnotherId; });
}
