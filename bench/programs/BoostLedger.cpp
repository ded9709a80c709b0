// The ledger of examples/ledger.cpp written with Boost.Interprocess: the same writer,
// records, kill a quarter of the way and restart, in a managed_shared_memory segment
// (kept until it is removed) under an interprocess_mutex. Boost's mutex is a
// process-shared pthread mutex without the robust attribute: when the writer was killed
// while it held it, the restart waits for it for ever. This program gives the restart
// HANG_SECONDS, then kills it and says so.
//
//   boost-ledger [UPDATES [HANG_SECONDS]]   (1000000 updates, 10 s by default)
#include <unistd.h>

#include <atomic>
#include <boost/interprocess/allocators/allocator.hpp>
#include <boost/interprocess/containers/vector.hpp>
#include <boost/interprocess/managed_shared_memory.hpp>
#include <boost/interprocess/sync/interprocess_mutex.hpp>
#include <boost/interprocess/sync/scoped_lock.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "BoostSegment.h"
#include "ChildProcess.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kPatience = std::chrono::seconds(60);

std::uint64_t ProgressEvery(std::uint64_t updates) { return updates / 256 > 0 ? updates / 256 : 1; }

struct Record {
    std::uint64_t sequence;
    std::uint64_t writer;
    std::uint64_t check;
    char note[40];
};

// As in examples/ledger.cpp: records past `committed` were never committed.
struct Ledger {
    Ledger(Segment::segment_manager* segment, std::uint64_t capacity) : records(segment) { records.reserve(capacity); }

    bip::interprocess_mutex lock;
    std::atomic<std::uint64_t> committed{0};
    bip::vector<Record, Allocator<Record>> records;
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

int Write(const std::string& segmentName, std::uint64_t updates) {
    const auto start = Clock::now();
    Segment segment(bip::open_or_create, segmentName.c_str(), 128 << 20);
    std::printf("opened\n");
    std::fflush(stdout);
    auto* ledger = segment.find_or_construct<Ledger>("ledger")(segment.get_segment_manager(), updates);
    std::printf("found\n");
    std::fflush(stdout);
    Lock lock(ledger->lock);
    const std::uint64_t committed = ledger->committed.load();
    if (ledger->records.size() == committed + 1) ledger->records.pop_back();
    bool whole = ledger->records.size() == committed;
    for (std::uint64_t i = 0; whole && i < committed; ++i) whole = Whole(ledger->records[i], i + 1);
    if (!whole) {
        std::fprintf(stderr, "boost-ledger: the ledger is damaged (%llu committed, %zu records)\n",
                     static_cast<unsigned long long>(committed), ledger->records.size());
        return 1;
    }
    std::printf("resumed %llu 0 %.2f\n", static_cast<unsigned long long>(committed), MillisecondsSince(start));
    std::fflush(stdout);
    lock.unlock();

    const auto writing = Clock::now();
    const std::uint64_t self = static_cast<std::uint64_t>(getpid());
    const std::uint64_t progressEvery = ProgressEvery(updates);
    for (;;) {
        Lock update(ledger->lock);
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

struct CRemoveSegment {
    std::string name;
    ~CRemoveSegment() { bip::shared_memory_object::remove(name.c_str()); }
};

int Supervise(std::uint64_t updates, int hangSeconds) {
    const std::string segmentName = "boost-ledger-" + std::to_string(getpid());
    CRemoveSegment remover{segmentName};
    const auto start = Clock::now();

    double at = 0, ms = 0;
    for (int attempt = 1;; ++attempt) {  // as in examples/ledger.cpp
        CChildProcess first({"--write", segmentName, std::to_string(updates)}, true);
        if (!first.Started()) return 1;
        for (;;) {
            const auto line = first.ReadLine(Clock::now() + kPatience);
            if (!line) {
                std::fprintf(stderr, "boost-ledger: the first writer ended or hung before a quarter\n");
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
            std::fprintf(stderr, "boost-ledger: the first writer finished before each of 5 kills\n");
            return 1;
        }
        bip::shared_memory_object::remove(segmentName.c_str());
    }
    std::printf("first writer: SIGKILLed after %.0f updates (%.1f ms of writing)\n", at, ms);
    const double writeNs = ms * 1e6 / at;  // per update, lock and record included

    const auto restart = Clock::now();
    CChildProcess second({"--write", segmentName, std::to_string(updates)}, true);
    double resumedAt = 0, tookOver = 0, openMs = 0, done = 0, writeMs = 0, restartMs = -1;
    std::string reached = "did not open the segment";
    const auto deadline = Clock::now() + std::chrono::seconds(hangSeconds);
    while (const auto line = second.ReadLine(restartMs < 0 ? deadline : Clock::now() + kPatience)) {
        if (*line == "opened") reached = "opened the segment, hung finding the ledger (the segment's own mutex)";
        if (*line == "found") reached = "found the ledger, hung taking its mutex, which the killed writer held";
        if (Parse(*line, "resumed", &resumedAt, &tookOver, &openMs)) restartMs = MillisecondsSince(restart);
        if (Parse(*line, "done", &done, &writeMs)) break;
    }
    second.Kill();  // reaps it; a writer that finished is gone already
    const double totalMs = MillisecondsSince(start);
    if (restartMs < 0 || done != static_cast<double>(updates)) {
        std::printf("restart: %s; killed after %d s\n", restartMs < 0 ? reached.c_str() : "failed", hangSeconds);
        std::printf("figures write_ns=%.1f survived=no\n", writeNs);
        return 3;
    }
    std::printf("restart: resumed at %.0f updates %.1f ms after its start (the mutex was free: the kill came outside it), "
                "finished %.0f more in %.1f ms\n",
                resumedAt, restartMs, updates - resumedAt, writeMs);

    Segment segment(bip::open_only, segmentName.c_str());
    auto* ledger = segment.find<Ledger>("ledger").first;
    bool whole = ledger && ledger->committed.load() == updates && ledger->records.size() == updates;
    for (std::uint64_t i = 0; whole && i < updates; ++i) whole = Whole(ledger->records[i], i + 1);
    std::printf("ledger: %llu records, %s\n", static_cast<unsigned long long>(updates), whole ? "whole" : "DAMAGED");
    if (!whole) return 1;
    std::printf("figures total_ms=%.2f write_ns=%.1f restart_ms=%.2f resumed_at=%.0f took_over=no survived=yes\n", totalMs, writeNs,
                restartMs,
                resumedAt);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        if (argc == 4 && std::strcmp(argv[1], "--write") == 0) return Write(argv[2], std::strtoull(argv[3], nullptr, 10));
        const long updates = argc > 1 ? std::atol(argv[1]) : 1000000;
        const long hangSeconds = argc > 2 ? std::atol(argv[2]) : 10;
        if (argc > 3 || updates < 16 || updates > 1000000 || hangSeconds < 1 || hangSeconds > 3600) {
            std::fprintf(stderr, "usage: boost-ledger [UPDATES [HANG_SECONDS]]   (16 to 1000000 updates)\n");
            return 2;
        }
        return Supervise(static_cast<std::uint64_t>(updates), static_cast<int>(hangSeconds));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "boost-ledger: %s\n", e.what());
        return 1;
    }
}
