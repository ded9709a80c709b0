// CFileMemory: a heap file opened or made under its guard byte, mapped whole.
#include "sys/FileMemory.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "sys/Platform.h"
#include "sys/RegionFault.h"

namespace vornish::core {
namespace {

// An OFD lock on one byte: `type` F_RDLCK, F_WRLCK or F_UNLCK; waits when `wait`.
int LockByte(int fd, off_t byte, short type, bool wait) {
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = byte;
    lock.l_len = 1;
    int r;
    do r = ::fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &lock);
    while (r != 0 && errno == EINTR);
    return r;
}

// The guard byte's write lock, waited for at most `wait`: naps doubling from 0.1 ms to
// 8 ms between tries, as a lock's waiter naps (no limit: the kernel's own wait).
int LockGuardWithin(int fd, std::chrono::milliseconds wait) {
    if (wait == std::chrono::milliseconds::max()) return LockByte(fd, CFileMemory::kGuardByte, F_WRLCK, true);
    const auto giveUpAt = std::chrono::steady_clock::now() + wait;
    for (long nap = 100'000;; nap = std::min(2 * nap, 8'000'000L)) {
        if (LockByte(fd, CFileMemory::kGuardByte, F_WRLCK, false) == 0) return 0;
        if (errno != EAGAIN && errno != EACCES) return -1;
        if (std::chrono::steady_clock::now() >= giveUpAt) {
            errno = ETIMEDOUT;
            return -1;
        }
        const timespec pause{0, nap};
        ::nanosleep(&pause, nullptr);
    }
}

bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

constexpr int kOpenAttempts = 64;

}  // namespace

CFileMemory::CFileMemory() {
    if (pageSize == 0) pageSize = sys::PageSize();
    ownsMemory = false;
}

CFileMemory::~CFileMemory() { CFileMemory::Free(); }

bool CFileMemory::Refuse(const char* what, int code, CSysFault fault) {
    error.Set(what, code, fault);
    Free();
    return false;
}

