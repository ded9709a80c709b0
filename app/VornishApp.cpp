// CVornishApp: the display check, Qt's start and the modal run of the main dialog.
#include "app/VornishApp.h"

#include <QApplication>

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "app/SignalCancel.h"
#include "app/VornishDlg.h"
#include "proc/CopyOfSelf.h"
#include "res/Resources.h"

namespace vornish::core {

CVornishApp theApp;

namespace {

bool IsSet(const char* variable) {
    const char* value = std::getenv(variable);
    return value && *value;
}

// Some display Qt can start on: an X or Wayland display, or a platform chosen by
// the environment or by Qt's own -platform option.
bool DisplayConfigured(int argc, char** argv) {
    if (IsSet("DISPLAY") || IsSet("WAYLAND_DISPLAY") || IsSet("QT_QPA_PLATFORM")) return true;
    for (int i = 1; i < argc; ++i)
        for (const char* option : {"-platform", "--platform", "-display", "--display"})
            if (std::strcmp(argv[i], option) == 0) return true;
    return false;
}

QtMessageHandler g_qtHandler = nullptr;

// While Qt starts, a fatal message means that its platform could not be started
// (a display that cannot be reached, a missing plugin): say so and end with status 1
// instead of aborting.
void StartupMessageHandler(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (type != QtFatalMsg) {
        if (g_qtHandler) g_qtHandler(type, context, message);
        return;
    }
    std::fprintf(stderr, "vornish: no display available (%s)\n", qPrintable(message));
    std::_Exit(1);
}

std::string Printable(const char16_t* text) {
    return QString::fromUtf16(text).replace(QStringLiteral("\r\n"), QStringLiteral("\n")).toStdString();
}

// The arguments of `given` that are not in `kept`, which is `given` with some taken out.
std::vector<std::string> TakenOut(const std::vector<std::string>& given, const std::vector<std::string>& kept) {
    std::vector<std::string> taken;
    size_t k = 0;
    for (const std::string& arg : given) {
        if (k < kept.size() && kept[k] == arg) ++k;
        else taken.push_back(arg);
    }
    return taken;
}

// The main dialog during its modal run. Qt ends the process with exit() when its X11
// connection breaks, from inside the event loop, so the dialog's destructor would not
// run; the teardown then runs at exit, as after the Cancel command.
CVornishDlg* g_runningDialog = nullptr;

void TearDownAtExit() {
    if (CVornishDlg* dialog = std::exchange(g_runningDialog, nullptr)) dialog->TearDown();
}

}  // namespace

int CVornishApp::Main(int argc, char** argv) {
    proc::NameAfterProgram(argc > 0 ? argv[0] : nullptr);
    startedHidden = proc::TakeStartedHidden();
    if (argc >= 2 && std::strcmp(argv[1], "--help") == 0) {
        std::printf("%s\n\n%s\n%s\n", Printable(res::kAboutTitleText).c_str(), Printable(res::kUsageLabelText).c_str(),
                    Printable(res::kUsageText).c_str());
        return 0;
    }
    if (argc >= 2 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("vornish %s\n", VORNISH_VERSION);
        return 0;
    }
    if (!DisplayConfigured(argc, argv)) {
        std::fprintf(stderr, "vornish: no display available (set DISPLAY or QT_QPA_PLATFORM=offscreen)\n");
        return 1;
    }
    // A write to an X11 connection that the server closed must fail (Qt then ends
    // with exit(1) and the teardown runs at exit) instead of ending the process with
    // SIGPIPE before any teardown, which left the group's objects behind.
    ::signal(SIGPIPE, SIG_IGN);
    const std::vector<std::string> given(argv + 1, argv + argc);
    g_qtHandler = qInstallMessageHandler(StartupMessageHandler);
    QApplication application(argc, argv);
    qInstallMessageHandler(g_qtHandler);
    toolkitOptions = TakenOut(given, std::vector<std::string>(argv + 1, argv + argc));
    InitInstance();
    return 0;
}

bool CVornishApp::InitInstance() {
    static const bool tearDownAtExit = std::atexit(TearDownAtExit) == 0;
    (void)tearDownAtExit;
    CVornishDlg dialog;
    dialog.groupSystem.toolkitOptions = toolkitOptions;
    dialog.startHidden = startedHidden;
    g_runningDialog = &dialog;
    {
        CSignalCancel cancel(dialog);
        dialog.DoModal();
    }
    g_runningDialog = nullptr;  // the destructor tears down
    return false;
}

}  // namespace vornish::core
