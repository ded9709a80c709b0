// Test support for runs of the real program: its processes in a namespace, commands,
// and a private X server (header-only).
//
//   ProgramMembers(kProgram, ns)           // pids of the program's live processes in ns
//   CGroupGuard guard(kProgram, ns);       // SIGKILLs whatever of them is left, at scope end
//   CPrivateDisplay display;               // Xvfb on a free display; DISPLAY set while it lives
//   display.StartWindowManager(rcFile);    // openbox with that configuration, once it runs (or why not)
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "sys/Process.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/RunCommand.h"
#include "tests/support/TestNamespace.h"

namespace vornish::core {

// The exit status of a shell command and its standard output and error together.
inline std::pair<int, std::string> RunCommandMerged(const std::string& command) { return RunCommand(command + " 2>&1"); }

inline std::string ReadProcFile(pid_t pid, const char* file) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/" + file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Whether `signal` is in the mask `field` ("SigCgt:", "SigIgn:") of /proc/pid/status.
inline bool InSignalMask(pid_t pid, const std::string& field, int signal) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind(field, 0) == 0) return (std::stoull(line.substr(field.size()), nullptr, 16) >> (signal - 1)) & 1;
    }
    return false;
}

// Whether `pid` has its own handler for `signal`.
inline bool Catches(pid_t pid, int signal) { return InSignalMask(pid, "SigCgt:", signal); }
// Whether `pid` ignores `signal`.
inline bool Ignores(pid_t pid, int signal) { return InSignalMask(pid, "SigIgn:", signal); }

// The words of a process's command line.
inline std::vector<std::string> CommandLineOf(pid_t pid) {
    std::vector<std::string> words;
    const std::string all = ReadProcFile(pid, "cmdline");
    for (size_t at = 0; at < all.size();) {
        const size_t end = all.find('\0', at);
        words.push_back(all.substr(at, end - at));
        at = end == std::string::npos ? all.size() : end + 1;
    }
    return words;
}

// The live (not zombie) processes that run `program` with the namespace of `ns`.
inline std::vector<pid_t> ProgramMembers(const std::string& program, const TestNamespace& ns) {
    std::vector<pid_t> found;
    const std::string fileName = program.substr(program.rfind('/') + 1);
    const std::string entry = std::string(sys::kNamespaceVariable) + "=" + ns.Name();
    const auto closeDir = [](DIR* d) { ::closedir(d); };
    std::unique_ptr<DIR, decltype(closeDir)> proc(::opendir("/proc"), closeDir);
    while (dirent* d = proc ? ::readdir(proc.get()) : nullptr) {
        char* end = nullptr;
        const long pid = std::strtol(d->d_name, &end, 10);
        if (pid <= 0 || *end || !sys::RunsProgram(static_cast<uint32_t>(pid), fileName)) continue;
        const std::string environment = ReadProcFile(static_cast<pid_t>(pid), "environ");
        for (size_t at = 0; at < environment.size();) {
            const size_t stop = environment.find('\0', at);
            if (environment.compare(at, stop - at, entry) == 0) {
                found.push_back(static_cast<pid_t>(pid));
                break;
            }
            at = stop == std::string::npos ? environment.size() : stop + 1;
        }
    }
    return found;
}

// Kills what is left of the program's processes in a namespace when the test ends,
// also when it failed.
class CGroupGuard {
public:
    CGroupGuard(std::string program, const TestNamespace& ns) : program(std::move(program)), ns(ns) {}
    ~CGroupGuard() {
        for (pid_t p : ProgramMembers(program, ns)) ::kill(p, SIGKILL);
        WaitUntil([&] { return ProgramMembers(program, ns).empty(); });
    }
    CGroupGuard(const CGroupGuard&) = delete;
    CGroupGuard& operator=(const CGroupGuard&) = delete;

private:
    std::string program;
    const TestNamespace& ns;
};

// The full path of a program found on PATH, or the name itself.
inline std::string FindOnPath(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    for (size_t at = 0; at <= dirs.size();) {
        const size_t end = std::min(dirs.find(':', at), dirs.size());
        const std::string candidate = dirs.substr(at, end - at) + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        at = end + 1;
    }
    return name;
}

