// A user's program with classes of its own named CHeap, CHandle, CLock and CMemory
// and a global g_pHeap, defined out of line as a program of its own would: it must
// link beside the installed library, whose internals use the same names.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <vornish/vornish.hpp>

class CHandle {
public:
    explicit CHandle(int descriptor);
    virtual ~CHandle();
    void Close();
    int handle;
};
CHandle::CHandle(int descriptor) : handle(descriptor) {}
CHandle::~CHandle() { Close(); }
void CHandle::Close() { handle = -1; }

class CLock {
public:
    virtual ~CLock();
    void Enter();
    void Leave();
    int depth = 0;
};
CLock::~CLock() = default;
void CLock::Enter() { ++depth; }
void CLock::Leave() { --depth; }

class CMemory {
public:
    explicit CMemory(uint32_t bytes);
    virtual ~CMemory();
    virtual bool Commit(unsigned char* address, uint32_t length);
    virtual void Free();
    unsigned char* base;
    uint32_t size;
};
CMemory::CMemory(uint32_t bytes) : base(static_cast<unsigned char*>(std::malloc(bytes))), size(bytes) {}
CMemory::~CMemory() { CMemory::Free(); }
bool CMemory::Commit(unsigned char* address, uint32_t length) { return address >= base && address + length <= base + size; }
void CMemory::Free() {
    std::free(base);
    base = nullptr;
}

class CHeap {
public:
    CHeap(CMemory* memory, CLock* lock, bool format, void* journal);
    void* Alloc(int32_t n);
    void Free(void* p);
    CMemory* memory;
    CLock* lock;
    uint32_t used = 0;
};
CHeap::CHeap(CMemory* m, CLock* l, bool, void*) : memory(m), lock(l) {}
void* CHeap::Alloc(int32_t n) {
    lock->Enter();
    void* p = used + static_cast<uint32_t>(n) <= memory->size ? memory->base + used : nullptr;
    if (p) used += static_cast<uint32_t>(n);
    lock->Leave();
    return p;
}
void CHeap::Free(void*) {}

CHeap* g_pHeap = nullptr;

int main() {
    CMemory memory(4096);
    CLock lock;
    CHeap mine(&memory, &lock, true, nullptr);
    g_pHeap = &mine;
    CHandle handle(0);
    if (!g_pHeap->Alloc(64)) return 1;

    try {
        vornish::private_heap own(1 << 20);
        void* p = own.allocate(100);
        const bool privateOk = p && own.check().ok;
        own.deallocate(p);

        vornish::options opts;
        opts.object_namespace = "user-names-" + std::to_string(::getpid());
        auto shared = vornish::shared_heap::open_or_create("user-names", 1 << 20, opts);
        unsigned* counter = shared.find_or_construct<unsigned>("counter", 41u);
        const bool sharedOk = counter && ++*counter == 42 && shared.check().ok && shared.stats().used_blocks > 0;
        if (!privateOk || !sharedOk) {
            std::fprintf(stderr, "user-names: the library's heaps misbehaved\n");
            return 1;
        }
    } catch (const vornish::error& e) {
        std::fprintf(stderr, "user-names: %s\n", e.what());
        return 1;
    }
    std::printf("user-names: own CHeap, CHandle, CLock, CMemory and g_pHeap beside the library\n");
    return 0;
}
