// Namespaces per test and runs of vornish-bench for the tool's tests.
#include "BenchToolTestSupport.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

// Runs the bench program as a child process with standard output and error sent to files in a
// fresh temporary directory, then returns its exit status and both texts. Because the output goes
// to files, the child cannot block on a full pipe while the parent only polls for its end. The
// other helpers supply small, seeded options and cut text into lines.
extern char** environ;

namespace vornish::core {

namespace benchtest {

namespace {

// A file that cannot be opened gives an empty string.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace

bench::CBenchOptions TinyOptions() {
    bench::CBenchOptions o;
    o.rounds = 2;
    o.steps = 1000;
    o.seed = 12345;
    o.quiet = true;
    o.program = VORNISH_BENCH_PATH;
    return o;
}

ProgramRun RunProgram(const std::vector<std::string>& args) {
    char dir[] = "/tmp/vornish-bench-test-XXXXXX";
    ProgramRun run;
    if (!::mkdtemp(dir)) return run;
    const std::string outPath = std::string(dir) + "/out", errPath = std::string(dir) + "/err";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // The pointers borrow from `args`, which outlives the spawn call.
    std::vector<char*> argv{const_cast<char*>(VORNISH_BENCH_PATH)};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int spawned = ::posix_spawn(&pid, VORNISH_BENCH_PATH, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned == 0) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(4);
        int status = 0;
        // With WNOHANG, 0 means the child is still running.
        while (::waitpid(pid, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, &status, 0);
                // Overwrites the status of the killed child, so that a timeout is not decoded
                // below.
                status = -1;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // After a timeout or a death by signal, exitStatus keeps its initial value.
        if (status != -1 && WIFEXITED(status)) run.exitStatus = WEXITSTATUS(status);
    }
    run.out = ReadFile(outPath);
    run.err = ReadFile(errPath);
    std::remove(outPath.c_str());
    std::remove(errPath.c_str());
    ::rmdir(dir);
    return run;
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::stringstream s(text);
    // "a\n\nb\n" gives "a", "", "b": the final newline adds no empty line.
    for (std::string line; std::getline(s, line);) lines.push_back(line);
    return lines;
}

}  // namespace benchtest

}  // namespace vornish::core