// An Xvfb of the test's own on a free display number of its choice; DISPLAY names
// it (and QT_QPA_PLATFORM is xcb) while the object lives.
class CPrivateDisplay {
public:
    CPrivateDisplay() {
        for (const char* v : {"DISPLAY", "QT_QPA_PLATFORM", "WAYLAND_DISPLAY"})
            if (const char* old = std::getenv(v)) saved.emplace_back(v, old);
        // A display number of our choice: a server that searches for a free one itself
        // can, when several start at once, remove the socket of another that won. One
        // that finds the number taken (with -displayfd it makes no lock file, but its
        // abstract socket is in use) ends at once, and the next number is tried.
        // -displayfd 1: the server writes the number once it is ready. -noreset: the
        // server's default reset when its last client leaves drops a client that is
        // connecting at that moment (openbox, as an xprop poll ends).
        const int base = 100 + static_cast<int>(::getpid() % 800);
        for (int attempt = 0; attempt < 64 && name.empty(); ++attempt) {
            const std::string number = std::to_string(base + attempt);
            server = std::make_unique<ChildProcess>(FindOnPath("Xvfb"),
                                                    std::vector<std::string>{":" + number, "-displayfd", "1", "-noreset",
                                                                             "-nolisten", "tcp", "-screen", "0", "1024x768x24"});
            if (server->ReadLine() == number) name = ":" + number;
        }
        ::setenv("DISPLAY", name.c_str(), 1);
        ::setenv("QT_QPA_PLATFORM", "xcb", 1);
        ::unsetenv("WAYLAND_DISPLAY");
    }
    ~CPrivateDisplay() {
        windowManager.reset();
        Stop();
        for (const char* v : {"DISPLAY", "QT_QPA_PLATFORM", "WAYLAND_DISPLAY"}) ::unsetenv(v);
        for (const auto& [v, value] : saved) ::setenv(v.c_str(), value.c_str(), 1);
    }
    CPrivateDisplay(const CPrivateDisplay&) = delete;
    CPrivateDisplay& operator=(const CPrivateDisplay&) = delete;

    bool Running() const { return !name.empty(); }
    bool WindowManagerRunning() const { return windowManager && windowManager->Running(); }
    const std::string& Name() const { return name; }

    // Ends the server as its own shutdown does: every client loses its connection.
    std::optional<int> Stop() { return server->Kill(SIGTERM); }

    // Starts openbox with `configuration` and waits until it manages the screen. A
    // failure says why: how openbox ended or where it waits, its output (openbox
    // writes its messages to standard output), what xprop sees, and whether the server
    // still runs.
    testing::AssertionResult StartWindowManager(const std::string& configuration) {
        windowManager = std::make_unique<ChildProcess>(FindOnPath("openbox"),
                                                       std::vector<std::string>{"--config-file", configuration},
                                                       std::nullopt, ChildProcess::ErrorStream::WithOutput);
        if (!windowManager->Started()) return testing::AssertionFailure() << "openbox did not start: " << windowManager->Failure();
        const auto managed = [] { return RunCommand("xprop -root _NET_SUPPORTING_WM_CHECK").second.find("window id") != std::string::npos; };
        // An openbox that ended never manages the screen: no use waiting for it.
        if (WaitUntil([&] { return managed() || !windowManager->Running(); }) && managed()) return testing::AssertionSuccess();
        return testing::AssertionFailure() << WindowManagerFailure();
    }

private:
    std::string WindowManagerFailure() {
        std::ostringstream why;
        why << "openbox did not manage display " << name << "; openbox ";
        if (windowManager->Running()) {
            why << "still runs (waiting in " << ReadProcFile(windowManager->Pid(), "wchan") << ")";
        } else {
            why << "ended with status " << windowManager->Wait().value_or(-1);
            if (windowManager->EndSignal()) why << " (signal " << windowManager->EndSignal() << ")";
        }
        std::string output;
        windowManager->ReadAll(output, std::chrono::seconds(1));
        const auto [status, xprop] = RunCommandMerged("xprop -root _NET_SUPPORTING_WM_CHECK");
        why << "; its output: \"" << output << "\"; xprop ended with status " << status << ": \"" << xprop << "\"; Xvfb ";
        if (server->Running()) why << "still runs";
        else why << "ended with status " << server->Wait().value_or(-1);
        return why.str();
    }

    std::unique_ptr<ChildProcess> server;
    std::unique_ptr<ChildProcess> windowManager;
    std::string name;
    std::vector<std::pair<std::string, std::string>> saved;
};

}  // namespace vornish::core
