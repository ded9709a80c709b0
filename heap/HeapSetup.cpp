// CHeapSetup: the lock and the region of a mode, and the heap over them.
#include "heap/HeapSetup.h"

#include <cerrno>

#include "heap/BlockView.h"
#include "sys/NamedObject.h"
#include "sys/ObjectNames.h"
#include "sys/Platform.h"

namespace vornish::core {

namespace {

// Whether the blocks tile the region from offset 32 to its end, each naming itself.
bool BlocksTile(const CMemory& m) {
    bool tiled = true;
    const CBlockWalkEnd end = WalkBlocks(CRegionWords{m.base, m.size},
                                         [&](uint32_t o, CConstBlockView b) { tiled = tiled && b.SelfOffset() == o; });
    return tiled && !end.fault;
}

}  // namespace

CHeapSetup::CHeapSetup(int mode, int32_t pages, const CHeapNames& names, const CSharedOpening& opening) {
    // The format cannot describe a larger region (freeBytes would wrap), and a shared
    // one would keep that size for every later opener.
    if (pages > 0 && uint64_t{sys::PageSize()} * static_cast<uint64_t>(pages) > kMaxRegionSize) {
        Fail(CSetupFault::tooLarge, "heap region: " + std::to_string(pages) +
                                        " pages are more than the heap format can hold (2 GiB)");
        return;
    }
    if (mode == 0 || mode == 1)
        SetupPrivate(mode, pages);
    else
        SetupShared(pages, names, opening);
}

CHeapSetup::CHeapSetup(std::unique_ptr<CMemory> region, bool threadLock) : memory(std::move(region)) {
    created = true;
    if (memory->size > kMaxRegionSize) {
        Fail(CSetupFault::tooLarge, "heap region: more than the heap format can hold (2 GiB)");
        return;
    }
    if (threadLock) lock = std::make_unique<CThreadLock>();
    heap = std::make_unique<CHeap>(memory.get(), lock.get(), true, nullptr);
}

void CHeapSetup::Fail(CSetupFault why, std::string text, const CSysError& cause) {
    fault = why;
    failure = std::move(text);
    sysError = cause;
}

void CHeapSetup::SetupPrivate(int mode, int32_t pages) {
    created = true;
    if (mode == 1) lock = std::make_unique<CThreadLock>();
    auto region = std::make_unique<CVirtualMemory>();
    region->Create(pages);
    CVirtualMemory& made = *region;
    memory = std::move(region);
    if (!made.base) {
        Fail(CSetupFault::region, made.Error().Text(), made.Error());
        return;
    }
    // No thread dies alone, so a private heap keeps no journal.
    heap = std::make_unique<CHeap>(memory.get(), lock.get(), true, nullptr);
}

void CHeapSetup::SetupShared(int32_t pages, const CHeapNames& names, const CSharedOpening& opening) {
    // A heap removed between the opening of its lock and of its region is opened again.
    for (int attempt = 0; attempt < 8; ++attempt) {
        if (TrySetupShared(pages, names, opening)) return;
        heap.reset();
        memory.reset();
        lock.reset();
    }
    Fail(CSetupFault::region, "heap region: removed again and again while it was opened");
}

bool CHeapSetup::TrySetupShared(int32_t pages, const CHeapNames& names, const CSharedOpening& opening) {
    const std::string objectNamespace = opening.objectNamespace.empty() ? sys::ObjectNamespace() : opening.objectNamespace;
    auto processLock =
        std::make_unique<CProcessLock>(names.lock.c_str(), objectNamespace, CLockOpening{opening.groupAccess, false, opening.keep});
    CProcessLock& named = *processLock;
    lock = std::move(processLock);
    // A lock that locks nothing would let processes corrupt the shared heap.
    if (!named.IsValid()) {
        Fail(CSetupFault::lock, "heap lock: " + named.Error().Text(), named.Error());
        return true;
    }
    auto region = std::make_unique<CSharedMemory>();
    CSharedMemory& shared = *region;
    memory = std::move(region);
    // Held from before the region is opened until it is formatted, so no process can
    // attach to a region that its creator has not formatted yet. The heap's
    // constructor enters the lock again, which only nests.
    if (!named.EnterWithin(opening.lockWait)) {
        Fail(CSetupFault::lockTimeout, "heap lock: not had within the wait limit");
        return true;
    }
    struct CLeaveAtEnd {
        CLock& held;
        ~CLeaveAtEnd() { held.Leave(); }
    } leave{named};
    // The region is opened under the guard only while the lock's name still names this
    // lock: after a remove, a region made under the removed lock would be found by
    // others with a lock of their own.
    bool removed = false;
    shared.keep = opening.keep;
    shared.hugePagesAtCreation = opening.hugePagesAtCreation;
    shared.precondition = [&](CSysError& err) {
        removed = !sys::StillNamed(named.ObjectName(), named.mutex.handle);
        if (removed) err.Set("the heap was removed while it was opened", EAGAIN);
        return !removed;
    };
    shared.CreateIn(objectNamespace, pages, names.region.c_str(), opening.openOnly, opening.groupAccess);
    shared.precondition = nullptr;
    if (removed) return false;
    if (!shared.base) {
        Fail(CSetupFault::region, "heap region: " + shared.Error().Text(), shared.Error());
        return true;
    }
    created = shared.created;
    kept = shared.kept;
    noLiveUser = !created && shared.foundUnused;
    // The region's lifetime is the heap's: a lock object left of another lifetime (its
    // maker died before it made the region) follows it.
    if (named.Kept() != kept) sys::SetKept(named.mutex.handle, kept);
    heap = std::make_unique<CHeap>(memory.get(), lock.get(), created, named.SharedWord());
    // The journal lives in the lock's object, the heap in the region's. A region that
    // outlived its lock object (a process kept the region while every user of the lock
    // died, the last perhaps in the middle of an operation) lost its journal: a heap
    // that fails the check is then recovered as after an interrupted operation. (A
    // region whose blocks do not even tile is no heap to recover; its user refuses it.)
    if (named.Created() && !created && !heap->Check().ok && BlocksTile(*memory))
        named.SharedWord()->store(CHeap::kInProgress, std::memory_order_relaxed);
    // Whatever the journal asks for is done here, before the set-up hands the heap out.
    heap->RecoverIfInterrupted();
    // A heap that a crash left beyond repair hands out nothing; joining it would only
    // look like a working set-up.
    if (heap->Refused()) {
        Fail(CSetupFault::refused, "heap region: refused since a crash left its blocks damaged");
        heap.reset();
    }
    return true;
}

CHeapSetup::CHeapSetup(const std::string& path, uint64_t bytes, const CFileOpening& opening) {
    if (bytes > kMaxRegionSize) {
        Fail(CSetupFault::tooLarge, "heap file: more than the heap format can hold (2 GiB)");
        return;
    }
    auto region = std::make_unique<vornish::core::CFileMemory>();
    file = region.get();
    memory = std::move(region);
    if (!file->Create(path, bytes, opening.openOnly, opening.groupAccess, opening.lockWait)) {
        Fail(file->Error().code == ETIMEDOUT ? CSetupFault::lockTimeout : CSetupFault::region,
             "heap file: " + file->Error().Text(), file->Error());
        return;
    }
    created = file->created;
    kept = true;
    noLiveUser = !created && file->foundUnused;
    auto processLock = std::make_unique<CProcessLock>(file->LockRecord(), file->foundUnused, path);
    CProcessLock& inFile = *processLock;
    lock = std::move(processLock);
    if (!inFile.IsValid()) {
        Fail(CSetupFault::lock, "heap file's lock: " + inFile.Error().Text(), inFile.Error());
        return;
    }
    heap = std::make_unique<CHeap>(memory.get(), lock.get(), created, inFile.SharedWord());
    heap->RecoverIfInterrupted();
    if (heap->Refused()) {
        Fail(CSetupFault::refused, "heap file: refused since a crash left its blocks damaged");
        heap.reset();
    }
}

CHeapSetup::~CHeapSetup() {
    heap.reset();
    if (file) lock.reset();
    memory.reset();
    lock.reset();
}

void CHeapSetup::EndOpening() {
    if (file) file->EndSetUp();
}

}  // namespace vornish::core
