// The dialogs offscreen: templates, the window menu and About box, timers and their
// dispatch, placement, and a set-up that fails.
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QtTest>

#include "app/AboutDlg.h"
#include "app/Placement.h"
#include "tests/app/TestDialog.h"
#include "tests/support/TestNamespace.h"

namespace vornish::core {

namespace {

// One row of a dialog template. An id of -1 means the control has an empty object name and cannot
// be looked up through Item. The rectangle is in dialog units and is converted to pixels by the
// dialog under test; an icon row uses only its position.
struct ExpectedControl {
    int id;
    const char* kind;  // "button" or "text"
    QString text;
    int x, y, cx, cy;
};

// "plain button" matches no row, so a push button that loses its default state fails the
// comparison. A label counts as an icon once it holds a pixmap, whatever its text.
const char* KindOf(QWidget* w) {
    if (auto* b = qobject_cast<QPushButton*>(w)) return b->isDefault() ? "button" : "plain button";
    if (auto* l = qobject_cast<QLabel*>(w)) return l->pixmap().isNull() ? "text" : "icon";
    return "other";
}

// Controls in creation order, with their kinds, texts and dialog-unit rectangles.
void CompareControls(CTemplateDialog& dialog, const std::vector<ExpectedControl>& expected) {
    // The list follows the parent's child order, which is creation order as long as no child is
    // raised or lowered, so control i can be paired with row i. Children that are neither labels
    // nor push buttons are not counted.
    const QList<QWidget*> children = dialog.findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly);
    QList<QWidget*> controls;
    for (QWidget* c : children)
        if (qobject_cast<QLabel*>(c) || qobject_cast<QPushButton*>(c)) controls.push_back(c);
    // A mismatch returns here, before the loop could index past the shorter list.
    QCOMPARE(controls.size(), static_cast<qsizetype>(expected.size()));
    for (size_t i = 0; i < expected.size(); ++i) {
        const ExpectedControl& e = expected[i];
        QWidget* w = controls[static_cast<qsizetype>(i)];
        QCOMPARE(w->objectName(), e.id == -1 ? QString() : QString::number(e.id));
        QCOMPARE(KindOf(w), e.kind);
        if (e.id != -1) QCOMPARE(dialog.Item(e.id), w);
        // An icon is 32 by 32 pixels whatever the font, so its cx and cy are not compared; only
        // its position scales with the dialog units.
        if (std::strcmp(e.kind, "icon") == 0) {
            QCOMPARE(w->size(), QSize(32, 32));
            QCOMPARE(w->pos(), QPoint(dialog.UnitsToPixelsX(e.x), dialog.UnitsToPixelsY(e.y)));
            continue;
        }
        const QString text = qobject_cast<QLabel*>(w) ? qobject_cast<QLabel*>(w)->text() : qobject_cast<QPushButton*>(w)->text();
        QCOMPARE(text, e.text);
        // Width and height are converted on their own, not as the difference of two converted
        // edges, which rounding could make a pixel larger or smaller.
        const QRect r(dialog.UnitsToPixelsX(e.x), dialog.UnitsToPixelsY(e.y), dialog.UnitsToPixelsX(e.cx), dialog.UnitsToPixelsY(e.cy));
        QCOMPARE(w->geometry(), r);
        // The text can be read in full: it fits its control, wrapped where it breaks.
        const QRect needed = w->fontMetrics().boundingRect(QRect(0, 0, r.width(), 10000), Qt::TextWordWrap, text);
        // The height of 10000 only leaves room for wrapping. The width check catches a single word
        // too long for the control, the height check a text that wraps into too many lines.
        QVERIFY2(needed.width() <= r.width() && needed.height() <= r.height(), qPrintable(text));
    }
}

// Set once, before main: QtTest's watchdog thread reads the environment while the
// tests run, and a setenv beside that read can crash it.
const TestNamespace g_namespace("app-dialogs");

}  // namespace

class DialogTest : public QObject {
    Q_OBJECT

private Q_SLOTS:

