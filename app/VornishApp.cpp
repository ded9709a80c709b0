// CVornishApp: the display check, Qt's start and the modal run of the main dialog.
#include "app/VornishApp.h"

#include <QApplication>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/SignalCancel.h"
#include "app/VornishDlg.h"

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
        if (std::strcmp(argv[i], "-platform") == 0 || std::strcmp(argv[i], "--platform") == 0) return true;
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

}  // namespace

int CVornishApp::Main(int argc, char** argv) {
    if (!DisplayConfigured(argc, argv)) {
        std::fprintf(stderr, "vornish: no display available (set DISPLAY or QT_QPA_PLATFORM=offscreen)\n");
        return 1;
    }
    g_qtHandler = qInstallMessageHandler(StartupMessageHandler);
    QApplication application(argc, argv);
    qInstallMessageHandler(g_qtHandler);
    InitInstance();
    return 0;
}

bool CVornishApp::InitInstance() {
    CVornishDlg dialog;
    CSignalCancel cancel(dialog);
    dialog.DoModal();
    return false;
}
