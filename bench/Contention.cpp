// Forked processes on one shared region, released together through a pipe.
#include "bench/Contention.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>

#include "bench/Contender.h"
#include "bench/Contenders.h"
#include "bench/StepSequence.h"
#include "proc/ChildProcess.h"

namespace vornish::core::bench {

namespace {

constexpr auto kReadyDeadline = std::chrono::seconds(60);
constexpr auto kRunDeadline = std::chrono::minutes(10);

// What a process reports when its passes are done; smaller than PIPE_BUF, so
// the reports of several processes on one pipe never interleave.
struct CProcessReport {
    uint64_t steps;
    uint64_t failed;
    int64_t startNs;  // steady_clock
    int64_t endNs;
    char error[200];
};
static_assert(sizeof(CProcessReport) <= PIPE_BUF);

// steady_clock is CLOCK_MONOTONIC: one clock for every process of the machine.
int64_t MonotonicNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

const char* Name(CSharedAllocator a) { return a == CSharedAllocator::heap ? kHeapName : kBoostName; }

// The contender of one process on the region that the parent made.
std::unique_ptr<CContender> OpenShared(CSharedAllocator a, uint32_t slots, int32_t pages, CSlotSlice slice, std::string& error) {
    if (a == CSharedAllocator::heap) return MakeHeapContender("tm", slots, pages, CRegionUse::open, error, slice);
    return MakeBoostSharedContender(slots, pages, CRegionUse::open, error, slice);
}

// Process `index` of `procs` takes every procs-th slot of the one table and its
// share of each pass's steps, so the processes together run the one table.
uint32_t ShareOf(uint32_t total, int index, int procs) {
    const auto n = static_cast<uint32_t>(procs), k = static_cast<uint32_t>(index);
    return total / n + (k < total % n ? 1 : 0);
}

ssize_t WriteAll(int fd, const void* data, size_t n) {
    ssize_t w;
    while ((w = ::write(fd, data, n)) < 0 && errno == EINTR) {
    }
    return w;
}

// The body of one forked process; never returns.
[[noreturn]] void RunProcess(CSharedAllocator a, int index, int procs, const CBenchOptions& o, int32_t pages, int readyFd,
                             int startFd, int reportFd) {
    CProcessReport report{};
    {
        std::string error;
        const uint32_t slots = ShareOf(o.slots, index, procs);
        const int steps = static_cast<int>(ShareOf(static_cast<uint32_t>(o.steps), index, procs));
        const CSlotSlice slice{static_cast<uint32_t>(procs), static_cast<uint32_t>(index)};
        std::unique_ptr<CContender> contender = OpenShared(a, slots, pages, slice, error);
        CStepSequence sequence(o.seed + static_cast<uint32_t>(index), slots, steps);
        std::vector<std::vector<uint32_t>> rounds;
        for (int r = 0; r < o.rounds; ++r) {
            const auto round = sequence.NextRound();
            rounds.emplace_back(round.begin(), round.end());
        }
        WriteAll(readyFd, "r", 1);
        char c;
        while (::read(startFd, &c, 1) < 0 && errno == EINTR) {
        }  // end of file: every process is ready
        if (contender) {
            report.startNs = MonotonicNs();
            for (const auto& round : rounds) contender->Pass(round, nullptr);
            report.endNs = MonotonicNs();
            report.steps = static_cast<uint64_t>(o.rounds) * static_cast<uint64_t>(steps);
            report.failed = contender->failed;
        } else {
            std::snprintf(report.error, sizeof report.error, "%s", error.c_str());
        }
    }  // the contender leaves the region before the report says that this process is done
    WriteAll(reportFd, &report, sizeof report);
    ::_exit(0);
}

// Reads exactly n bytes before the deadline; `stillUp` is asked while waiting.
bool ReadFully(int fd, void* data, size_t n, std::chrono::steady_clock::time_point deadline,
               const std::function<bool()>& stillUp) {
    auto* p = static_cast<char*>(data);
    while (n > 0) {
        if (std::chrono::steady_clock::now() > deadline || !stillUp()) return false;
        pollfd pf{fd, POLLIN, 0};
        if (::poll(&pf, 1, 200) <= 0) continue;
        const ssize_t r = ::read(fd, p, n);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

// The forked processes of one run; any still running at the end are killed and reaped.
class CProcessGroup {
public:
    const proc::CChildProcess& Add(const std::function<void()>& body) {
        return *children.emplace_back(std::make_unique<proc::CChildProcess>(body));
    }
    // False when a process has already ended (they all wait for the start).
    bool AllRunning() {
        return std::all_of(children.begin(), children.end(), [](const auto& c) { return c->Running(); });
    }
    void WaitAll() {
        for (const auto& c : children) c->Wait(kRunDeadline);
    }

private:
    std::vector<std::unique_ptr<proc::CChildProcess>> children;
};

class CPipe {
public:
    CPipe() { ok = ::pipe(fds) == 0; }
    ~CPipe() { CloseRead(), CloseWrite(); }
    int ReadEnd() const { return fds[0]; }
    int WriteEnd() const { return fds[1]; }
    void CloseRead() { Close(fds[0]); }
    void CloseWrite() { Close(fds[1]); }
    bool ok;

private:
    static void Close(int& fd) {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    int fds[2] = {-1, -1};
};

}  // namespace

std::vector<int> ProcessCounts(int procs) {
    std::vector<int> counts;
    for (int n = 1; n < procs; n *= 2) counts.push_back(n);
    if (procs > 0) counts.push_back(procs);
    return counts;
}

CContentionRow RunContention(CSharedAllocator a, int procs, const CBenchOptions& o, std::vector<std::string>& problems) {
    CContentionRow row;
    row.allocator = Name(a);
    row.mode = "tm";
    row.procs = procs;
    row.slots = o.slots;
    const int32_t pages = o.pages ? o.pages : RegionPages(o.slots);
    if (static_cast<uint32_t>(procs) > o.slots) {
        row.error = "fewer slots than processes";
        return row;
    }

    // This process holds the region for the whole run: it is formatted once, and checked at the end.
    const std::unique_ptr<CContender> holder =
        a == CSharedAllocator::heap ? MakeHeapContender("tm", o.slots, pages, CRegionUse::create, row.error)
                                    : MakeBoostSharedContender(o.slots, pages, CRegionUse::create, row.error);
    if (!holder) return row;

    CPipe ready, start, reports;
    if (!ready.ok || !start.ok || !reports.ok) {
        row.error = std::string("pipe: ") + std::strerror(errno);
        return row;
    }
    CProcessGroup group;
    std::fflush(nullptr);
    for (int k = 0; k < procs; ++k) {
        const proc::CChildProcess& child = group.Add([&, k] {
            ready.CloseRead(), start.CloseWrite(), reports.CloseRead();
            RunProcess(a, k, procs, o, pages, ready.WriteEnd(), start.ReadEnd(), reports.WriteEnd());
        });
        if (!child.Started()) {
            row.error = child.Failure();
            return row;
        }
    }
    ready.CloseWrite(), start.CloseRead(), reports.CloseWrite();

    std::vector<char> readyBytes(static_cast<size_t>(procs));
    if (!ReadFully(ready.ReadEnd(), readyBytes.data(), readyBytes.size(), std::chrono::steady_clock::now() + kReadyDeadline,
                   [&] { return group.AllRunning(); })) {
        row.error = "the processes did not all get ready";
        return row;
    }
    start.CloseWrite();  // every process reads the end of file at once

    std::vector<CProcessReport> done(static_cast<size_t>(procs));
    const auto deadline = std::chrono::steady_clock::now() + kRunDeadline;
    if (!ReadFully(reports.ReadEnd(), done.data(), done.size() * sizeof(CProcessReport), deadline, [] { return true; })) {
        row.error = "not every process reported its passes";
        return row;
    }
    group.WaitAll();

    int64_t first = INT64_MAX, last = INT64_MIN;
    for (const CProcessReport& r : done) {
        if (r.error[0] && row.error.empty()) row.error = r.error;
        row.steps += r.steps;
        row.failed += r.failed;
        first = std::min(first, r.startNs);
        last = std::max(last, r.endNs);
    }
    if (row.error.empty()) row.elapsedNs = static_cast<uint64_t>(last - first);
    if (const std::string fault = holder->checkEmpty(); !fault.empty())
        problems.push_back(std::string(Name(a)) + " tm, " + std::to_string(procs) + " processes: not empty after the run: " + fault);
    return row;
}

}  // namespace vornish::core::bench
