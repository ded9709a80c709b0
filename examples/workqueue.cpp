// Example: a work queue that one producer fills and consumer processes drain.
//
//   workqueue [JOBS [CONSUMERS]]   (200000 jobs, 4 consumers by default)
//
// The producer makes a shared heap with a bounded queue of jobs in it, starts the
// consumers (copies of this program), puts the jobs in and waits until they are drained.
// Each job is a string of 48 bytes in the heap that names its number and carries a
// pattern derived from it; a consumer takes it out, checks the pattern and gives the
// block back. Nobody polls: a consumer that finds the queue empty, and the producer that
// finds it full, wait on a vornish::condition. At the end every job must have been taken
// exactly once. The last line gives the figures: `figures drain_ms=... jobs=...`.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <vornish/containers.hpp>
#include <vornish/vornish.hpp>

extern char** environ;

namespace {

constexpr std::size_t kQueueBound = 1024;
constexpr std::size_t kPayloadBytes = 48;  // longer than a string's inline room: a block each
constexpr auto kPatience = std::chrono::seconds(60);  // then the other side is taken as gone

struct WorkQueue {
    WorkQueue(vornish::heap& heap, std::uint64_t jobCount) : pending(heap), taken(jobCount, 0, heap) {}

    vornish::mutex lock;  // guards everything below
    vornish::condition notEmpty;  // a job came in, or the queue closed
    vornish::condition notFull;  // a job went out
    vornish::condition changed;  // a consumer arrived or left
    vornish::deque<vornish::string> pending;
    vornish::vector<std::uint8_t> taken;  // per job: how many times a consumer took it
    std::uint32_t consumersReady = 0;
    std::uint32_t consumersDone = 0;
    bool closed = false;  // no more jobs will come
};

// "job 0000000042 " and then letters that follow from the number.
std::string Payload(std::uint64_t job) {
    char text[kPayloadBytes + 1];
    std::snprintf(text, sizeof text, "job %010llu ", static_cast<unsigned long long>(job));
    for (std::size_t i = 15; i < kPayloadBytes; ++i) text[i] = static_cast<char>('a' + (job + i) % 26);
    text[kPayloadBytes] = '\0';
    return text;
}

std::uint64_t JobOf(const vornish::string& payload) { return std::strtoull(payload.c_str() + 4, nullptr, 10); }

int Consume(const std::string& heapName) {
    auto heap = vornish::shared_heap::open(heapName);
    auto* queue = heap.find<WorkQueue>("queue");
    if (!queue) return 1;
    {
        std::lock_guard<vornish::mutex> lock(queue->lock);
        ++queue->consumersReady;
        queue->changed.notify_all();
    }
    for (;;) {
        vornish::string job(heap);  // declared first: its block goes back after the lock is given up
        std::uint64_t number = 0;
        {
            std::unique_lock<vornish::mutex> lock(queue->lock);
            if (!queue->notEmpty.wait_for(lock, kPatience, [&] { return !queue->pending.empty() || queue->closed; }))
                return 1;
            if (queue->pending.empty()) {  // closed and drained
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
            std::fprintf(stderr, "workqueue: a damaged job: \"%s\"\n", job.c_str());
            std::lock_guard<vornish::mutex> lock(queue->lock);
            ++queue->consumersDone;  // the producer learns of it from the count of jobs taken
            queue->changed.notify_all();
            return 1;
        }
    }
}

pid_t SpawnConsumer(const std::string& heapName) {
    std::string self = "/proc/self/exe", role = "--consume";
    char* argv[] = {self.data(), role.data(), const_cast<char*>(heapName.c_str()), nullptr};
    pid_t pid = -1;
    return posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, environ) == 0 ? pid : -1;
}

int Produce(std::uint64_t jobCount, std::uint32_t consumerCount) {
    const std::string heapName = "workqueue-" + std::to_string(getpid());
    auto heap = vornish::shared_heap::open_or_create(heapName, 64 << 20);
    auto* queue = heap.find_or_construct<WorkQueue>("queue", heap, jobCount);
    if (!queue) return 1;
    std::vector<pid_t> consumers;
    for (std::uint32_t i = 0; i < consumerCount; ++i)
        if (pid_t pid = SpawnConsumer(heapName); pid > 0) consumers.push_back(pid);

    bool ok = consumers.size() == consumerCount;
    const auto everyone = [&](std::unique_lock<vornish::mutex>& lock, const std::uint32_t& count) {
        return queue->changed.wait_for(lock, kPatience, [&] { return count == consumerCount; });
    };
    {
        std::unique_lock<vornish::mutex> lock(queue->lock);
        ok = ok && everyone(lock, queue->consumersReady);
    }
    const auto start = std::chrono::steady_clock::now();
    for (std::uint64_t job = 0; ok && job < jobCount; ++job) {
        const std::string text = Payload(job);  // made outside the lock
        std::unique_lock<vornish::mutex> lock(queue->lock);
        ok = queue->notFull.wait_for(lock, kPatience, [&] { return queue->pending.size() < kQueueBound; });
        if (ok) queue->pending.emplace_back(text.c_str(), heap);
        queue->notEmpty.notify_one();
    }
    {
        std::unique_lock<vornish::mutex> lock(queue->lock);
        queue->closed = true;
        queue->notEmpty.notify_all();
        ok = ok && everyone(lock, queue->consumersDone);  // the consumers end on the close anyway
    }
    const auto end = std::chrono::steady_clock::now();
    for (pid_t pid : consumers) {
        int status = 0;
        ok = waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0 && ok;
    }
    std::uint64_t once = 0;
    for (std::uint8_t times : queue->taken) once += times == 1;
    heap.destroy<WorkQueue>("queue");
    const double ms = std::chrono::duration<double, std::milli>(end - start).count();
    std::printf("%llu jobs through %u consumers in %.1f ms; taken exactly once: %llu\n",
                static_cast<unsigned long long>(jobCount), consumerCount, ms, static_cast<unsigned long long>(once));
    if (!ok || once != jobCount) {
        std::fprintf(stderr, "workqueue: FAILED (a consumer failed or timed out, or a job was lost or taken twice)\n");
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
            std::fprintf(stderr, "usage: workqueue [JOBS [CONSUMERS]]\n");
            return 2;
        }
        return Produce(static_cast<std::uint64_t>(jobs), static_cast<std::uint32_t>(consumers));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "workqueue: %s\n", e.what());
        return 1;
    }
}