    void MainTemplate() {
        CTestDialog dialog({"vornish"});
        QCOMPARE(dialog.windowTitle(), QString("Vornish"));
        QCOMPARE(dialog.size(), QSize(dialog.UnitsToPixelsX(246), dialog.UnitsToPixelsY(112)));
        // Equal minimum and maximum sizes mean the user cannot resize the window.
        QCOMPARE(dialog.minimumSize(), dialog.maximumSize());
        // If the conversion gave zero, the size comparisons could hold with zero on both sides.
        QVERIFY(dialog.UnitsToPixelsX(4) > 0 && dialog.UnitsToPixelsY(8) > 0);
        QCOMPARE(dialog.font().pointSize(), 8);
        // Exit comes first although it sits at the bottom right: the rows follow creation order,
        // not position.
        CompareControls(dialog, {
            {1, "button", "&Exit", 189, 88, 50, 16},
            {-1, "text", "Heap Status:", 7, 7, 45, 15},
            {1000, "text", "Testing performance, please wait...", 54, 7, 185, 15},
            {-1, "text", "Free:", 7, 24, 45, 15},
            {1001, "text", "0", 54, 24, 185, 15},
            {1004, "text", "Instance# 1:", 7, 41, 45, 15},
            {1002, "text", "0", 54, 41, 185, 15},
            {1006, "text", "Instance# 2:", 7, 57, 45, 15},
            {1003, "text", "0", 54, 57, 185, 15},
            {1007, "text", "Instance# 3:", 7, 72, 45, 15},
            {1005, "text", "0", 54, 72, 185, 15},
        });
        // Exit is the one tab stop, and message texts are shown as they are.
        QCOMPARE(dialog.Item(1)->focusPolicy(), Qt::StrongFocus);
        QCOMPARE(dialog.Item(1000)->focusPolicy(), Qt::NoFocus);
        // The sample holds a tag and an ampersand. With QLabel's automatic format detection the
        // tag would turn it into rich text.
        dialog.SetControlText(1002, u"<b>pid=1</b> & more");
        // The text reads back the same in either format, so the format needs a check of its own.
        QCOMPARE(static_cast<QLabel*>(dialog.Item(1002))->textFormat(), Qt::PlainText);
        QCOMPARE(dialog.ItemText(1002), QString("<b>pid=1</b> & more"));
    }

    void AboutTemplate() {
        CAboutDlg about;
        QCOMPARE(about.windowTitle(), QString("About Vornish"));
        QCOMPARE(about.size(), QSize(about.UnitsToPixelsX(223), about.UnitsToPixelsY(112)));
        CompareControls(about, {
            {-1, "icon", "", 11, 17, 20, 20},
            {-1, "text", "Shared Vornish Version 1.0", 40, 10, 119, 8},
            {1, "button", "OK", 166, 89, 50, 16},
            {-1, "text",
             "vornish /t:   Test without locking\n"
             "vornish /tc:  Test with CRITICAL_SECTION locking\n"
             "vornish /tm: Test with MUTEX locking",
             19, 51, 197, 34},
            {-1, "text", "Usage:", 19, 42, 61, 10},
        });
        // OK ends the box with the OK result.
        CModalWatcher watcher([](QWidget* w) {
            // Presses OK from inside the modal loop; this is what lets DoModal below return.
            if (auto* box = dynamic_cast<CAboutDlg*>(w)) static_cast<QPushButton*>(box->Item(1))->click();
        });
        QCOMPARE(about.DoModal(), static_cast<int>(QDialog::Accepted));
    }

    void WindowMenuEndsWithTheAboutEntry() {
        CTestDialog dialog({"vornish", "/t"});
        dialog.OnInitDialog();
        const QList<QAction*> entries = dialog.systemMenu->actions();
        // Guards the index size() - 2 below. Positions are counted from the end, so entries ahead
        // of the separator do not matter.
        QVERIFY(entries.size() >= 2);
        QVERIFY(entries[entries.size() - 2]->isSeparator());
        QCOMPARE(entries.last()->text(), QString("&About vornish..."));
        // The entry carries command id 16, the lowest id that opens the About box in the next
        // test.
        QCOMPARE(entries.last()->data().toUInt(), 16u);
        QVERIFY(!dialog.windowIcon().isNull());
        QCOMPARE(dialog.windowIcon().availableSizes(), (QList<QSize>{{16, 16}, {32, 32}, {48, 48}}));
    }

    // The ids that open the box differ only in their low four bits: 16 is 0x10 and 31 is 0x1F,
    // while 15 (0x0F) and 32 (0x20) lie just outside the range.
    void SystemCommandsOpenAboutFrom16To31_data() {
        QTest::addColumn<uint>("id");
        QTest::addColumn<bool>("opens");
        QTest::newRow("16") << 16u << true;
        QTest::newRow("17") << 17u << true;
        QTest::newRow("31") << 31u << true;
        QTest::newRow("15") << 15u << false;
        QTest::newRow("32") << 32u << false;
        QTest::newRow("0xF010 move") << 0xF010u << false;
    }

