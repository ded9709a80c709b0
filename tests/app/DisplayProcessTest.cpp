// The vornish program under an X server of the test's own (Xvfb): where the windows of
// a group first appear under a real window manager, and the end of every process when
// the display goes away.
#include <gtest/gtest.h>
#include <signal.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "tests/app/ProgramProcesses.h"

namespace vornish::core {

namespace {

const std::string kProgram = VORNISH_PROGRAM;
const std::string kWindowManagerConfiguration = VORNISH_SOURCE_DIR "/scripts/openbox-rc.xml";

template <typename T>
using CReply = std::unique_ptr<T, decltype(&std::free)>;

struct CGeometry {
    int x = 0, y = 0, width = 0, height = 0;
    bool operator==(const CGeometry&) const = default;
};

// Watches the windows on the root (with a reparenting window manager: the frames),
// their geometry as the server reports it and when they are mapped.
class CRootWatcher {
public:
    CRootWatcher() : c(xcb_connect(nullptr, nullptr)) {
        if (xcb_connection_has_error(c)) return;
        root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
        const uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
        xcb_change_window_attributes(c, root, XCB_CW_EVENT_MASK, &mask);
        xcb_flush(c);
    }
    ~CRootWatcher() { xcb_disconnect(c); }
    CRootWatcher(const CRootWatcher&) = delete;
    CRootWatcher& operator=(const CRootWatcher&) = delete;

    bool Connected() const { return root != 0; }

    struct CWindow {
        CGeometry now;
        CGeometry atFirstMap;
        int maps = 0;
    };

    // Takes in every event that has arrived.
    void Poll() {
        while (xcb_generic_event_t* e = xcb_poll_for_event(c)) {
            switch (e->response_type & 0x7F) {
            case XCB_CREATE_NOTIFY: {
                const auto* ev = reinterpret_cast<xcb_create_notify_event_t*>(e);
                if (!ev->override_redirect) windows[ev->window].now = {ev->x, ev->y, ev->width, ev->height};
                break;
            }
            case XCB_CONFIGURE_NOTIFY: {
                const auto* ev = reinterpret_cast<xcb_configure_notify_event_t*>(e);
                if (const auto it = windows.find(ev->window); it != windows.end()) it->second.now = {ev->x, ev->y, ev->width, ev->height};
                break;
            }
            case XCB_MAP_NOTIFY: {
                const auto* ev = reinterpret_cast<xcb_map_notify_event_t*>(e);
                if (const auto it = windows.find(ev->window); it != windows.end()) {
                    if (it->second.maps++ == 0) it->second.atFirstMap = it->second.now;
                }
                break;
            }
            default: break;
            }
            std::free(e);
        }
    }

    // The windows on the root that were mapped at least once.
    int MappedWindows() const {
        return static_cast<int>(std::ranges::count_if(windows, [](const auto& w) { return w.second.maps > 0; }));
    }

    // The root window that holds (itself or below it) a window titled `title`; 0 if none.
    xcb_window_t FrameOf(const std::string& title) {
        for (const auto& [window, seen] : windows)
            if (Holds(window, title, 3)) return window;
        return 0;
    }

    const CWindow& Window(xcb_window_t w) { return windows[w]; }

private:
    bool Holds(xcb_window_t w, const std::string& title, int depth) {
        const CReply<xcb_get_property_reply_t> name(
            xcb_get_property_reply(c, xcb_get_property(c, 0, w, XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY, 0, 256), nullptr),
            &std::free);
        if (name && std::string(static_cast<const char*>(xcb_get_property_value(name.get())),
                                static_cast<size_t>(xcb_get_property_value_length(name.get()))) == title)
            return true;
        if (depth == 0) return false;
        const CReply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(c, xcb_query_tree(c, w), nullptr), &std::free);
        if (!tree) return false;
        const xcb_window_t* children = xcb_query_tree_children(tree.get());
        for (int i = 0; i < xcb_query_tree_children_length(tree.get()); ++i)
            if (Holds(children[i], title, depth - 1)) return true;
        return false;
    }

