// CVornishApp: the application object: starts Qt and runs the main dialog modally.
#pragma once

#include <string>
#include <vector>

namespace vornish::core {

class CVornishApp {
public:
    // Answers --help and --version as the first argument on the standard output (exit
    // status 0); otherwise starts Qt with the program's arguments (Qt takes out its own
    // options) and runs InitInstance. Returns the exit status: 1 when no display can be
    // reached.
    int Main(int argc, char** argv);

    // Runs the main dialog modally and destroys it, which releases all it made.
    // Returns false: the program ends once the dialog is gone.
    bool InitInstance();

    std::vector<std::string> toolkitOptions;  // what Qt took out of the command line, for the copies
    bool startedHidden = false;               // a copy: the window stays hidden until it is placed
};

extern CVornishApp theApp;

}  // namespace vornish::core
