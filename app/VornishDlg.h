// CVornishDlg: the main dialog: command line, heap set-up, timers, placement, About, benchmark.
#pragma once

#include <QIcon>
#include <QStringList>

#include <cstdint>
#include <memory>
#include <optional>

#include "app/AppGroupSystem.h"
#include "app/TemplateDialog.h"
#include "bench/BenchmarkView.h"
#include "group/GroupMember.h"
#include "setup/ProgramHeapContext.h"

class QMenu;

namespace vornish::core {

class CVornishDlg : public CTemplateDialog, public CBenchmarkView, public CGroupView {
public:
    static constexpr uint32_t kAboutCommand = 0x0010;  // the About entry; ids 16 to 31 all mean it
    static constexpr uint32_t kCloseCommand = 0xF060;  // the menu's own Close entry
    static constexpr int kTextBufferSize = 300;

    CVornishDlg();
    ~CVornishDlg() override;  // TearDown

    // Leaves the group, then releases the heap context; once, whoever calls it first:
    // the destructor, or the end of the process when the display is lost.
    void TearDown();

    // Builds the menu, sets the icon, reads the switch, sets up the heap and starts
    // the benchmark or joins the group; on a failed set-up it tells the user and
    // closes. Returns true in every case.
    bool OnInitDialog() override;
    // System commands: ids 16 to 31 open the About box, the rest get the default action.
    void OnSysCommand(uint32_t id, intptr_t lParam);
    // Kills the timer that fired, then: 1000 places the window, 1001 runs the
    // benchmark, any other id runs the exchange tick.
    void OnTimer(int id) override;
    void OnExit();  // the Exit button: stops the exchange timer and ends the dialog (OK)
    // The three jobs of the timers; virtual so that a test can watch the dispatch.
    // Moves the window by instanceIndex (see PlacedTopLeft), shows it and arms timer 1002.
    // A window that is still hidden (startHidden) is placed where it would have been
    // shown, frame included, and shown there: it never appears anywhere else.
    virtual void PlaceWindow();
    // The benchmark of a switch, run once by timer 1001; see CHeapTest::Run.
    virtual void RunBenchmark();
    void ShowProgress() override;
    void ProcessPendingEvents() override;

    // The instance group (demonstration): forwarded to `group`.
    void JoinGroup();
    virtual void ExchangeTick();
    void LeaveGroup();

    // What the group needs from the window.
    void SetControlText(int id, const char16_t* text) override;
    void EnableExit(bool enable) override;
    void SetTitle(const char16_t* title) override;
    void ArmTimer(int id, uint32_t milliseconds) override;
    void PostClose() override { CTemplateDialog::PostClose(); }

    QIcon icon;                   // icon 128: window icon and the picture of the minimised window
    CHeap* currentHeap = nullptr; // the heap that set-up gave, the same as heapTest.heap
    CHeapTest heapTest;           // owns the heap, its region and its lock
    int32_t instanceIndex = 0;    // slot of this instance, 0 to 3, or 4 without one; 0 when benchmarking
    CAppGroupSystem groupSystem;          // pids, liveness, copies and slot locks for the group
    std::unique_ptr<CGroupMember> group;  // this instance's slot and its slot locks, once joined
    char16_t textBuffer[kTextBufferSize] = {};  // the dialog's zero-terminated scratch text
    QMenu* systemMenu;            // the window menu: right click, or Alt+Space

protected:
    // The program's arguments, Qt's own options already taken out.
    virtual QStringList CommandLineArguments() const;
    // The heap of a mode (heapTest.Setup); null when it cannot be made.
    virtual CHeap* SetupHeap(int mode, bool benchmark);

    void contextMenuEvent(QContextMenuEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    static constexpr int kFramePolls = 40;  // 50 ms each

    void ShowSystemMenu(const QPoint& globalPosition);
    // The frame rectangle of the window once shown: its own while shown; while hidden,
    // the one it would get where a dialog without parent is first shown. Null while
    // the window manager has yet to tell the frame.
    std::optional<QRect> FrameRect();

    int framePolls = 0;  // placement attempts that found the window not yet framed
};

}  // namespace vornish::core
