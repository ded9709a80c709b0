// vornish-print-result: runs the dialog's full benchmark for one switch (offscreen) and
// prints the text of its result box, so that a run's figures can be recorded.
//   QT_QPA_PLATFORM=offscreen vornish-print-result /tm
#include <QApplication>
#include <QMessageBox>
#include <QPushButton>

#include <cstdio>

#include "tests/app/TestDialog.h"

namespace vornish::core {

int PrintBenchmarkResult(int argc, char** argv) {
    QApplication application(argc, argv);
    const QStringList args = QCoreApplication::arguments();
    CTestDialog dialog({"vornish", args.value(1)});
    bool answered = false;
    CModalWatcher watcher([&](QWidget* w) {
        if (auto* box = qobject_cast<QMessageBox*>(w)) {
            std::printf("%s %s", qPrintable(args.value(1)), qPrintable(box->text()));
            answered = true;
            box->button(QMessageBox::Ok)->click();
        } else if (w == &dialog && answered) {
            dialog.OnExit();
        }
    });
    dialog.DoModal();
    return answered ? 0 : 1;
}

}  // namespace vornish::core

int main(int argc, char** argv) { return vornish::core::PrintBenchmarkResult(argc, argv); }