    xcb_connection_t* c;
    xcb_window_t root = 0;
    std::map<xcb_window_t, CWindow> windows;
};

// Settled: `count` members, each with its dialog up (it catches SIGTERM from then on).
bool MembersSettled(const TestNamespace& ns, size_t count) {
    const std::vector<pid_t> now = ProgramMembers(kProgram, ns);
    return now.size() == count && std::ranges::all_of(now, [](pid_t p) { return Catches(p, SIGTERM); });
}

// The private server does not reset when its last client leaves: a reset drops a
// client that is connecting at that moment (openbox, as a poll with xprop ended), and
// clears the root's properties, which this reads back.
TEST(PrivateDisplay, KeepsItsStateWhenItsLastClientLeaves) {
    CPrivateDisplay display;
    ASSERT_TRUE(display.Running());
    ASSERT_EQ(RunCommandMerged("xprop -root -f VORNISH_MARK 8s -set VORNISH_MARK kept").first, 0);
    EXPECT_EQ(RunCommandMerged("xprop -root VORNISH_MARK").second, "VORNISH_MARK(STRING) = \"kept\"\n");
}

// A group under openbox: instance 0 is shown where dialogs first appear and then moves
// to its tile; each copy is mapped once, already on its tile, and the fifth copy never
// appears. The four frames tile a 2 x 2 block edge to edge.
TEST(Placement, CopiesAppearOnlyOnTheirTiles) {
    CPrivateDisplay display;
    ASSERT_TRUE(display.Running());
    ASSERT_TRUE(display.StartWindowManager(kWindowManagerConfiguration));
    CRootWatcher watcher;
    ASSERT_TRUE(watcher.Connected());
    TestNamespace ns("app-placement");
    CGroupGuard guard(kProgram, ns);
    ChildProcess first(kProgram, {});
    ASSERT_TRUE(first.Started());

    xcb_window_t frames[4] = {};
    const auto tiled = [&] {
        watcher.Poll();
        for (int i = 0; i < 4; ++i) {
            frames[i] = watcher.FrameOf("Vornish: Instance# " + std::to_string(i));
            if (!frames[i] || watcher.Window(frames[i]).maps == 0) return false;
        }
        const CGeometry g0 = watcher.Window(frames[0]).now;
        const CGeometry expected[4] = {g0,
                                       {g0.x, g0.y + g0.height, g0.width, g0.height},
                                       {g0.x + g0.width, g0.y, g0.width, g0.height},
                                       {g0.x + g0.width, g0.y + g0.height, g0.width, g0.height}};
        for (int i = 1; i < 4; ++i)
            if (!(watcher.Window(frames[i]).now == expected[i])) return false;
        return MembersSettled(ns, 4);
    };
    ASSERT_TRUE(WaitUntil(tiled)) << "the four windows never tiled";
    watcher.Poll();
    for (int i = 1; i < 4; ++i) {
        const CRootWatcher::CWindow& w = watcher.Window(frames[i]);
        EXPECT_EQ(w.maps, 1) << "instance " << i;
        EXPECT_TRUE(w.atFirstMap == w.now) << "instance " << i << " was mapped at (" << w.atFirstMap.x << ", "
                                           << w.atFirstMap.y << ") and moved to (" << w.now.x << ", " << w.now.y << ")";
    }
    EXPECT_EQ(watcher.MappedWindows(), 4) << "a window appeared that is none of the four members'";
}

// The lines of a command's output.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    for (size_t at = 0; at < text.size();) {
        const size_t end = std::min(text.find('\n', at), text.size());
        if (end > at) lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return lines;
}

