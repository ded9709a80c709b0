// Process liveness through /proc, the one rule of the group and the inspector.
#include "sys/Process.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace vornish::core::sys {

CStatLine ReadStatLine(const char* path) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {.missing = errno == ENOENT || errno == ESRCH};
    char text[1024];
    const ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (n <= 0) return {};
    text[n] = 0;
    // "pid (comm) state ppid ...": the name may hold spaces and parentheses, so the
    // fields are counted from the last ')'. The user and system times are the 14th and
    // 15th fields, the start time the 22nd.
    const char* p = std::strrchr(text, ')');
    if (!p) return {};
    CStatLine line;
    char* end = nullptr;
    for (int field = 3; field <= 22 && *p; ++field) {
        while (*p == ' ' || *p == ')') ++p;
        if (field == 3) line.state = *p;
        if (field == 14 || field == 15) line.processorTicks += std::strtoull(p, nullptr, 10);
        if (field == 22) line.startTicks = std::strtoull(p, &end, 10);
        while (*p && *p != ' ') ++p;
    }
    return end ? line : CStatLine{};
}

CProcessEntry ReadProcessEntry(uint32_t pid) {
    CProcessEntry entry;
    if (pid == 0 || pid > static_cast<uint32_t>(INT_MAX)) return entry;
    const std::string dir = "/proc/" + std::to_string(pid);
    const CStatLine stat = ReadStatLine((dir + "/stat").c_str());
    if (stat.state == 0) return entry;
    entry.state = CProcessEntry::Ending;
    if (stat.state == 'Z' || stat.state == 'X') return entry;
    struct stat other {};
    if (::stat((dir + "/exe").c_str(), &other) != 0) {
        if (errno != ENOENT) entry.state = CProcessEntry::Running;  // running, but not ours to look into
        return entry;
    }
    entry.state = CProcessEntry::Running;
    struct stat self {};
    entry.sameExecutable = ::stat("/proc/self/exe", &self) == 0 && self.st_dev == other.st_dev && self.st_ino == other.st_ino;
    char path[PATH_MAX] = {};
    const ssize_t length = ::readlink((dir + "/exe").c_str(), path, sizeof path - 1);
    if (length > 0) {
        std::string name(path, static_cast<size_t>(length));
        // A replaced executable reads "path (deleted)"; its name is still the program's.
        constexpr std::string_view kDeleted = " (deleted)";
        if (name.ends_with(kDeleted)) name.resize(name.size() - kDeleted.size());
        entry.executableName = name.substr(name.rfind('/') + 1);
    }
    return entry;
}

bool IsProcessAlive(uint32_t pid) {
    if (pid == 0 || pid > static_cast<uint32_t>(INT_MAX)) return false;
    const auto p = static_cast<pid_t>(pid);
    int status = 0;
    const pid_t waited = ::waitpid(p, &status, WNOHANG);
    if (waited == p) return false;  // our child, ended: reaped now
    const CProcessEntry entry = ReadProcessEntry(pid);
    // Our own child that is ending is reaped as soon as it has ended (that takes no
    // time), so that it never stays behind as a zombie.
    if (waited == 0 && entry.state == CProcessEntry::Ending) ::waitpid(p, &status, 0);
    return entry.state == CProcessEntry::Running && entry.sameExecutable;
}

bool RunsProgram(uint32_t pid, const std::string& fileName) {
    const CProcessEntry entry = ReadProcessEntry(pid);
    return entry.state == CProcessEntry::Running && entry.executableName == fileName;
}

}  // namespace vornish::core::sys
