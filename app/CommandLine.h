// The command line's one switch: which heap the program sets up and whether it benchmarks.
#pragma once

#include <string>
#include <vector>

namespace vornish::core {

struct CCommandLineChoice {
    int mode;        // 0: no lock, private region; 1: thread lock, private; 2: named mutex, named region
    bool benchmark;  // set by a switch; clear for the demonstration
};

// args[0] is the program; only args[1] is looked at, compared with "/t", "/tc" and
// "/tm" as a whole string and ignoring case. Anything else, or no argument, is the
// demonstration in mode 2.
CCommandLineChoice ParseCommandLine(const std::vector<std::u16string>& args);

}  // namespace vornish::core
