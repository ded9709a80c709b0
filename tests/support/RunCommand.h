// Test support: a shell command run to its end (header-only).
//
//   const auto [status, out] = RunCommand(program + " --json 2>&1");
#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <string>
#include <utility>

// The exit status of `command` (128 + the signal that ended it) and its standard output.
inline std::pair<int, std::string> RunCommand(const std::string& command) {
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    if (!p) return {-1, out};
    char chunk[4096];
    while (size_t n = std::fread(chunk, 1, sizeof chunk, p)) out.append(chunk, n);
    const int status = ::pclose(p);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), out};
}
