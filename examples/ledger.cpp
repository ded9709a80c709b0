// Example: a state that survives its writer's SIGKILL and a restart.
//
//   ledger [UPDATES]   (1000000 by default)
//
// A writer (a copy of this program) keeps a ledger in a persistent shared heap: a
// counter of committed updates and a log of one record per update, changed under a
// vornish::mutex. This program starts the writer, SIGKILLs it a quarter of the way
// (most likely while it holds the mutex), starts it again and lets it finish. The
// restarted writer opens the heap that nobody had open any more, takes the mutex over
// from the dead holder, drops a record that was appended but not committed, checks
// every record and carries on from the counter. At the end the ledger must hold
// UPDATES whole records. The last line gives the figures: `figures total_ms=...`.
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <vornish/containers.hpp>
#include <vornish/vornish.hpp>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kPatience = std::chrono::seconds(60);  // then a writer is taken as hung

// Updates between the writer's progress lines: 256 lines in a whole run.
std::uint64_t ProgressEvery(std::uint64_t updates) { return updates / 256 > 0 ? updates / 256 : 1; }

struct Record {
    std::uint64_t sequence;  // 1, 2, ...: the record's place in the log
    std::uint64_t writer;  // the process id that wrote it
    std::uint64_t check;  // follows from the two above
    char note[40];  // "update SEQUENCE by WRITER"
};

// Invariant: records[0, committed) are whole; a record past them was being appended
// when its writer died and is not part of the ledger. The log is reserved in full, so
// appending never moves it, and the counter is one atomic word written after the record.
struct Ledger {
    Ledger(vornish::heap& heap, std::uint64_t capacity) : records(heap) { records.reserve(capacity); }

    vornish::mutex lock;  // guards everything below
    std::atomic<std::uint64_t> committed{0};
    vornish::vector<Record> records;
};

std::uint64_t CheckOf(std::uint64_t sequence, std::uint64_t writer) {
    return (sequence * 0x9E3779B97F4A7C15ull) ^ (writer * 0xC2B2AE3D27D4EB4Full);
}

Record MakeRecord(std::uint64_t sequence, std::uint64_t writer) {
    Record record{sequence, writer, CheckOf(sequence, writer), {}};
    std::snprintf(record.note, sizeof record.note, "update %llu by %llu", static_cast<unsigned long long>(sequence),
                  static_cast<unsigned long long>(writer));
    return record;
}

bool Whole(const Record& record, std::uint64_t sequence) {
    return record.sequence == sequence && record.check == CheckOf(sequence, record.writer) &&
           std::strcmp(record.note, MakeRecord(sequence, record.writer).note) == 0;
}

double MillisecondsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The writer: prints "opened MS" once it has the heap, "resumed AT TOOK_OVER MS", then
// "at N MS" every ProgressEvery updates (under the lock), then "done N MS".
int Write(const std::string& heapName, std::uint64_t updates) {
    const auto start = Clock::now();
    vornish::options persistent;
    persistent.lifetime = vornish::lifetime::persistent;
    auto heap = vornish::shared_heap::open_or_create(heapName, 128 << 20, persistent);
    std::printf("opened %.2f\n", MillisecondsSince(start));
    std::fflush(stdout);
    auto* ledger = heap.find_or_construct<Ledger>("ledger", heap, updates);
    if (!ledger) return 1;
    std::unique_lock<vornish::mutex> lock(ledger->lock);
    const bool tookOver = ledger->lock.owner_died();
    const std::uint64_t committed = ledger->committed.load();
    if (ledger->records.size() == committed + 1) ledger->records.pop_back();  // appended, never committed
    bool whole = ledger->records.size() == committed;
    for (std::uint64_t i = 0; whole && i < committed; ++i) whole = Whole(ledger->records[i], i + 1);
    if (!whole) {
        std::fprintf(stderr, "ledger: the ledger is damaged (%llu committed, %zu records)\n",
                     static_cast<unsigned long long>(committed), ledger->records.size());
        return 1;
    }
    if (tookOver) ledger->lock.mark_consistent();
    std::printf("resumed %llu %d %.2f\n", static_cast<unsigned long long>(committed), tookOver ? 1 : 0,
                MillisecondsSince(start));
    std::fflush(stdout);
    lock.unlock();

    const auto writing = Clock::now();
    const std::uint64_t self = static_cast<std::uint64_t>(getpid());
    const std::uint64_t progressEvery = ProgressEvery(updates);
    for (;;) {
        std::lock_guard<vornish::mutex> update(ledger->lock);
        const std::uint64_t sequence = ledger->committed.load(std::memory_order_relaxed) + 1;
        if (sequence > updates) break;
        ledger->records.push_back(MakeRecord(sequence, self));
        ledger->committed.store(sequence, std::memory_order_release);
        if (sequence % progressEvery == 0) {
            std::printf("at %llu %.2f\n", static_cast<unsigned long long>(sequence), MillisecondsSince(writing));
            std::fflush(stdout);
        }
    }
    std::printf("done %llu %.2f\n", static_cast<unsigned long long>(updates), MillisecondsSince(writing));
    std::fflush(stdout);
    return 0;
}

