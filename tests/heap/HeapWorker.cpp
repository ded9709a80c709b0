// vornish-heap-worker: one of several processes that allocate and release in one shared heap.
//
//   vornish-heap-worker SEED STEPS
// Sets the heap up in mode 2 (the named region and lock of the namespace in force),
// prints "ready created=<0|1>", waits for a line "go", then makes STEPS random
// allocations and releases whose payloads carry a pattern of their offset, verified
// before each release, with a check of the whole heap now and then. At the end it
// releases what it holds and prints "done faults=<n> full=<n>": faults are overwritten
// payloads, refused releases and failed checks (first one on standard error); full
// counts allocations the heap had no room for.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "setup/ProgramHeapContext.h"
#include "tests/support/PrivateHeap.h"

namespace vornish::core {

int RunHeapWorker(int argc, char** argv) {
    if (argc != 3) return 2;
    const uint64_t seed = std::strtoull(argv[1], nullptr, 10);
    const long steps = std::strtol(argv[2], nullptr, 10);
    static CHeapTest context;
    CHeap* heap = context.Setup(2, false);
    if (!heap) {
        std::printf("setup failed %s\n", context.failure.c_str());
        return 1;
    }
    const auto* region = static_cast<CSharedMemory*>(context.memory);
    std::printf("ready created=%d\n", region->created ? 1 : 0);
    std::fflush(stdout);
    std::string line;
    if (!std::getline(std::cin, line) || line != "go") return 1;

    struct Live {
        unsigned char* p;
        uint32_t n;
    };
    std::vector<Live> live;
    std::mt19937_64 random(seed);
    int faults = 0, full = 0;
    auto fault = [&](const std::string& what) {
        if (faults++ == 0) std::fprintf(stderr, "worker %llu: %s\n", static_cast<unsigned long long>(seed), what.c_str());
    };
    auto release = [&](size_t i) {
        const Live b = live[i];
        const uint32_t offset = heap->PtrToOffset(b.p);
        if (!HasPattern(b.p, offset, b.n)) fault("payload at " + std::to_string(offset) + " overwritten");
        const uint32_t rejected = heap->rejectedFrees;
        heap->Free(b.p);
        if (heap->rejectedFrees != rejected) fault("release at " + std::to_string(offset) + " refused");
        live[i] = live.back();
        live.pop_back();
    };
    for (long step = 0; step < steps; ++step) {
        if (live.size() < 150 && (live.empty() || random() % 2 == 0)) {
            const auto n = static_cast<uint32_t>(1 + random() % 8192);
            auto* p = static_cast<unsigned char*>(heap->Alloc(static_cast<int32_t>(n)));
            if (!p) {
                ++full;
                continue;
            }
            FillPattern(p, heap->PtrToOffset(p), n);
            live.push_back({p, n});
        } else {
            release(random() % live.size());
        }
        if (step % 5000 == 0) {
            const CHeapReport report = heap->Check();
            if (!report.ok) fault("check: " + report.fault + " at " + std::to_string(report.faultOffset));
        }
    }
    while (!live.empty()) release(live.size() - 1);
    std::printf("done faults=%d full=%d\n", faults, full);
    std::fflush(stdout);
    context.Release();
    return 0;
}

}  // namespace vornish::core

int main(int argc, char** argv) { return vornish::core::RunHeapWorker(argc, argv); }
