// Process liveness through /proc, and starting a copy of the program with posix_spawn.
#include "sys/Process.h"

#include <limits.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

extern char** environ;

namespace sys {

namespace {

// The copies this process started and has not reaped yet.
std::mutex g_copiesMutex;
std::vector<pid_t> g_copies;

// Set in the environment of a copy: its window stays hidden until it is placed.
constexpr const char* kStartHiddenVariable = "VORNISH_START_HIDDEN";

enum class Liveness { Alive, Ending, Gone, Other };

// What /proc tells of `pid`: running our executable, ending (a zombie, or already past
// the point where its executable is released), gone, or another program.
Liveness Inspect(uint32_t pid) {
    const std::string dir = "/proc/" + std::to_string(pid);
    // The state follows the command name, which may itself hold ") ", so look after the last ')'.
    std::FILE* f = std::fopen((dir + "/stat").c_str(), "re");
    if (!f) return Liveness::Gone;
    char buffer[512] = {};
    const size_t n = std::fread(buffer, 1, sizeof buffer - 1, f);
    std::fclose(f);
    buffer[n] = 0;
    const char* close = std::strrchr(buffer, ')');
    if (!close || close[1] != ' ' || close[2] == 0) return Liveness::Gone;
    if (close[2] == 'Z' || close[2] == 'X') return Liveness::Ending;
    struct stat self {}, other {};
    if (::stat("/proc/self/exe", &self) != 0) return Liveness::Other;
    if (::stat((dir + "/exe").c_str(), &other) != 0) return errno == ENOENT ? Liveness::Ending : Liveness::Other;
    return self.st_dev == other.st_dev && self.st_ino == other.st_ino ? Liveness::Alive : Liveness::Other;
}

}  // namespace

bool IsProcessAlive(uint32_t pid) {
    if (pid == 0 || pid > static_cast<uint32_t>(INT_MAX)) return false;
    const auto p = static_cast<pid_t>(pid);
    int status = 0;
    const pid_t waited = ::waitpid(p, &status, WNOHANG);
    if (waited == p) return false;  // our child, ended: reaped now
    const Liveness state = Inspect(pid);
    // Our own child that is ending is reaped as soon as it has ended (that takes no
    // time), so that it never stays behind as a zombie.
    if (waited == 0 && state == Liveness::Ending) ::waitpid(p, &status, 0);
    return state == Liveness::Alive;
}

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

}  // namespace sys
