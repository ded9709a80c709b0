// CSignalCancel: turns SIGTERM and SIGINT into a call on the GUI thread, so that a
// signal ends the dialog like its Cancel command and the teardown runs.
#pragma once

#include <functional>
#include <memory>

class QSocketNotifier;

class CSignalCancel {
public:
    // Installs the handlers; `onSignal` runs from the event loop once per signal.
    explicit CSignalCancel(std::function<void()> onSignal);
    ~CSignalCancel();  // restores the default actions
    CSignalCancel(const CSignalCancel&) = delete;
    CSignalCancel& operator=(const CSignalCancel&) = delete;

    bool IsInstalled() const { return notifier != nullptr; }

private:
    std::unique_ptr<QSocketNotifier> notifier;
    std::function<void()> onSignal;
};
