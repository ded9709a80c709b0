// The work queue of examples/workqueue.cpp written with Boost.Interprocess: the same
// jobs, queue bound, checks and figures, in a managed_shared_memory segment under an
// interprocess_mutex, with interprocess_conditions to wait on.
//
//   boost-workqueue [JOBS [CONSUMERS]]   (200000 jobs, 4 consumers by default)
#include <unistd.h>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/interprocess/allocators/allocator.hpp>
#include <boost/interprocess/containers/deque.hpp>
#include <boost/interprocess/containers/string.hpp>
#include <boost/interprocess/containers/vector.hpp>
#include <boost/interprocess/managed_shared_memory.hpp>
#include <boost/interprocess/sync/interprocess_condition.hpp>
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

constexpr std::size_t kQueueBound = 1024;
constexpr std::size_t kPayloadBytes = 48;

struct WorkQueue {
    WorkQueue(Segment::segment_manager* segment, std::uint64_t jobCount)
        : pending(segment), taken(jobCount, 0, segment) {}

    bip::interprocess_mutex lock;
    bip::interprocess_condition notEmpty;
    bip::interprocess_condition notFull;
    bip::interprocess_condition changed;
    bip::deque<String, Allocator<String>> pending;
    bip::vector<std::uint8_t, Allocator<std::uint8_t>> taken;
    std::uint32_t consumersReady = 0;
    std::uint32_t consumersDone = 0;
    bool closed = false;
};

std::string Payload(std::uint64_t job) {
    char text[kPayloadBytes + 1];
    std::snprintf(text, sizeof text, "job %010llu ", static_cast<unsigned long long>(job));
    for (std::size_t i = 15; i < kPayloadBytes; ++i) text[i] = static_cast<char>('a' + (job + i) % 26);
    text[kPayloadBytes] = '\0';
    return text;
}

std::uint64_t JobOf(const String& payload) { return std::strtoull(payload.c_str() + 4, nullptr, 10); }

struct CRemoveSegment {
    std::string name;
    ~CRemoveSegment() { bip::shared_memory_object::remove(name.c_str()); }
};

int Consume(const std::string& segmentName) {
    Segment segment(bip::open_only, segmentName.c_str());
    auto* queue = segment.find<WorkQueue>("queue").first;
    if (!queue) return 1;
    {
        Lock lock(queue->lock);
        ++queue->consumersReady;
        queue->changed.notify_all();
    }
    for (;;) {
        String job(segment.get_segment_manager());
        std::uint64_t number = 0;
        {
            Lock lock(queue->lock);
            if (!queue->notEmpty.timed_wait(lock, Patience(), [&] { return !queue->pending.empty() || queue->closed; }))
                return 1;
            if (queue->pending.empty()) {
                ++queue->consumersDone;
                queue->changed.notify_all();
                return 0;
            }
            job = std::move(queue->pending.front());
            queue->pending.pop_front();
            number = JobOf(job);
            if (number < queue->taken.size()) ++queue->taken[number];
            queue->notFull.notify_one();
        }
        if (number >= queue->taken.size() || job != Payload(number).c_str()) {
            std::fprintf(stderr, "boost-workqueue: a damaged job: \"%s\"\n", job.c_str());
            Lock lock(queue->lock);
            ++queue->consumersDone;
            queue->changed.notify_all();
            return 1;
        }
    }
}

int Produce(std::uint64_t jobCount, std::uint32_t consumerCount) {
    const std::string segmentName = "boost-workqueue-" + std::to_string(getpid());
    CRemoveSegment remover{segmentName};
    Segment segment(bip::create_only, segmentName.c_str(), 64 << 20);
    auto* queue = segment.find_or_construct<WorkQueue>("queue")(segment.get_segment_manager(), jobCount);
    std::vector<CChildProcess> consumers;
    for (std::uint32_t i = 0; i < consumerCount; ++i) consumers.emplace_back(std::vector<std::string>{"--consume", segmentName}, false);

    bool ok = true;
    for (auto& consumer : consumers) ok = ok && consumer.Started();
    const auto everyone = [&](Lock& lock, const std::uint32_t& count) {
        return queue->changed.timed_wait(lock, Patience(), [&] { return count == consumerCount; });
    };
    {
        Lock lock(queue->lock);
        ok = ok && everyone(lock, queue->consumersReady);
    }
    const auto start = std::chrono::steady_clock::now();
    for (std::uint64_t job = 0; ok && job < jobCount; ++job) {
        const std::string text = Payload(job);
        Lock lock(queue->lock);
        ok = queue->notFull.timed_wait(lock, Patience(), [&] { return queue->pending.size() < kQueueBound; });
        if (ok) queue->pending.emplace_back(text.c_str(), segment.get_segment_manager());
        queue->notEmpty.notify_one();
    }
    {
        Lock lock(queue->lock);
        queue->closed = true;
        queue->notEmpty.notify_all();
        ok = ok && everyone(lock, queue->consumersDone);  // the consumers end on the close anyway
    }
    const auto end = std::chrono::steady_clock::now();
    for (auto& consumer : consumers) ok = consumer.Reap() == 0 && ok;
    std::uint64_t once = 0;
    for (std::uint8_t times : queue->taken) once += times == 1;
    segment.destroy<WorkQueue>("queue");
    const double ms = std::chrono::duration<double, std::milli>(end - start).count();
    std::printf("%llu jobs through %u consumers in %.1f ms; taken exactly once: %llu\n",
                static_cast<unsigned long long>(jobCount), consumerCount, ms, static_cast<unsigned long long>(once));
    if (!ok || once != jobCount) {
        std::fprintf(stderr, "boost-workqueue: FAILED (a consumer failed or timed out, or a job was lost or taken twice)\n");
        return 1;
    }
    std::printf("figures drain_ms=%.2f jobs=%llu\n", ms, static_cast<unsigned long long>(jobCount));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        if (argc == 3 && std::strcmp(argv[1], "--consume") == 0) return Consume(argv[2]);
        const long jobs = argc > 1 ? std::atol(argv[1]) : 200000;
        const long consumers = argc > 2 ? std::atol(argv[2]) : 4;
        if (argc > 3 || jobs <= 0 || consumers <= 0 || consumers > 64) {
            std::fprintf(stderr, "usage: boost-workqueue [JOBS [CONSUMERS]]\n");
            return 2;
        }
        return Produce(static_cast<std::uint64_t>(jobs), static_cast<std::uint32_t>(consumers));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "boost-workqueue: %s\n", e.what());
        return 1;
    }
}
