// Thread identities of the mutex's lock word: the thread's start time and the boot's id, hashed.
#include "lib/ThreadIdentity.h"

#include <fcntl.h>
#include <unistd.h>

#include "sys/Platform.h"
#include "sys/ThreadStart.h"

namespace vornish::core {
namespace {

// The boot's id (/proc/sys/kernel/random/boot_id) hashed, so that a thread of a later
// boot with the same id and start time as a dead holder differs from it; 0 unreadable.
uint64_t ReadBootHash() noexcept {
    char text[64] = {};
    const int fd = ::open("/proc/sys/kernel/random/boot_id", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    const ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    uint64_t h = 14695981039346656037ull;  // FNV-1a
    for (ssize_t i = 0; i < n; ++i) h = (h ^ static_cast<unsigned char>(text[i])) * 1099511628211ull;
    return n > 0 ? h : 0;
}

uint64_t BootHash() noexcept {
    static const uint64_t hash = ReadBootHash();
    return hash;
}

uint64_t MakeIdentity(uint32_t tid, uint64_t startTicks) noexcept {
    uint64_t z = BootHash() ^ (startTicks + 0x9E3779B97F4A7C15ull);  // splitmix64's finaliser
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    return (z & 0xFFFFFFFF00000000ull) | (tid & kThreadIdBits);
}

constinit thread_local ThreadIdentity t_identity = 0;

}  // namespace

// The tick rule of CurrentThreadStart makes the identity of a later thread with the
// same id differ from a dead holder's (unless the 32-bit hashes of two start times
// collide), so that a taker beside the living impostor takes the mutex over and the
// impostor's own lock is not the dead holder's second one.
ThreadIdentity CurrentThreadIdentity() noexcept {
    const uint32_t tid = sys::CurrentThreadId();
    const ThreadIdentity cached = t_identity;
    if (cached != 0 && ThreadIdOf(cached) == tid) [[likely]] return cached;
    t_identity = MakeIdentity(tid, sys::CurrentThreadStart().startTicks);
    return t_identity;
}

bool ThreadHasEnded(ThreadIdentity identity) noexcept {
    return sys::ThreadHasEnded(ThreadIdOf(identity), identity, MakeIdentity);
}

}  // namespace vornish::core
