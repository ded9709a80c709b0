// Named objects: creation, opening and removal under the namespace's guard.
#include "sys/NamedObject.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "sys/ObjectDirectory.h"
#include "sys/ObjectNames.h"

namespace vornish::core::sys {
namespace {

// Each retry means that another process finished a decision or that something outside
// removed a name meanwhile; the bound only stops a pathological loop.
constexpr int kGuardAttempts = 100000;
constexpr int kOpenAttempts = 64;

int Flock(int fd, int operation) {
    int r;
    do r = ::flock(fd, operation);
    while (r != 0 && errno == EINTR);
    return r;
}

bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Every open of a name in the shared directory, which any user can write to: a planted
// FIFO or device must neither block the open nor become our terminal, and a link is
// never followed. What was opened is fstat-checked by the caller before it is used.
int OpenShared(const std::string& path, int flags, mode_t mode = 0) {
    return OpenObject(path, flags | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, mode);
}

// A fresh descriptor of what `path` names now, when that is still the file `st`
// describes; -1 when the name was removed or names another file.
int ReopenSame(const std::string& path, const struct stat& st) {
    const int fd = OpenShared(path, O_RDONLY);
    if (fd < 0) return -1;
    struct stat now {};
    if (::fstat(fd, &now) != 0 || !SameFile(now, st)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The exclusive flock on the namespace's guard, held for one decision. The holder
// removes the guard when it is done, so nothing stays behind once every process has
// left; a waiter that then gets the lock of the removed file sees that the name no
// longer names it and starts again.
// Whether an object with status `st` is one that objects made with `mode` may be:
// the user's own, or with a group's mode one of the group's that only the group
// can reach.
bool Ours(const struct stat& st, mode_t mode) {
    if (st.st_uid == ::geteuid()) return true;
    return (mode & 070) != 0 && st.st_gid == ::getegid() && (st.st_mode & 007) == 0;
}

class CGuard {
public:
    // The guard of the namespace that the object `objectPath` belongs to.
    CGuard(const std::string& objectPath, CSysError& error)
        : path(GuardPathOf(objectPath)), mode(ObjectMode(objectPath)) {
        for (int attempt = 0; attempt < kGuardAttempts; ++attempt) {
            const int fd = OpenShared(path, O_RDWR | O_CREAT, mode);
            if (fd < 0) {
                error.Set("shm_open of the namespace guard", errno);
                return;
            }
            struct stat st {};
            if (::fstat(fd, &st) != 0) {
                error.Set("fstat of the namespace guard", errno);
                ::close(fd);
                return;
            }
            if (!Ours(st, mode) || !S_ISREG(st.st_mode)) {
                error.Set("the namespace guard belongs to another user or is not a regular file", 0, CSysFault::foreignObject);
                ::close(fd);
                return;
            }
            // A creator's umask must not widen or narrow it (only its owner can change it).
            if ((st.st_mode & 0777) != mode && st.st_uid == ::geteuid()) ::fchmod(fd, mode);
            if (Flock(fd, LOCK_EX) != 0) {
                error.Set("flock of the namespace guard", errno);
                ::close(fd);
                return;
            }
            const int check = ReopenSame(path, st);
            if (check >= 0) {
                ::close(check);
                guard = fd;
                return;
            }
            ::close(fd);
        }
        error.Set("the namespace guard kept changing", EAGAIN);
    }

    ~CGuard() {
        if (guard < 0) return;
        UnlinkObject(path);  // still ours: only a holder removes the guard
        ::close(guard);
    }

    CGuard(const CGuard&) = delete;
    CGuard& operator=(const CGuard&) = delete;

    bool Held() const { return guard >= 0; }

private:
    std::string path;
    mode_t mode;
    int guard = -1;
};

// Under the guard: remove the object `st` unless some process still holds it or it is
// kept (and `evenKept` is not set: the opener that made it gives it up).
void RemoveIfUnused(const std::string& path, const struct stat& st, bool evenKept = false) {
    const int fd = ReopenSame(path, st);
    if (fd < 0) return;
    struct stat now {};
    const bool kept = ::fstat(fd, &now) == 0 && (now.st_mode & S_ISVTX) != 0;
    if ((evenKept || !kept) && ::flock(fd, LOCK_EX | LOCK_NB) == 0) UnlinkObject(path);
    ::close(fd);
}

// The shared-memory objects' directory, where the names of `path` live.
constexpr const char* kShmDirectory = "/dev/shm";

// What stands at `path` when an open of it failed or found something else than a plain
// object of ours, as far as lstat tells.
CSysFault FaultAt(const std::string& path, mode_t mode) {
    struct stat st {};
    if (::lstat((kShmDirectory + path).c_str(), &st) != 0) return CSysFault::none;
    if (S_ISLNK(st.st_mode)) return CSysFault::symbolicLink;
    if (S_ISDIR(st.st_mode)) return CSysFault::directory;
    if (!S_ISREG(st.st_mode)) return CSysFault::specialFile;
    if (!Ours(st, mode)) return CSysFault::otherOwner;
    return CSysFault::none;
}

// An object that exists already is used only when it is a plain file of ours that
// nobody else can read or write.
bool Acceptable(const struct stat& st, mode_t mode, CSysError& error) {
    if (!S_ISREG(st.st_mode)) {
        error.Set(S_ISDIR(st.st_mode) ? "a directory stands at the object's name"
                                      : "a FIFO, device or socket stands at the object's name",
                  0, S_ISDIR(st.st_mode) ? CSysFault::directory : CSysFault::specialFile);
        return false;
    }
    if (!Ours(st, mode)) {
        error.Set((mode & 070) ? "the named object belongs to another group" : "the named object belongs to another user",
                  0, CSysFault::otherOwner);
        return false;
    }
    if ((st.st_mode & 0777 & ~mode) != 0) {
        error.Set("the named object is open to other users", 0, CSysFault::openToOthers);
        return false;
    }
    return true;
}

}  // namespace

bool OpenNamedObject(const std::string& path, uint64_t createSize, const NamedObjectAttach& attach, CHandle& handle,
                     bool& created, CSysError& error, bool openOnly) {
    CNamedObjectRequest request;
    request.createSize = createSize;
    request.openOnly = openOnly;
    CNamedObjectFound found;
    const bool opened = OpenNamedObject(
        path, request,
        [&](int fd, uint64_t size, const CNamedObjectFound& f, CSysError& err) { return attach(fd, size, f.created, err); },
        handle, found, error);
    created = opened && found.created;
    return opened;
}

bool OpenNamedObject(const std::string& path, const CNamedObjectRequest& request, const NamedObjectAttachFound& attach,
                     CHandle& handle, CNamedObjectFound& found, CSysError& error) {
    found = {};
    const bool openOnly = request.openOnly;
    const mode_t mode = ObjectMode(path);
    CGuard guard(path, error);
    if (!guard.Held()) return false;
    if (request.precondition && !request.precondition(error)) return false;
    for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
        CHandle object;
        bool isNew = true;
        object.handle = openOnly ? -1 : OpenShared(path, O_RDWR | O_CREAT | O_EXCL, mode);
        if (openOnly || (!object.IsValid() && errno == EEXIST)) {
            isNew = false;
            object.handle = OpenShared(path, O_RDWR);
            if (!object.IsValid() && errno == ENOENT) {
                if (!openOnly) continue;  // removed from outside meanwhile
                error.Set("the named object does not exist", ENOENT);
                return false;
            }
        }
        if (!object.IsValid()) {
            const int e = errno;
            switch (FaultAt(path, mode)) {
                case CSysFault::symbolicLink: error.Set("a symbolic link stands at the object's name", 0, CSysFault::symbolicLink); break;
                case CSysFault::directory: error.Set("a directory stands at the object's name", 0, CSysFault::directory); break;
                case CSysFault::specialFile:
                    error.Set("a FIFO, device or socket stands at the object's name", 0, CSysFault::specialFile);
                    break;
                case CSysFault::otherOwner:
                    error.Set((mode & 070) ? "the named object belongs to another group" : "the named object belongs to another user",
                              0, CSysFault::otherOwner);
                    break;
                default: error.Set("shm_open of a named object", e);
            }
            return false;
        }
        const int fd = object.handle;
        struct stat st {};
        if (::fstat(fd, &st) != 0) {
            error.Set("fstat of a named object", errno);
            return false;
        }
        const auto giveUp = [&] {
            object.Close();
            RemoveIfUnused(path, st, isNew);
            return false;
        };
        bool unused = isNew;
        bool kept = false;
        if (isNew) {
            kept = request.keep;
            ::fchmod(fd, mode | (kept ? S_ISVTX : 0));  // whatever the umask
        } else {
            if (!Acceptable(st, mode, error)) return false;
            kept = (st.st_mode & S_ISVTX) != 0;
            unused = ::flock(fd, LOCK_EX | LOCK_NB) == 0;  // every process that used it has left
            // A leftover that nobody kept is made again; a kept one is opened as it is.
            isNew = unused && !kept;
            if (isNew && openOnly) {
                error.Set("the named object is a leftover that no process uses", 0, CSysFault::leftover);
                return false;
            }
            if (isNew) {
                kept = request.keep;
                if (::fchmod(fd, mode | (kept ? S_ISVTX : 0)) != 0) kept = (st.st_mode & S_ISVTX) != 0;
            }
        }
        if (isNew && (::ftruncate(fd, 0) != 0 || ::ftruncate(fd, static_cast<off_t>(request.createSize)) != 0)) {
            // tmpfs takes a sparse size beyond its own; a refusal here is its limit on a file.
            error.Set("ftruncate of a named object (more than /dev/shm takes for one file?)", errno);
            return giveUp();
        }
        // Under the guard nobody else holds an exclusive flock, so this never waits; the
        // conversion from exclusive (a leftover) is not atomic, which the guard makes safe.
        if (::flock(fd, LOCK_SH | LOCK_NB) != 0) {
            error.Set("flock of a named object", errno);
            return giveUp();
        }
        const uint64_t size = isNew ? request.createSize : static_cast<uint64_t>(st.st_size);
        found = CNamedObjectFound{isNew, unused, kept};
        if (!attach(fd, size, found, error)) {
            found = {};
            return giveUp();
        }
        handle.Close();
        handle.handle = object.handle;
        object.handle = CHandle::kInvalid;
        return true;
    }
    error.Set("the named object kept vanishing", EAGAIN);
    return false;
}

void CloseNamedObject(const std::string& path, CHandle& handle) {
    if (!handle.IsValid()) return;
    struct stat st {};
    const bool known = ::fstat(handle.handle, &st) == 0;
    CSysError ignored;
    CGuard guard(path, ignored);
    handle.Close();  // drops this process's shared flock
    if (known && guard.Held()) RemoveIfUnused(path, st);
}

bool RemoveNamedObjects(const std::vector<std::string>& paths, CSysError& error) {
    if (paths.empty()) return false;
    CGuard guard(paths.front(), error);
    if (!guard.Held()) return false;
    bool removed = false;
    for (const std::string& path : paths) {
        const mode_t mode = ObjectMode(path);
        const int fd = OpenShared(path, O_RDONLY);
        if (fd < 0) {
            if (errno != ENOENT) {
                const CSysFault fault = FaultAt(path, mode);
                error.Set(fault == CSysFault::none ? "shm_open of a named object to remove" : "the name holds no object of ours", errno, fault);
            }
            continue;
        }
        struct stat st {};
        // Only an object of ours goes; what another user put at the name stays theirs.
        if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && Ours(st, mode) && StillNamed(path, fd)) {
            removed = UnlinkObject(path) == 0 || removed;
        } else {
            error.Set("the name holds no object of ours", 0, FaultAt(path, mode));
        }
        ::close(fd);
    }
    return removed;
}

bool IsKept(int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 && (st.st_mode & S_ISVTX) != 0;
}

bool SetKept(int fd, bool keep) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return false;
    if (((st.st_mode & S_ISVTX) != 0) == keep) return true;
    return ::fchmod(fd, (st.st_mode & 0777) | (keep ? S_ISVTX : 0)) == 0;
}

bool StillNamed(const std::string& path, int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return false;
    const int again = ReopenSame(path, st);
    if (again < 0) return false;
    ::close(again);
    return true;
}

}  // namespace vornish::core::sys
