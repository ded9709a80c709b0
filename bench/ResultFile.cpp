// Opening the result file early and writing it completely, every error reported.
#include "bench/ResultFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vornish::core::bench {

namespace {

std::string Fault(const std::string& what, const std::string& path) {
    return "cannot " + what + " " + path + ": " + std::strerror(errno);
}

}  // namespace

CResultFile::~CResultFile() {
    if (fd > 1) ::close(fd);
}

std::string CResultFile::Open(const std::string& p) {
    path = p;
    if (path == "-") {
        fd = 1;
        return {};
    }
    // No O_TRUNC: a run that never gets to its results leaves an older file as it was.
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return Fault("open", path);
    return {};
}

std::string CResultFile::Write(const std::string& text) {
    if (fd < 0) return "cannot write " + path + ": not open";
    struct stat st{};
    if (fd > 1 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::ftruncate(fd, 0) != 0) return Fault("empty", path);
    for (size_t done = 0; done < text.size();) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) errno = EIO;
        if (n <= 0) return Fault("write", path);
        done += static_cast<size_t>(n);
    }
    if (fd > 1) {
        const int closed = ::close(fd);
        fd = -1;
        if (closed != 0) return Fault("write", path);  // a file system that reports errors only on close
    }
    return {};
}

}  // namespace vornish::core::bench
