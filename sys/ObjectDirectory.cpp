// The directories of named objects: /dev/shm, and a group's own directory within it.
#include "sys/ObjectDirectory.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "sys/ObjectNames.h"

namespace vornish::core {
namespace {

constexpr const char* kShmDirectory = "/dev/shm";
constexpr mode_t kGroupDirectoryMode = 02770;

// A descriptor of the group's directory `directory`, checked; made first with `create`.
int OpenGroupDirectory(const std::string& directory, bool create) {
    const std::string path = kShmDirectory + directory;
    if (create && ::mkdir(path.c_str(), kGroupDirectoryMode) == 0) {
        // Whatever the umask, and the group's even where /dev/shm would give another.
        ::chown(path.c_str(), static_cast<uid_t>(-1), ::getegid());
        ::chmod(path.c_str(), kGroupDirectoryMode);
    }
    const int dir = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir < 0) return -1;
    struct stat st {};
    const bool usable = ::fstat(dir, &st) == 0 && S_ISDIR(st.st_mode) && st.st_gid == ::getegid() &&
                        (st.st_mode & 007) == 0 && (st.st_mode & 070) == 070 && (st.st_mode & S_ISVTX) == 0;
    if (!usable) {
        ::close(dir);
        errno = EACCES;
        return -1;
    }
    return dir;
}

// The object's name within its group's directory.
std::string LeafOf(const std::string& objectPath, const std::string& directory) {
    return objectPath.substr(directory.size() + 1);
}

}  // namespace

std::string GroupDirectoryOf(const std::string& objectPath) {
    if (!sys::IsGroupPath(objectPath)) return {};
    const auto slash = objectPath.find('/', 1);
    return slash == std::string::npos ? std::string{} : objectPath.substr(0, slash);
}

int OpenObject(const std::string& objectPath, int flags, mode_t mode) {
    flags |= O_NOFOLLOW | O_CLOEXEC;
    const std::string directory = GroupDirectoryOf(objectPath);
    if (directory.empty()) return ::shm_open(objectPath.c_str(), flags, mode);
    // A directory removed between its open and the object's (by its maker or root,
    // once it was empty) refuses new entries: it is made again, once.
    for (int attempt = 0;; ++attempt) {
        const int dir = OpenGroupDirectory(directory, (flags & O_CREAT) != 0);
        if (dir < 0) return -1;
        const int fd = ::openat(dir, LeafOf(objectPath, directory).c_str(), flags, mode);
        const int e = errno;
        ::close(dir);
        errno = e;
        if (fd >= 0 || e != ENOENT || (flags & O_CREAT) == 0 || attempt == 1) return fd;
    }
}

int UnlinkObject(const std::string& objectPath) {
    const std::string directory = GroupDirectoryOf(objectPath);
    if (directory.empty()) return ::shm_unlink(objectPath.c_str());
    const int dir = OpenGroupDirectory(directory, false);
    if (dir < 0) return -1;
    const int r = ::unlinkat(dir, LeafOf(objectPath, directory).c_str(), 0);
    const int e = errno;
    ::close(dir);
    errno = e;
    return r;
}

}  // namespace vornish::core