// Under openbox with the project's configuration Alt+Space reaches the focused window,
// whose own window menu (the one with the About entry) opens: a second window of its
// process comes up. With openbox's usual configuration openbox would take the key.
TEST(WindowMenu, AltSpaceOpensTheProgramsOwnMenu) {
    CPrivateDisplay display;
    ASSERT_TRUE(display.Running());
    ASSERT_TRUE(display.StartWindowManager(kWindowManagerConfiguration));
    TestNamespace ns("app-alt-space");
    CGroupGuard guard(kProgram, ns);
    ChildProcess first(kProgram, {});
    ASSERT_TRUE(first.Started());
    ASSERT_TRUE(WaitUntil([&] { return MembersSettled(ns, 4); }));
    // All four windows shown: a window that comes up later would take the focus.
    ASSERT_TRUE(WaitUntil([] {
        return Lines(RunCommand("xdotool search --onlyvisible --name '^Vornish: Instance# [0-3]$'").second).size() == 4;
    })) << "the four windows were never shown";
    const std::string visibleOfFirst = "xdotool search --onlyvisible --pid " + std::to_string(first.Pid());
    const std::vector<std::string> shown = Lines(RunCommand(visibleOfFirst).second);
    ASSERT_EQ(shown.size(), 1u);
    const std::string window = shown[0];
    // Once the window manager has activated the window, the program may take a moment
    // more to see it active, and a key before that goes nowhere: press again while no
    // menu came up.
    const auto menuShown = [&] { return Lines(RunCommand(visibleOfFirst).second).size() == 2; };
    const auto pressed = [&] {
        return RunCommand("xdotool windowactivate --sync " + window).first == 0 &&
               RunCommand("xdotool key --clearmodifiers alt+space").first == 0 && WaitUntil(menuShown, std::chrono::seconds(5));
    };
    EXPECT_TRUE(WaitUntil(pressed)) << "no menu of the program's own came up; shown: " << RunCommand(visibleOfFirst).second
                                    << "window manager running: " << display.WindowManagerRunning() << "; "
                                    << RunCommandMerged("xprop -root _NET_SUPPORTING_WM_CHECK _NET_ACTIVE_WINDOW").second;
}

// The X server goes away under a running group or benchmark: each process ends through
// its teardown (Qt's own exit status for a broken connection is 1), and nothing of
// the namespace stays in /dev/shm.
TEST(LostDisplay, EveryProcessEndsThroughItsTeardown) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        size_t members;
    } const cases[] = {{"demonstration", {}, 4}, {"benchmark /tm", {"/tm"}, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CPrivateDisplay display;
        ASSERT_TRUE(display.Running());
        TestNamespace ns("app-lost-display");
        CGroupGuard guard(kProgram, ns);
        ChildProcess first(kProgram, c.args);
        ASSERT_TRUE(first.Started());
        ASSERT_TRUE(WaitUntil([&] { return MembersSettled(ns, c.members) && ns.Exists("heap_test_shm"); }));
        // Whether a process first reads the end of its connection or first writes to it
        // is a matter of timing; a write must not end it with SIGPIPE before its teardown.
        for (pid_t p : ProgramMembers(kProgram, ns)) EXPECT_TRUE(Ignores(p, SIGPIPE)) << "process " << p;

        ASSERT_TRUE(display.Stop());
        EXPECT_TRUE(WaitUntil([&] { return ProgramMembers(kProgram, ns).empty(); }));
        EXPECT_EQ(first.Wait(), 1);
        EXPECT_TRUE(WaitUntil([&] { return ns.Leftovers().empty(); })) << ns.Leftovers().size() << " objects left";
    }
}

// Without a display, scripts/demo-headless.sh with a switch runs the benchmark under
// its own Xvfb, prints the result box's text, saves a screenshot with the box and ends
// by itself, leaving nothing in /dev/shm.
TEST(HeadlessBenchmark, PrintsTheResultSavesAScreenshotAndEnds) {
    for (const char* sw : {"/t"}) {  // every switch takes the same road; /t is the quickest
        SCOPED_TRACE(sw);
        TestNamespace ns("app-headless");
        CGroupGuard guard(kProgram, ns);
        const std::string shot = std::filesystem::temp_directory_path() / (ns.Name() + ".png");
        const auto [status, out] = RunCommandMerged("env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM VORNISH_BUILD=" VORNISH_BUILD_DIR
                                              " VORNISH_SCREENSHOT=" + shot + " timeout 900 " VORNISH_SOURCE_DIR
                                              "/scripts/demo-headless.sh " + sw);
        EXPECT_EQ(status, 0) << out;
        EXPECT_TRUE(std::regex_search(out, std::regex("(^|\\n)malloc = [0-9]+, heap = [0-9]+\\n"))) << out;
        std::ifstream png(shot, std::ios::binary);
        char magic[8] = {};
        png.read(magic, sizeof magic);
        EXPECT_EQ(std::string(magic, sizeof magic), std::string("\x89PNG\r\n\x1a\n", 8)) << "no screenshot in " << shot;
        std::filesystem::remove(shot);
        EXPECT_TRUE(ns.Leftovers().empty());
    }
}

}  // namespace

}  // namespace vornish::core
