// CVornishApp: the application object: starts Qt and runs the main dialog modally.
#pragma once

class CVornishApp {
public:
    // Starts Qt with the program's arguments (Qt takes out its own options) and runs
    // InitInstance. Returns the exit status: 1 when no display can be reached.
    int Main(int argc, char** argv);

    // Runs the main dialog modally and destroys it, which releases all it made.
    // Returns false: the program ends once the dialog is gone.
    bool InitInstance();
};

extern CVornishApp theApp;
