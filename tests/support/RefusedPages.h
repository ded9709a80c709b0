// Test support: pages of a reserve-only region that the system refuses to commit
// (header-only).
//
//   CRefusedPages refused(region.committedEnd, region.base + region.size);
//   region.Commit(...);   // mprotect to read-write fails there with EACCES
//
// The range, which must lie inside a region the test owns, is covered by a shared
// view of a file opened read-only, so a commit's mprotect fails as a refusal of the
// system does, and a write there faults. The destructor puts the reserved,
// inaccessible pages back, so the region can commit them afterwards.
#pragma once

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>

class CRefusedPages {
public:
    CRefusedPages(unsigned char* from, unsigned char* to) : start(from), length(static_cast<size_t>(to - from)) {
        const int file = ::memfd_create("refused-pages", MFD_CLOEXEC);
        if (file < 0 || ::ftruncate(file, static_cast<off_t>(length)) != 0) {
            if (file >= 0) ::close(file);
            return;
        }
        const int readOnly = ::open(("/proc/self/fd/" + std::to_string(file)).c_str(), O_RDONLY | O_CLOEXEC);
        ::close(file);
        if (readOnly < 0) return;
        ok = ::mmap(start, length, PROT_NONE, MAP_SHARED | MAP_FIXED, readOnly, 0) != MAP_FAILED;
        ::close(readOnly);
    }
    ~CRefusedPages() {
        if (ok) ::mmap(start, length, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED, -1, 0);
    }
    CRefusedPages(const CRefusedPages&) = delete;
    CRefusedPages& operator=(const CRefusedPages&) = delete;

    bool ok = false;  // the pages are refused

private:
    unsigned char* start;
    size_t length;
};
