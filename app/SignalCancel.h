// CSignalCancel: SIGTERM and SIGINT end a dialog's modal run the way its Cancel command
// does, on the GUI thread, so that the teardown after the run takes place.
#pragma once

#include <QTimer>

#include <memory>

class QDialog;
class QSocketNotifier;

namespace vornish::core {

class CSignalCancel {
public:
    // Installs the handlers for as long as the object lives.
    explicit CSignalCancel(QDialog& dialog);
    ~CSignalCancel();  // restores the default actions
    CSignalCancel(const CSignalCancel&) = delete;
    CSignalCancel& operator=(const CSignalCancel&) = delete;

private:
    // Closes the menus and boxes open above the dialog, whose loops run inside its
    // own, then cancels the dialog.
    void CancelModalRun();

    QDialog& dialog;
    std::unique_ptr<QSocketNotifier> notifier;
    QTimer closeLater;  // after a signal: also closes the boxes that open later (a result box)
};

}  // namespace vornish::core
