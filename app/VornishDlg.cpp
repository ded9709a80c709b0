// CVornishDlg: start-up, timers, placement, system commands and teardown of the main dialog.
#include "app/VornishDlg.h"

#include <QContextMenuEvent>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QShortcut>
#include <QWindow>

#include <cstdio>
#include <cstdlib>

#include "app/AboutDlg.h"
#include "app/CommandLine.h"
#include "app/FrameExtents.h"
#include "app/Placement.h"
#include "res/MainIcon.h"
#include "sys/Platform.h"

namespace vornish::core {

CVornishDlg::CVornishDlg() : CTemplateDialog(res::kMainDialog), systemMenu(new QMenu(this)) {
    // One random sequence per process: the benchmark's indices and the group's
    // message sizes and periods all draw from it.
    std::srand(sys::CurrentProcessId());
    icon = res::LoadMainIcon();
    systemMenu->addAction(tr("&Close"))->setData(kCloseCommand);
    connect(static_cast<QPushButton*>(Item(res::kExitButton)), &QPushButton::clicked, this, [this] { OnExit(); });
    auto* menuKey = new QShortcut(QKeySequence(Qt::ALT | Qt::Key_Space), this);
    connect(menuKey, &QShortcut::activated, this, [this] { ShowSystemMenu(mapToGlobal(QPoint(0, 0))); });
}

CVornishDlg::~CVornishDlg() { TearDown(); }

void CVornishDlg::TearDown() {
    LeaveGroup();
    if (heapTest.heap) heapTest.ReleaseAll(heapTest.heap);
    heapTest.Release();
}

bool CVornishDlg::OnInitDialog() {
    // The window menu: whatever stands at position 1 goes, then the About entry.
    if (const QList<QAction*> entries = systemMenu->actions(); entries.size() > 1) systemMenu->removeAction(entries[1]);
    if (const char16_t* about = res::LoadString(res::kAboutString); *about) {
        systemMenu->addSeparator();
        systemMenu->addAction(QString::fromUtf16(about))->setData(kAboutCommand);
    }
    setWindowIcon(icon);

    std::vector<std::u16string> args;
    for (const QString& arg : CommandLineArguments()) args.push_back(arg.toStdU16String());
    const CCommandLineChoice choice = ParseCommandLine(args);

    currentHeap = SetupHeap(choice.mode, choice.benchmark);
    if (!currentHeap) {
        std::fprintf(stderr, "vornish: heap set-up failed: %s\n", heapTest.failure.c_str());
        QMessageBox box(QMessageBox::Critical, windowTitle(), tr("Failed to allocate shared memory"), QMessageBox::Ok);
        box.exec();
        PostClose();
    } else if (choice.benchmark) {
        SetTimer(res::kBenchmarkTimer, 100);
    } else {
        JoinGroup();
    }
    return true;
}

QStringList CVornishDlg::CommandLineArguments() const { return QCoreApplication::arguments(); }

CHeap* CVornishDlg::SetupHeap(int mode, bool benchmark) { return heapTest.Setup(mode, benchmark); }

void CVornishDlg::OnSysCommand(uint32_t id, intptr_t) {
    if ((id & 0xFFF0) == kAboutCommand) {
        CAboutDlg about;
        about.DoModal();
    } else if ((id & 0xFFF0) == kCloseCommand) {
        close();
    }
}

void CVornishDlg::ShowSystemMenu(const QPoint& globalPosition) {
    // The command runs after the menu has closed, so a modal box does not nest in it.
    if (const QAction* chosen = systemMenu->exec(globalPosition)) OnSysCommand(chosen->data().toUInt(), 0);
}

void CVornishDlg::contextMenuEvent(QContextMenuEvent* event) { ShowSystemMenu(event->globalPos()); }

void CVornishDlg::paintEvent(QPaintEvent* event) {
    if (!isMinimized()) {
        CTemplateDialog::paintEvent(event);
        return;
    }
    QPainter painter(this);
    painter.fillRect(rect(), palette().window());
    const CScreenPoint at = CentredIconTopLeft(width(), height(), 32, 32);
    painter.drawPixmap(at.x, at.y, icon.pixmap(32, 32));
}

void CVornishDlg::OnTimer(int id) {
    KillTimer(id);
    switch (id) {
    case res::kPlacementTimer: PlaceWindow(); break;
    case res::kBenchmarkTimer: RunBenchmark(); break;
    default: ExchangeTick(); break;
    }
}

std::optional<QRect> CVornishDlg::FrameRect() {
    const bool x11 = QGuiApplication::platformName() == QLatin1String("xcb");
    if (isVisible()) {
        // Under X11 the window manager frames a shown window a moment later: wait for it.
        QWindow* window = windowHandle();
        if (x11 && window && window->frameMargins().isNull()) return std::nullopt;
        // The platform window's frame, which follows its frame margins at once; the
        // widget's own frame geometry may still lack the frame for a moment.
        return window ? window->frameGeometry() : frameGeometry();
    }
    winId();  // the native window, not mapped
    QWindow* window = windowHandle();
    if (framePolls == 0 && !(x11 && window && RequestFrameExtents(*window))) framePolls = kFramePolls;
    const QMargins frame = window ? window->frameMargins() : QMargins();
    if (frame.isNull() && framePolls < kFramePolls) return std::nullopt;
    // Where a dialog without parent shows itself; its client area goes there.
    adjustPosition(nullptr);
    return QRect(pos(), size()).marginsAdded(frame);
}

void CVornishDlg::PlaceWindow() {
    // The tiling needs the frame's size; a window manager may draw no frames at all, so
    // wait a short while at most.
    std::optional<QRect> frame = FrameRect();
    if (!frame && framePolls++ < kFramePolls) {
        SetTimer(res::kPlacementTimer, 50);
        return;
    }
    if (!frame) frame = isVisible() && windowHandle() ? windowHandle()->frameGeometry() : frameGeometry();
    const CWindowRect r{frame->left(), frame->top(), frame->left() + frame->width(), frame->top() + frame->height()};
    const CScreenPoint to = PlacedTopLeft(instanceIndex, r);
    if (isVisible()) {
        QWindow* window = windowHandle();
        if (window) window->setFramePosition(QPoint(to.x, to.y));  // the frame's top-left corner; the size stays
        else move(to.x, to.y);
    } else {
        // Not mapped yet: the client area goes where the frame's corner puts it.
        const QPoint client = QPoint(to.x, to.y) + (pos() - frame->topLeft());
        setGeometry(QRect(client, size()));
    }
    update();
    show();
    SetTimer(res::kExchangeTimer, 200);
}

void CVornishDlg::OnExit() {
    KillTimer(res::kExchangeTimer);
    accept();
}

void CVornishDlg::SetControlText(int id, const char16_t* text) { SetItemText(id, QString::fromUtf16(text)); }

void CVornishDlg::EnableExit(bool enable) { EnableItem(res::kExitButton, enable); }

void CVornishDlg::SetTitle(const char16_t* title) { setWindowTitle(QString::fromUtf16(title)); }

void CVornishDlg::ArmTimer(int id, uint32_t milliseconds) { SetTimer(id, static_cast<int>(milliseconds)); }

}  // namespace vornish::core
