// Test support: this process's resident bytes, its shared-memory pages included, from
// /proc/self/statm (header-only); 0 when it cannot be read.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>

inline uint64_t ProcessResidentBytes() {
    unsigned long total = 0, resident = 0;
    FILE* f = std::fopen("/proc/self/statm", "r");
    if (!f) return 0;
    const int got = std::fscanf(f, "%lu %lu", &total, &resident);
    std::fclose(f);
    return got == 2 ? resident * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE)) : 0;
}
