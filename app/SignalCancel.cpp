// CSignalCancel: the self-pipe: the handler only writes a byte, the event loop reads it.
#include "app/SignalCancel.h"

#include <QApplication>
#include <QDialog>
#include <QSocketNotifier>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "sys/Lock.h"

namespace vornish::core {

namespace {

int g_signalPipe[2] = {-1, -1};  // [0] read by the event loop, [1] written by the handler
constexpr int kSignals[] = {SIGTERM, SIGINT};

void OnSignal(int signal) {
    // A thread that waits for a process lock held by a stopped process never returns to
    // the event loop that would read the pipe: end the process at once, as the signal's
    // default action does.
    CProcessLock::EndOnSignalWhileWaiting(signal);
    const int saved = errno;
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(g_signalPipe[1], &byte, 1);  // a full pipe has enough bytes
    errno = saved;
}

void SetAction(void (*handler)(int)) {
    struct sigaction action = {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int s : kSignals) ::sigaction(s, &action, nullptr);
}

}  // namespace

CSignalCancel::CSignalCancel(QDialog& d) : dialog(d) {
    if (::pipe2(g_signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
    notifier = std::make_unique<QSocketNotifier>(g_signalPipe[0], QSocketNotifier::Read);
    QObject::connect(notifier.get(), &QSocketNotifier::activated, [this] {
        char bytes[64];
        while (::read(g_signalPipe[0], bytes, sizeof bytes) > 0) {}
        CProcessLock::EndSignalTakenIn();  // the teardown after the run may wait for locks as usual
        CancelModalRun();
        closeLater.start();
    });
    closeLater.setInterval(50);
    QObject::connect(&closeLater, &QTimer::timeout, [this] { CancelModalRun(); });
    SetAction(OnSignal);
}

CSignalCancel::~CSignalCancel() {
    if (!notifier) return;
    SetAction(SIG_DFL);
    notifier.reset();
    ::close(g_signalPipe[0]);
    ::close(g_signalPipe[1]);
    g_signalPipe[0] = g_signalPipe[1] = -1;
}

void CSignalCancel::CancelModalRun() {
    while (QWidget* popup = QApplication::activePopupWidget()) popup->close();
    for (int depth = 0; depth < 16; ++depth) {
        auto* box = qobject_cast<QDialog*>(QApplication::activeModalWidget());
        if (!box || box == &dialog) break;
        box->reject();
    }
    dialog.reject();
}

}  // namespace vornish::core