// A writer process whose standard output this one reads line by line.
class CWriter {
public:
    CWriter(const std::string& heapName, std::uint64_t updates) {
        int ends[2];
        if (pipe(ends) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, ends[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, ends[0]);
        posix_spawn_file_actions_addclose(&actions, ends[1]);
        std::vector<std::string> args = {"/proc/self/exe", "--write", heapName, std::to_string(updates)};
        std::vector<char*> argv;
        for (auto& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, args[0].c_str(), &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(ends[1]);
        output_ = ends[0];
    }
    ~CWriter() {
        Kill();
        if (output_ >= 0) close(output_);
    }
    bool Started() const { return pid_ > 0; }

    // The next line, or nothing when the writer ended or the deadline passed.
    std::optional<std::string> ReadLine(Clock::time_point deadline) {
        for (;;) {
            if (const auto end = buffer_.find('\n'); end != std::string::npos) {
                std::string line = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            pollfd ready{output_, POLLIN, 0};
            if (left <= 0 || poll(&ready, 1, static_cast<int>(left)) <= 0) return std::nullopt;
            char chunk[4096];
            const ssize_t got = read(output_, chunk, sizeof chunk);
            if (got <= 0) return std::nullopt;
            buffer_.append(chunk, static_cast<std::size_t>(got));
        }
    }

    // True when the SIGKILL ended it, false when it had ended by itself.
    bool Kill() {
        if (pid_ <= 0) return false;
        kill(pid_, SIGKILL);
        int status = 0;
        const bool reaped = waitpid(pid_, &status, 0) == pid_;
        pid_ = -1;
        return reaped && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    }

    // The exit status once it ended (-1 when killed).
    int Reap() {
        int status = 0;
        const bool reaped = pid_ > 0 && waitpid(pid_, &status, 0) == pid_;
        pid_ = -1;
        return reaped && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t pid_ = -1;
    int output_ = -1;
    std::string buffer_;
};

// The first word of a line and the numbers after it.
bool Parse(const std::string& line, const char* word, double* first, double* second = nullptr,
           double* third = nullptr) {
    char head[16] = {};
    double values[3] = {};
    const int fields = std::sscanf(line.c_str(), "%15s %lf %lf %lf", head, &values[0], &values[1], &values[2]);
    if (fields < 2 || std::strcmp(head, word) != 0) return false;
    *first = values[0];
    if (second) *second = values[1];
    if (third) *third = values[2];
    return true;
}

struct CRemoveHeap {  // the persistent heap goes when this program ends, also on failure
    std::string name;
    ~CRemoveHeap() {
        try {
            vornish::shared_heap::remove(name);
        } catch (const vornish::error& e) {
            std::fprintf(stderr, "ledger: %s\n", e.what());
        }
    }
};

int Supervise(std::uint64_t updates) {
    const std::string heapName = "ledger-" + std::to_string(getpid());
    CRemoveHeap remover{heapName};
    const auto start = Clock::now();

    // The first writer, killed once it is a quarter through; again when it had
    // finished before the kill came (a busy machine that ran the writer, not this).
    double at = 0, ms = 0;
    for (int attempt = 1;; ++attempt) {
        CWriter first(heapName, updates);
        if (!first.Started()) return 1;
        for (;;) {
            const auto line = first.ReadLine(Clock::now() + kPatience);
            if (!line) {
                std::fprintf(stderr, "ledger: the first writer ended or hung before a quarter\n");
                return 1;
            }
            if (Parse(*line, "at", &at, &ms) && at >= updates / 4) break;
        }
        // Too late when it had finished its updates (it may still have been ending).
        bool finished = !first.Kill();
        while (const auto line = first.ReadLine(Clock::now() + kPatience))
            finished = finished || line->rfind("done", 0) == 0;
        if (!finished) break;
        if (attempt == 5) {
            std::fprintf(stderr, "ledger: the first writer finished before each of 5 kills\n");
            return 1;
        }
        vornish::shared_heap::remove(heapName);
    }
    std::printf("first writer: SIGKILLed after %.0f updates (%.1f ms of writing)\n", at, ms);
    const double writeNs = ms * 1e6 / at;  // per update, lock and record included

    // The restart: it must find the ledger whole and finish it.
    const auto restart = Clock::now();
    CWriter second(heapName, updates);
    double resumedAt = 0, tookOver = 0, openMs = 0, done = 0, writeMs = 0, restartMs = -1;
    double heapMs = -1;
    while (const auto line = second.ReadLine(Clock::now() + kPatience)) {
        Parse(*line, "opened", &heapMs);
        if (Parse(*line, "resumed", &resumedAt, &tookOver, &openMs)) restartMs = MillisecondsSince(restart);
        if (Parse(*line, "done", &done, &writeMs)) break;
    }
    const int status = second.Reap();
    const double totalMs = MillisecondsSince(start);
    if (restartMs < 0 || status != 0 || done != static_cast<double>(updates)) {
        std::printf("restart: %s\n", heapMs < 0 ? "did not open the heap" : restartMs < 0 ? "did not resume" : "failed");
        std::printf("figures write_ns=%.1f survived=no\n", writeNs);
        return 3;
    }
    std::printf("restart: resumed at %.0f updates %.1f ms after its start (the heap open after %.1f ms, %s), "
                "finished %.0f more in %.1f ms\n",
                resumedAt, restartMs, heapMs, tookOver != 0 ? "took the mutex over from the dead holder" : "the mutex was free",
                updates - resumedAt, writeMs);

    // Nobody has the heap open now: the ledger is still there, whole and complete.
    vornish::options persistent;
    persistent.lifetime = vornish::lifetime::persistent;
    auto heap = vornish::shared_heap::open(heapName, persistent);
    auto* ledger = heap.find<Ledger>("ledger");
    bool whole = ledger && ledger->committed.load() == updates && ledger->records.size() == updates;
    for (std::uint64_t i = 0; whole && i < updates; ++i) whole = Whole(ledger->records[i], i + 1);
    std::printf("ledger: %llu records, %s\n", static_cast<unsigned long long>(updates), whole ? "whole" : "DAMAGED");
    if (!whole) return 1;
    std::printf("figures total_ms=%.2f write_ns=%.1f restart_ms=%.2f open_ms=%.2f resumed_at=%.0f took_over=%s survived=yes\n",
                totalMs, writeNs, restartMs, heapMs, resumedAt, tookOver != 0 ? "yes" : "no");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        if (argc == 4 && std::strcmp(argv[1], "--write") == 0) return Write(argv[2], std::strtoull(argv[3], nullptr, 10));
        const long updates = argc > 1 ? std::atol(argv[1]) : 1000000;
        if (argc > 2 || updates < 16 || updates > 1000000) {
            std::fprintf(stderr, "usage: ledger [UPDATES]   (16 to 1000000)\n");
            return 2;
        }
        return Supervise(static_cast<std::uint64_t>(updates));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "ledger: %s\n", e.what());
        return 1;
    }
}