bool CFileMemory::Create(const std::string& filePath, uint64_t bytes, bool openOnly, bool group,
                         std::chrono::milliseconds wait) {
    Free();
    created = false;
    foundUnused = false;
    path = filePath;
    const mode_t mode = group ? 0660 : 0600;
    const uint64_t asked = (std::max<uint64_t>(bytes, 1) + pageSize - 1) / pageSize * pageSize;
    if (!openOnly && asked > kLargestRegion) return Refuse("a heap file of that size", EOVERFLOW);
    for (int attempt = 0;; ++attempt) {
        if (attempt == kOpenAttempts) return Refuse("the heap file kept being replaced", EAGAIN);
        // Never follows a link at the path, and a FIFO there can neither block the open
        // nor become a terminal; what was opened is checked before anything is read.
        const int flags = O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | (openOnly ? 0 : O_CREAT);
        file.handle = ::open(path.c_str(), flags, mode);
        if (!file.IsValid()) {
            const int e = errno;
            struct stat at {};
            const bool seen = ::lstat(path.c_str(), &at) == 0;
            if (e == ENOENT) return Refuse("the heap file does not exist", ENOENT);
            if (seen && S_ISLNK(at.st_mode)) return Refuse("a symbolic link stands at the heap file's path", 0, CSysFault::symbolicLink);
            if (seen && S_ISDIR(at.st_mode)) return Refuse("a directory stands at the heap file's path", 0, CSysFault::directory);
            if (seen && at.st_uid != ::geteuid()) return Refuse("the heap file belongs to another user", 0, CSysFault::otherOwner);
            return Refuse("open of the heap file", e);
        }
        struct stat st {};
        if (::fstat(file.handle, &st) != 0) return Refuse("fstat of the heap file", errno);
        if (S_ISDIR(st.st_mode)) return Refuse("a directory stands at the heap file's path", 0, CSysFault::directory);
        if (!S_ISREG(st.st_mode)) return Refuse("a FIFO, device or socket stands at the heap file's path", 0, CSysFault::specialFile);
        const bool ours = st.st_uid == ::geteuid() || (group && st.st_gid == ::getegid());
        if (!ours) return Refuse("the heap file belongs to another user", 0, CSysFault::otherOwner);
        if ((st.st_mode & 0777 & ~mode) != 0 && !(st.st_size == 0 && st.st_uid == ::geteuid()))
            return Refuse("the heap file is open to other users (chmod go-rwx, or o-rwx for a group's)", 0,
                          CSysFault::openToOthers);
        if (LockGuardWithin(file.handle, wait) != 0)
            return Refuse(errno == ETIMEDOUT ? "another process kept opening the heap file past the wait limit"
                                             : "lock of the heap file's guard byte",
                          errno);
        guardHeld = true;
        // The path must still name the file that was locked: another process may have
        // replaced it meanwhile (a remove and a new make), and then it starts again.
        struct stat now {};
        if (::lstat(path.c_str(), &now) == 0 && SameFile(now, st)) break;
        Free();
    }
    struct stat st {};
    if (::fstat(file.handle, &st) != 0) return Refuse("fstat of the heap file", errno);
    foundUnused = LockByte(file.handle, kUsersByte, F_WRLCK, false) == 0;
    CFileHeader found {};
    const auto length = static_cast<uint64_t>(st.st_size);
    const bool whole = length >= sizeof found && ::pread(file.handle, &found, sizeof found, 0) == sizeof found;
    const bool ourMagic = whole && found.magic == CFileHeader::kMagic;
    // Made anew: an empty file, or a heap file whose maker died before it was ready.
    const bool makeAnew = foundUnused && (length == 0 || (ourMagic && found.ready == 0));
    uint64_t regionBytes = 0;
    if (makeAnew) {
        if (openOnly) return Refuse("the heap file holds no heap yet", ENOENT);
        const uint64_t total = kFileRegionOffset + asked;
        if (::ftruncate(file.handle, 0) != 0 || ::ftruncate(file.handle, static_cast<off_t>(total)) != 0)
            return Refuse("ftruncate of the heap file", errno);
        // Reserved on storage now where the filesystem can, so that a full disk fails
        // here and not as a fault on some later write into the view; not in memory
        // (tmpfs), where a reservation is the memory itself and the file stays sparse
        // as a shared-memory heap does, and not for a sparse heap (see reserveStorage).
        struct statfs where {};
        const bool inMemory = ::fstatfs(file.handle, &where) == 0 && (where.f_type == TMPFS_MAGIC || where.f_type == RAMFS_MAGIC);
        if (reserveStorage && !inMemory && ::fallocate(file.handle, 0, 0, static_cast<off_t>(total)) != 0 && errno != EOPNOTSUPP &&
            errno != ENOSYS)
            return Refuse("fallocate of the heap file", errno);
        if (st.st_uid == ::geteuid()) ::fchmod(file.handle, mode);  // whatever the umask
        regionBytes = asked;
        created = true;
    } else {
        if (length == 0) return Refuse("the heap file is being made by a process that stopped", EAGAIN);
        if (!ourMagic)
            return Refuse("the file holds other data, no heap of this library; choose another path or remove it", 0,
                          CSysFault::notAHeapFile);
        if (found.version != CFileHeader::kVersion || found.regionOffset != kFileRegionOffset || found.ready != 1 ||
            found.regionSize == 0 || found.regionSize % pageSize != 0 || found.regionSize > kLargestRegion ||
            kFileRegionOffset + found.regionSize > length)
            return Refuse("the heap file's header does not describe a heap of this version", 0, CSysFault::notAHeapFile);
        regionBytes = found.regionSize;
    }
    // This user's read lock (an atomic change from the write lock of a first user).
    if (LockByte(file.handle, kUsersByte, F_RDLCK, false) != 0) return Refuse("lock of the heap file's users byte", errno);
    viewBytes = kFileRegionOffset + regionBytes;
    void* p = ::mmap(nullptr, viewBytes, PROT_READ | PROT_WRITE, MAP_SHARED, file.handle, 0);
    if (p == MAP_FAILED) {
        viewBytes = 0;
        return Refuse("mmap of the heap file", errno);
    }
    view = static_cast<unsigned char*>(p);
    header = reinterpret_cast<CFileHeader*>(view);
    if (created) {
        std::memset(view, 0, sizeof(CFileHeader));
        header->magic = CFileHeader::kMagic;
        header->version = CFileHeader::kVersion;
        header->regionOffset = kFileRegionOffset;
        header->regionSize = regionBytes;
    }
    base = view + kFileRegionOffset;
    SetRegionSize(regionBytes);
    committedEnd = base + bytes;
    sys::WatchRegion(view, viewBytes, path.c_str());
    return true;
}

void CFileMemory::EndSetUp() {
    if (!guardHeld) return;
    if (created && header) {
        // The heap is whole on storage before the file says so.
        ::msync(view, viewBytes, MS_SYNC);
        __atomic_store_n(&header->ready, 1u, __ATOMIC_RELEASE);
        ::msync(view, sizeof(CFileHeader), MS_SYNC);
    }
    LockByte(file.handle, kGuardByte, F_UNLCK, false);
    guardHeld = false;
}

bool CFileMemory::Flush() {
    if (!view) return true;
    if (::msync(view, viewBytes, MS_SYNC) != 0) {
        error.Set("msync of the heap file", errno);
        return false;
    }
    return true;
}

bool CFileMemory::Discard(unsigned char* address, uint64_t length) {
    return !reserveStorage && ::madvise(address, length, MADV_REMOVE) == 0;
}

void CFileMemory::Free() {
    if (view) {
        sys::UnwatchRegion(view);
        ::munmap(view, viewBytes);
    }
    view = nullptr;
    viewBytes = 0;
    header = nullptr;
    file.Close();  // drops the guard and users locks with the last descriptor of the file
    guardHeld = false;
    base = nullptr;
    SetRegionSize(0);
    committedEnd = nullptr;
}

}  // namespace vornish::core
