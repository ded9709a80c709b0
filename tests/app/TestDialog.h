// Test support for the dialogs: a main dialog with a given command line and a set-up
// that can fail, and a watcher that answers the modal boxes a run opens.
#pragma once

#include <QApplication>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <utility>
#include <vector>

#include "app/VornishDlg.h"

namespace vornish::core {

class CTestDialog : public CVornishDlg {
public:
    explicit CTestDialog(QStringList args) : arguments(std::move(args)) {}

    struct Progress {
        bool exitEnabled;
        QString freeText;
        QString line1, line2, line3;
    };

    void ShowProgress() override {
        CVornishDlg::ShowProgress();
        progress.push_back({Item(res::kExitButton)->isEnabled(), ItemText(res::kFreeText), ItemText(res::kMessageLine1),
                            ItemText(res::kMessageLine2), ItemText(res::kMessageLine3)});
    }

    QStringList arguments;
    bool failSetup = false;  // the set-up makes a lock and a region, then fails
    int setupMode = -1;
    bool setupBenchmark = false;
    std::vector<Progress> progress;

protected:
    QStringList CommandLineArguments() const override { return arguments; }
    CHeap* SetupHeap(int mode, bool benchmark) override {
        setupMode = mode;
        setupBenchmark = benchmark;
        if (!failSetup) return CVornishDlg::SetupHeap(mode, benchmark);
        // A shared set-up whose region name no object can have: the lock is made,
        // the region is not.
        return heapTest.SetupWithNames(2, 1, CHeapNames{u"heap_test_lock", "refused by the test"});
    }
};

// Calls `answer` with the active modal widget every few milliseconds while it lives,
// so that a test can read and close the boxes that open inside a modal run.
class CModalWatcher {
public:
    explicit CModalWatcher(std::function<void(QWidget*)> answer) {
        timer.setInterval(5);
        QObject::connect(&timer, &QTimer::timeout, [answer = std::move(answer)] {
            if (QWidget* modal = QApplication::activeModalWidget()) answer(modal);
        });
        timer.start();
    }

private:
    QTimer timer;
};

}  // namespace vornish::core
