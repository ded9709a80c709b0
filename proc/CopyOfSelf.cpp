// Starting a copy of the program with posix_spawn, and reaping the copies that ended.
#include "proc/CopyOfSelf.h"

#include <limits.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

extern char** environ;

namespace vornish::core::proc {

namespace {

// The copies this process started and has not reaped yet.
std::mutex g_copiesMutex;
std::vector<pid_t> g_copies;

// Set in the environment of a copy: its window stays hidden until it is placed.
constexpr const char* kStartHiddenVariable = "VORNISH_START_HIDDEN";

}  // namespace

bool StartCopyOfSelf(const std::vector<std::string>& toolkitOptions) {
    char path[PATH_MAX] = {};
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return false;
    path[n] = 0;
    std::vector<std::string> words{path};
    words.insert(words.end(), toolkitOptions.begin(), toolkitOptions.end());
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    // The parent's environment with the mark of a hidden start, the one difference.
    std::string mark = std::string(kStartHiddenVariable) + "=1";
    std::vector<char*> envp;
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, mark.c_str(), std::strlen(kStartHiddenVariable) + 1) != 0) envp.push_back(*e);
    envp.push_back(mark.data());
    envp.push_back(nullptr);
    pid_t pid = 0;
    // /proc/self/exe names this very executable in the child too, even if the file
    // was replaced on disk since the program started.
    if (::posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv.data(), envp.data()) != 0) return false;
    std::lock_guard<std::mutex> guard(g_copiesMutex);
    g_copies.push_back(pid);
    return true;
}

bool TakeStartedHidden() {
    const char* mark = std::getenv(kStartHiddenVariable);
    const bool hidden = mark && std::strcmp(mark, "1") == 0;
    ::unsetenv(kStartHiddenVariable);
    return hidden;
}

void NameAfterProgram(const char* argv0) {
    char name[16] = {};  // the kernel keeps 15 characters and the terminator
    if (!argv0 || ::prctl(PR_GET_NAME, name) != 0 || std::strcmp(name, "exe") != 0) return;
    const char* slash = std::strrchr(argv0, '/');
    const char* program = slash ? slash + 1 : argv0;
    if (*program) ::prctl(PR_SET_NAME, program);
}

void ReapEndedCopies() {
    std::lock_guard<std::mutex> guard(g_copiesMutex);
    std::erase_if(g_copies, [](pid_t pid) {
        int status = 0;
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        return r == pid || (r < 0 && errno == ECHILD);  // ended and reaped now, or reaped elsewhere
    });
}

}  // namespace vornish::core::proc
