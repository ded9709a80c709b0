// COwnerGuard: mutual exclusion between one owning thread, whose side costs no atomic
// read-modify-write and no fence instruction, and rare visits by other threads.
#pragma once

#include <atomic>
#include <mutex>
#include <thread>

// The owner marks itself inside (a plain store), then reads whether a visitor is in;
// a visitor marks itself in, then reads whether the owner is inside. Each side needs
// its store ordered before its load, or both could enter. The visitor pays for both:
// membarrier() makes every running thread of the process pass a full barrier, so the
// owner needs only a compiler barrier. Where the system has no membarrier (or under
// the thread sanitizer, which does not model it) both sides use sequentially
// consistent operations instead. Visitors exclude each other with a mutex.
class COwnerGuard {
public:
    void Enter() {
        for (;;) {
            StoreThenFence(inside, true);
            if (!visitor.load(std::memory_order_acquire)) return;
            inside.store(false, std::memory_order_release);
            while (visitor.load(std::memory_order_acquire)) std::this_thread::yield();
        }
    }
    void Leave() { inside.store(false, std::memory_order_release); }

    void Visit() {
        visitors.lock();
        visitor.store(true, std::memory_order_seq_cst);
        HeavyFence();
        while (inside.load(std::memory_order_acquire)) std::this_thread::yield();
    }
    void EndVisit() {
        visitor.store(false, std::memory_order_release);
        visitors.unlock();
    }

    // Registers the process for membarrier(); again in a forked child.
    static void Prepare();

private:
    static void StoreThenFence(std::atomic<bool>& flag, bool value) {
#if defined(__SANITIZE_THREAD__)
        flag.store(value, std::memory_order_seq_cst);
#else
        flag.store(value, std::memory_order_relaxed);
        if (g_asymmetric.load(std::memory_order_relaxed))
            std::atomic_signal_fence(std::memory_order_seq_cst);
        else
            std::atomic_thread_fence(std::memory_order_seq_cst);
#endif
    }
    static void HeavyFence();

    static std::atomic<bool> g_asymmetric;  // membarrier() is registered for this process

    std::atomic<bool> inside{false};   // the owner is in an operation
    std::atomic<bool> visitor{false};  // another thread is in, or wants in
    std::mutex visitors;
};