    void SystemCommandsOpenAboutFrom16To31() {
        QFETCH(uint, id);
        QFETCH(bool, opens);
        CTestDialog dialog({"vornish"});
        QString opened;
        CModalWatcher watcher([&](QWidget* w) {
            if (auto* about = dynamic_cast<CAboutDlg*>(w)) {
                opened = about->windowTitle();
                about->reject();
            }
        });
        dialog.OnSysCommand(id, 0);
        // Runs pending events, so that a box opened late is seen too. For ids that must open
        // nothing, the string stays empty.
        QCoreApplication::processEvents();
        QCOMPARE(opened, opens ? QString("About Vornish") : QString());
    }

    void CloseCommandCancelsTheDialog() {
        CTestDialog dialog({"vornish"});
        // Shown first, because a dialog that was never visible would pass the visibility check
        // below without being closed.
        dialog.show();
        dialog.OnSysCommand(CVornishDlg::kCloseCommand, 0);
        QVERIFY(!dialog.isVisible());
        QCOMPARE(dialog.result(), static_cast<int>(QDialog::Rejected));
    }

    void TimersFireOncePerArming() {
        struct Dialog : CTestDialog {
            Dialog() : CTestDialog({"vornish"}) {}
            void ExchangeTick() override {
                ++ticks;
                armedDuringTick = IsTimerArmed(res::kExchangeTimer);
                // Only the first tick arms the timer again, so exactly two ticks are expected.
                if (ticks == 1) ArmTimer(res::kExchangeTimer, 1);  // re-armed from inside its own expiry
            }
            int ticks = 0;
            // Starts as true, so the check below fails unless a tick really ran and found the
            // timer disarmed.
            bool armedDuringTick = true;
        } dialog;
        dialog.ArmTimer(res::kExchangeTimer, 1);
        QTRY_COMPARE(dialog.ticks, 2);
        QVERIFY(!dialog.armedDuringTick);  // killed before the handler ran
        // Waits far longer than the 1 ms delay, to show that no third tick follows.
        QTest::qWait(100);
        QCOMPARE(dialog.ticks, 2);
        QVERIFY(!dialog.IsTimerArmed(res::kExchangeTimer));

        // Arming an armed id starts it anew with the new delay.
        dialog.ArmTimer(4242, 20);
        dialog.ArmTimer(4242, 600000);
        // Outlasts the first delay of 20 ms. Id 4242 leads to ExchangeTick, so if the old timer
        // were still running, the count would rise to 3.
        QTest::qWait(150);
        QCOMPARE(dialog.ticks, 2);
        QVERIFY(dialog.IsTimerArmed(4242));
        dialog.KillTimer(4242);
        QVERIFY(!dialog.IsTimerArmed(4242));
    }

    // Ids 1000 and 1001 have jobs of their own; 999 and 4242 show that other ids lead to the
    // exchange tick.
    void TimerIdsRouteToTheirJobs_data() {
        QTest::addColumn<int>("id");
        QTest::addColumn<QString>("job");
        QTest::newRow("1000") << 1000 << "place";
        QTest::newRow("1001") << 1001 << "benchmark";
        QTest::newRow("1002") << 1002 << "tick";
        QTest::newRow("999") << 999 << "tick";
        QTest::newRow("4242") << 4242 << "tick";
    }

    void TimerIdsRouteToTheirJobs() {
        QFETCH(int, id);
        QFETCH(QString, job);
        struct Dialog : CTestDialog {
            Dialog() : CTestDialog({"vornish"}) {}
            void PlaceWindow() override { jobs += "place"; }
            void RunBenchmark() override { jobs += "benchmark"; }
            void ExchangeTick() override { jobs += "tick"; }
            QString jobs;
        } dialog;
        // Ten minutes keeps the real timer from firing during the test; OnTimer is called by hand
        // instead.
        dialog.SetTimer(id, 600000);
        dialog.OnTimer(id);
        // The overrides append to the string, so a second job or a repeated one would show here as
        // well.
        QCOMPARE(dialog.jobs, job);
        QVERIFY(!dialog.IsTimerArmed(id));
    }

