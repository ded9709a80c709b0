// Fakes for the group's tests: a private heap, a recording view and a scripted system.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "group/GroupMember.h"
#include "group/Info.h"
#include "group/Stack.h"
#include "heap/CurrentHeap.h"
#include "tests/support/PrivateHeap.h"

namespace vornish::core {

// A formatted heap in a private region with a thread lock, made the process's
// current heap.
class CTestHeap : public PrivateHeap {
public:
    explicit CTestHeap(int32_t pages = 400) : PrivateHeap(pages, true) { g_pHeap = get(); }
    ~CTestHeap() { g_pHeap = nullptr; }
};

class CFakeView : public CGroupView {
public:
    void SetControlText(int id, const char16_t* text) override { texts[id] = text; }
    void EnableExit(bool enable) override { exitEnabled = enable; }
    void SetTitle(const char16_t* t) override { title = t; }
    void ArmTimer(int id, uint32_t ms) override { timers.push_back({id, ms}); }
    void PostClose() override { ++closes; }

    std::map<int, std::u16string> texts;
    std::optional<bool> exitEnabled;
    std::u16string title;
    std::vector<std::pair<int, uint32_t>> timers;
    int closes = 0;
};

class CFakeSystem : public CGroupSystem {
public:
    explicit CFakeSystem(uint32_t pid = 100) : pid(pid) {}

    int Rand() override {
        ++draws;
        if (numbers.empty()) return 7;
        const int n = numbers.front();
        numbers.pop_front();
        return n;
    }
    uint32_t CurrentProcessId() override { return pid; }
    bool IsProcessAlive(uint32_t p) override {
        asked.push_back(p);
        if (whileAsking) whileAsking(p);
        return alive.count(p) != 0;
    }
    bool StartCopyOfSelf() override {
        ++copies;
        return true;
    }
    CLock* MakeSlotLock(const char16_t* name) override {
        lockNames.push_back(name);
        return failingLocks.count(name) ? nullptr : new CThreadLock;
    }

    uint32_t pid;
    std::deque<int> numbers;
    int draws = 0;
    std::set<uint32_t> alive;
    std::vector<uint32_t> asked;
    std::function<void(uint32_t)> whileAsking;  // what other processes do meanwhile
    int copies = 0;
    std::vector<std::u16string> lockNames;
    std::set<std::u16string> failingLocks;  // names whose lock cannot be made
};

// A random source that always draws the same number.
class CFixedRandom : public CRandom {
public:
    explicit CFixedRandom(int n) : n(n) {}
    int Rand() override { return n; }
    int n;
};

inline std::u16string U16(const std::string& s) { return std::u16string(s.begin(), s.end()); }

}  // namespace vornish::core
