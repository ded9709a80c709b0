// CFileMemory: a heap region that lives in a file of the user's, shared by every process
// that opens the path, kept across restarts and reboots.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "sys/Memory.h"

namespace vornish::core {

// The file's layout. Its first kFileRegionOffset bytes are the file's own: the header
// below, then nothing; the heap region follows, in whatever format the heap keeps.
// Invariants: `ready` is 1 only once the region holds a formatted heap (a file whose
// creator died before that has 0 and is made again by the next first user); `lock` is
// the heap's process lock record (see CProcessLock), with the heap's journal beside
// its lock word, so that whatever recovery needs lives in the file with the heap.
struct CFileHeader {
    static constexpr uint64_t kMagic = 0x5041454853524F56;  // "VORSHEAP"
    static constexpr uint32_t kVersion = 1;
    uint64_t magic;
    uint32_t version;
    uint32_t ready;
    uint64_t regionOffset;  // kFileRegionOffset
    uint64_t regionSize;    // a whole number of pages
    alignas(8) unsigned char lock[64];
};
static_assert(sizeof(CFileHeader) == 96);
// A multiple of every page size that Linux uses for mappings (4 to 64 KiB).
inline constexpr uint64_t kFileRegionOffset = 64 * 1024;

// Who uses the file is told by open-file-description locks (F_OFD_SETLK) on two bytes
// of it: every user holds a read lock on kUsersByte for as long as it has the file
// open, and every decision (make or open, "am I the first?") is taken under a write
// lock on kGuardByte. The kernel drops both when a process ends, and they work on any
// filesystem with POSIX locks, NFS included (where flock is such a lock, so the two
// kinds are not mixed). A first user (no other holds kUsersByte) knows that every
// earlier user has ended, whatever their ids said before a reboot.
class CFileMemory : public CMemory {
public:
    static constexpr off_t kGuardByte = 0;
    static constexpr off_t kUsersByte = 1;

    CFileMemory();
    ~CFileMemory() override;

    // Opens the heap file `path`, or makes it with `bytes` of region (rounded up to
    // whole pages) when it does not exist, is empty or holds a heap that its maker did
    // not finish. With openOnly nothing is made. The file is the caller's: a symbolic
    // link at the path, another user's file, a file that others may read or write, a
    // FIFO or a directory, and a file of other data are refused, with the cause in
    // Error(). On success the decision is still held (see EndSetUp).
    // Another opener's decision is waited for at most `wait` (max: no limit); after that
    // Create fails with ETIMEDOUT.
    bool Create(const std::string& path, uint64_t bytes, bool openOnly, bool group = false,
                std::chrono::milliseconds wait = std::chrono::milliseconds::max());
    // Publishes a heap that this object made (ready = 1) and lets other openers in.
    void EndSetUp();
    // Writes the file's changed pages to storage (msync); false with the cause in Error().
    bool Flush();

    bool Commit(unsigned char*, uint32_t) override { return true; }  // a file view is all there
    void Free() override;
    // Punches the pages out of the file (a sparse heap's only: see reserveStorage).
    bool Discard(unsigned char* address, uint64_t length) override;

    CFileHeader* Header() const { return header; }
    void* LockRecord() const { return header ? header->lock : nullptr; }
    const std::string& Path() const { return path; }

    // Set before Create: a file that this call makes is reserved on storage in full
    // (fallocate). A heap whose region is sparse by design (only the pages in use are
    // ever written) clears it, so that a 64 GiB heap takes the disk it uses; a write
    // into a full filesystem then ends the process (see sys/RegionFault.h).
    bool reserveStorage = true;
    bool created = false;      // this call made (or made again) the heap
    bool foundUnused = false;  // no other process had the file open

private:
    bool Refuse(const char* what, int code, CSysFault fault = CSysFault::system);

    std::string path;
    CHandle file;
    unsigned char* view = nullptr;  // the whole file's mapping
    uint64_t viewBytes = 0;
    CFileHeader* header = nullptr;
    bool guardHeld = false;
};

}  // namespace vornish::core