    // The tiles start 220 pixels left of the window and 120 above it: 100 - 220 = -120 and 200 -
    // 120 = 80. The bottom row adds the height, 80 + 213 = 293, and the right column adds the
    // width, -120 + 375 = 255.
    void PlacementTilesFourWindows_data() {
        QTest::addColumn<int>("index");
        QTest::addColumn<QPoint>("topLeft");
        // The window rectangle (100, 200, 475, 413): 375 x 213.
        QTest::newRow("0: top left") << 0 << QPoint(-120, 80);
        QTest::newRow("1: bottom left") << 1 << QPoint(-120, 293);
        QTest::newRow("2: top right") << 2 << QPoint(255, 80);
        QTest::newRow("3: bottom right") << 3 << QPoint(255, 293);
        QTest::newRow("4: like 0") << 4 << QPoint(-120, 80);
        // Taking only the low two bits of the index would send -1 to tile 3, so this row requires
        // an out-of-range index to be treated as 0.
        QTest::newRow("-1: like 0") << -1 << QPoint(-120, 80);
    }

    void PlacementTilesFourWindows() {
        QFETCH(int, index);
        QFETCH(QPoint, topLeft);
        const CScreenPoint p = PlacedTopLeft(index, {100, 200, 475, 413});
        QCOMPARE(QPoint(p.x, p.y), topLeft);
    }

    void MinimisedIconIsCentred() {
        // (36 - 32 + 1) / 2 is 5 / 2, which integer division cuts to 2.
        const CScreenPoint p = CentredIconTopLeft(36, 36, 32, 32);
        QCOMPARE(QPoint(p.x, p.y), QPoint(2, 2));
        const CScreenPoint q = CentredIconTopLeft(37, 31, 32, 32);
        QCOMPARE(QPoint(q.x, q.y), QPoint(3, 0));  // (37 - 32 + 1) / 2 and (31 - 32 + 1) / 2
    }

    void PlaceWindowMovesTheFrameAndStartsTheExchange() {
        CTestDialog dialog({"vornish"});
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        dialog.move(400, 300);
        // A move may take effect only after events have run. The wait makes sure the rectangle
        // saved next is the settled one, since the expected position is computed from it.
        QTRY_COMPARE(dialog.frameGeometry().topLeft(), QPoint(400, 300));
        const QRect before = dialog.frameGeometry();
        // Index 3 is the bottom right tile, so both the frame's width and its height enter the
        // expected position.
        dialog.instanceIndex = 3;
        dialog.PlaceWindow();
        QTRY_COMPARE(dialog.frameGeometry().topLeft(), QPoint(400 + before.width() - 220, 300 + before.height() - 120));
        QCOMPARE(dialog.frameGeometry().size(), before.size());
        QVERIFY(dialog.isVisible());
        // Placing the window also arms the exchange timer, so the exchange starts only after
        // placement.
        QVERIFY(dialog.IsTimerArmed(res::kExchangeTimer));
    }

    void FailedSetupShowsTheBoxAndCloses_data() {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<int>("mode");
        QTest::newRow("/t") << QStringList{"vornish", "/t"} << 0;
        QTest::newRow("/tc") << QStringList{"vornish", "/tc"} << 1;
        QTest::newRow("/tm") << QStringList{"vornish", "/tm"} << 2;
        QTest::newRow("demonstration") << QStringList{"vornish"} << 2;
    }

    void FailedSetupShowsTheBoxAndCloses() {
        QFETCH(QStringList, args);
        QFETCH(int, mode);
        CTestDialog dialog(args);
        dialog.failSetup = true;
        QString text;
        QMessageBox::Icon icon = QMessageBox::NoIcon;
        // Starts as true, so the check at the end passes only if the box came up and the dialog
        // was seen hidden at that moment.
        bool dialogShownUnderBox = true;
        CModalWatcher watcher([&](QWidget* w) {
            auto* box = qobject_cast<QMessageBox*>(w);
            if (!box) return;
            text = box->text();
            icon = box->icon();
            dialogShownUnderBox = dialog.isVisible();
            box->button(QMessageBox::Ok)->click();
        });
        QCOMPARE(dialog.DoModal(), static_cast<int>(QDialog::Rejected));
        QCOMPARE(dialog.setupMode, mode);
        QCOMPARE(text, QString("Failed to allocate shared memory"));
        QCOMPARE(icon, QMessageBox::Critical);
        QVERIFY(!dialogShownUnderBox);
        // These are the timers for placement, benchmark and exchange; a failed set-up must leave
        // none of them running.
        for (int id : {1000, 1001, 1002}) QVERIFY2(!dialog.IsTimerArmed(id), qPrintable(QString::number(id)));
        QVERIFY(dialog.currentHeap == nullptr);
        QVERIFY(!dialog.group);  // a failed set-up joins no group
    }
};

}  // namespace vornish::core

QTEST_MAIN(vornish::core::DialogTest)
#include "DialogTest.moc"
