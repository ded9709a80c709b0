// A benchmark run in the dialog, end to end: progress, Exit, the result box, and the
// heap and table left as they were before the run.
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpression>
#include <QtTest>

#include <signal.h>

#include <algorithm>

#include "app/SignalCancel.h"
#include "tests/app/TestDialog.h"
#include "tests/support/TestNamespace.h"

namespace vornish::core {

namespace {

// What a run showed: the result box, and the state of Exit while it was up.
struct ResultBox {
    QString title;
    QString text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    bool exitEnabled = true;
    QString line1;
};

// Runs the dialog modally; answers the result box with OK and then presses Exit.
ResultBox RunToTheEnd(CTestDialog& dialog, int& modalResult) {
    ResultBox seen;
    bool answered = false;
    CModalWatcher watcher([&](QWidget* w) {
        if (auto* box = qobject_cast<QMessageBox*>(w)) {
            seen = {box->windowTitle(), box->text(), box->icon(), dialog.Item(res::kExitButton)->isEnabled(),
                    dialog.ItemText(res::kMessageLine1)};
            answered = true;
            box->button(QMessageBox::Ok)->click();
        } else if (w == &dialog && answered && dialog.Item(res::kExitButton)->isEnabled()) {
            static_cast<QPushButton*>(dialog.Item(res::kExitButton))->click();
        }
    });
    modalResult = dialog.DoModal();
    return seen;
}

// A clock for the averages: within each round the malloc pass takes 31 ms and the heap
// pass 22 ms, except in the last round (30 and 21), so the totals are 991 and 703.
// It starts just before the counter wraps.
uint32_t g_now = 0;
int g_reading = 0;
uint32_t ScriptedTickCount() {
    const int pass = g_reading / 2;
    const bool end = g_reading % 2 == 1;
    ++g_reading;
    if (!end) return g_now;
    const bool lastRound = pass / 2 == 31;
    g_now += pass % 2 == 0 ? (lastRound ? 30 : 31) : (lastRound ? 21 : 22);
    return g_now;
}

// Set once, before main: QtTest's watchdog thread reads the environment while the
// tests run, and a setenv beside that read can crash it. Each test's
// objects go after it.
const TestNamespace g_namespace("app-benchmark");

}  // namespace

class BenchmarkRunTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void cleanup() { g_namespace.RemoveLeftovers(); }

    void RunShowsProgressAndResultAndRestoresTheHeap_data() {
        QTest::addColumn<QString>("option");
        QTest::addColumn<int>("mode");
        QTest::newRow("/t") << "/t" << 0;
        QTest::newRow("/tc") << "/tc" << 1;
        QTest::newRow("/tm") << "/tm" << 2;
    }

    void RunShowsProgressAndResultAndRestoresTheHeap() {
        QFETCH(QString, option);
        QFETCH(int, mode);
        auto dialog = std::make_unique<CTestDialog>(QStringList{"vornish", option});
        dialog->heapTest.plan.steps = 2000;  // a short run: every round, few steps
        int modalResult = -1;
        const ResultBox box = RunToTheEnd(*dialog, modalResult);
        QCOMPARE(modalResult, static_cast<int>(QDialog::Accepted));
        QCOMPARE(dialog->setupMode, mode);
        QVERIFY(dialog->setupBenchmark);

        // 32 rounds, Exit disabled in each, two more dots per round on every line.
        QCOMPARE(dialog->progress.size(), size_t{32});
        const uint32_t regionSize = dialog->currentHeap->memory->size;
        QCOMPARE(regionSize, CHeapTest::kBenchmarkPages * CMemory::pageSize);
        QCOMPARE(dialog->progress[0].freeText, QString::number(regionSize - 64));
        for (size_t k = 0; k < dialog->progress.size(); ++k) {
            const auto& p = dialog->progress[k];
            const QString dots(static_cast<qsizetype>(2 * (k + 1)), u'.');
            QVERIFY2(!p.exitEnabled, qPrintable(QString("round %1").arg(k + 1)));
            QCOMPARE(p.line1, dots);
            QCOMPARE(p.line2, dots);
            QCOMPARE(p.line3, dots);
        }

        QCOMPARE(box.title, QString("Time taken"));
        QCOMPARE(box.icon, QMessageBox::Information);
        QVERIFY2(QRegularExpression("^malloc = \\d+, heap = \\d+\\n$").match(box.text).hasMatch(), qPrintable(box.text));
        QVERIFY(!box.exitEnabled);
        QCOMPARE(box.line1, QString(64, u'.'));
        QCOMPARE(QString::fromUtf16(dialog->textBuffer), box.text);
        QVERIFY(dialog->Item(res::kExitButton)->isEnabled());
        QCOMPARE(dialog->ItemText(1000), QString("Testing performance, please wait..."));
        for (int id : {1002, 1003, 1005}) QCOMPARE(dialog->ItemText(id), QString(64, u'.'));

        // Nothing of the run is left: the table is empty, the heap as formatted.
        const CHeapTest& t = dialog->heapTest;
        QVERIFY(std::all_of(std::begin(t.blocks), std::end(t.blocks), [](const unsigned char* b) { return !b; }));
        QCOMPARE(t.bytesInUse, 0);
        const HeapHeader& h = *dialog->currentHeap->header;
        QCOMPARE(h.sizeRoot, kHeaderSize);
        QCOMPARE(h.addrRoot, kHeaderSize + kAddrNodeOffset);
        QCOMPARE(h.freeBytes, static_cast<int32_t>(regionSize - 64));
        QCOMPARE(h.usedBytes, 0);
        const CHeapReport report = dialog->currentHeap->Check();
        QVERIFY2(report.ok, report.fault.c_str());
        QCOMPARE(report.freeBlocks, 1u);
        QCOMPARE(report.usedBlocks, 0u);

        // The teardown releases the region: a named one goes with its last user.
        dialog.reset();
        if (mode == 2) QVERIFY(!g_namespace.Exists("heap_test_shm"));
    }

    void AveragesDropTheRemainder() {
        CTestDialog dialog({"vornish", "/t"});
        dialog.heapTest.plan.steps = 10;
        g_now = 0xFFFFFF00u;
        g_reading = 0;
        dialog.heapTest.plan.tickCount = ScriptedTickCount;
        int modalResult = -1;
        const ResultBox box = RunToTheEnd(dialog, modalResult);
        QCOMPARE(box.text, QString("malloc = 30, heap = 21\n"));
    }

    // A SIGTERM in the middle of a run cancels the dialog; the run completes and its
    // result box is closed for the user, and the modal run then ends as cancelled.
    void TermDuringTheRunCancelsTheDialog() {
        struct Dialog : CTestDialog {
            using CTestDialog::CTestDialog;
            void ShowProgress() override {
                CTestDialog::ShowProgress();
                if (progress.size() == 5) ::raise(SIGTERM);
            }
        } dialog({"vornish", "/t"});
        dialog.heapTest.plan.steps = 500;
        CSignalCancel cancel(dialog);
        bool rescued = false;  // the test ends the run itself when the signal did not
        QTimer::singleShot(60000, [&] {
            rescued = true;
            while (auto* box = qobject_cast<QDialog*>(QApplication::activeModalWidget())) box->reject();
        });
        QCOMPARE(dialog.DoModal(), static_cast<int>(QDialog::Rejected));
        QVERIFY(!rescued);
        QCOMPARE(dialog.progress.size(), size_t{32});
        QVERIFY(dialog.Item(res::kExitButton)->isEnabled());
    }
};

}  // namespace vornish::core

QTEST_MAIN(vornish::core::BenchmarkRunTest)
#include "BenchmarkRunTest.moc"
