// CHeapSetup: the lock and the region of a mode, and the heap of the chosen format over them.
#include "setup/HeapSetup.h"

#include <cerrno>

#include "heap/ClassicHeap.h"
#include "setup/FormatRegistry.h"
#include "sys/NamedObject.h"
#include "sys/ObjectNames.h"
#include "sys/Platform.h"

namespace vornish::core {

namespace {

// "2 GiB", "1 TiB", "512 MiB": a format's largest region for a message.
std::string SizeText(uint64_t bytes) {
    if (bytes >= (uint64_t{1} << 40) && bytes % (uint64_t{1} << 40) == 0) return std::to_string(bytes >> 40) + " TiB";
    if (bytes >= (uint64_t{1} << 30) && bytes % (uint64_t{1} << 30) == 0) return std::to_string(bytes >> 30) + " GiB";
    return std::to_string(bytes >> 20) + " MiB";
}

}  // namespace

CHeapSetup::CHeapSetup(CHeapMode mode, int32_t pages, const CHeapNames& names, const CSharedOpening& opening,
                       const CHeapChoice& choice) {
    const CFormatEntry* format = FindFormat(choice.format);
    if (!format) {
        Fail(CSetupFault::unknownFormat, "heap region: this build has no heap format of that kind");
        return;
    }
    // The format cannot describe a larger region (the classic heap's freeBytes would
    // wrap), and a shared one would keep that size for every later opener.
    if (pages > 0 && uint64_t{sys::PageSize()} * static_cast<uint64_t>(pages) > format->maxRegionSize) {
        Fail(CSetupFault::tooLarge, "heap region: " + std::to_string(pages) + " pages are more than the heap format can hold (" +
                                        SizeText(format->maxRegionSize) + ")");
        return;
    }
    // A format's region holds at least its records and a few blocks.
    const uint64_t least = (format->minRegionSize + sys::PageSize() - 1) / sys::PageSize();
    if (pages > 0 && static_cast<uint64_t>(pages) < least) pages = static_cast<int32_t>(least);
    if (mode == CHeapMode::shared)
        SetupShared(pages, names, opening, choice);
    else
        SetupPrivate(mode, pages, choice);
}

CHeapSetup::CHeapSetup(std::unique_ptr<CMemory> region, bool threadLock, const CHeapChoice& choice)
    : memory(std::move(region)) {
    created = true;
    const CFormatEntry* format = FindFormat(choice.format);
    if (!format) {
        Fail(CSetupFault::unknownFormat, "heap region: this build has no heap format of that kind");
        return;
    }
    if (memory->bytes > format->maxRegionSize) {
        Fail(CSetupFault::tooLarge, "heap region: more than the heap format can hold (" + SizeText(format->maxRegionSize) + ")");
        return;
    }
    if (threadLock) lock = std::make_unique<CThreadLock>();
    MakeHeap(CHeapParts{memory.get(), lock.get(), nullptr, false, choice.cacheBytes}, choice);
}

CHeapSetup::CHeapSetup(const std::string& path, uint64_t bytes, const CFileOpening& opening, const CHeapChoice& choice) {
    const CFormatEntry* format = FindFormat(choice.format);
    if (!format) {
        Fail(CSetupFault::unknownFormat, "heap file: this build has no heap format of that kind");
        return;
    }
    if (bytes > format->maxRegionSize) {
        Fail(CSetupFault::tooLarge, "heap file: more than the heap format can hold (" + SizeText(format->maxRegionSize) + ")");
        return;
    }
    // A format's region holds at least its records and a few blocks (0: open only).
    if (bytes != 0 && bytes < format->minRegionSize) bytes = format->minRegionSize;
    auto region = std::make_unique<CFileMemory>();
    // The classic heap writes its whole region at once; other formats only what they use.
    region->reserveStorage = choice.format == CRegionFormat::classic;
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
    // The journal lives in the file's header beside the lock, so it is never newer than
    // the region.
    CLocker locked(lock.get());
    MakeHeap(CHeapParts{memory.get(), lock.get(), inFile.Journal(), false, choice.cacheBytes}, choice);
}

CHeapSetup::~CHeapSetup() {
    heap.reset();
    classic = nullptr;
    if (file) lock.reset();
    memory.reset();
    lock.reset();
}

void CHeapSetup::EndOpening() {
    if (file) file->EndSetUp();
}

void CHeapSetup::Fail(CSetupFault why, std::string text, const CSysError& cause) {
    fault = why;
    failure = std::move(text);
    sysError = cause;
}

void CHeapSetup::Hold(std::unique_ptr<CRegionHeap> made) {
    if (!made) {
        Fail(CSetupFault::noMemory, "heap region: no memory for the heap's state");
        return;
    }
    heap = std::move(made);
    classic = ClassicOf(heap.get());
}

void CHeapSetup::MakeHeap(const CHeapParts& parts, const CHeapChoice& choice) {
    const CFormatEntry& asked = *FindFormat(choice.format);
    if (created) return Hold(asked.create(parts));
    const CMemory& m = *parts.memory;
    if (!choice.trustHeader) {
        const CFormatEntry* found = RecogniseFormat(m.base, m.bytes);
        if (found && found != &asked) {
            Fail(CSetupFault::formatMismatch, std::string("heap region: a heap of the ") + found->name + " format, not the " +
                                                  asked.name + " one");
            return;
        }
        // A classic heap that a process left in the middle of an operation may have its
        // counters apart until it is repaired: the classic format, which has no tag, is
        // recognised after the repair.
        const bool tagged = m.bytes >= sizeof(uint64_t) && IsFormatMagic(*reinterpret_cast<const uint64_t*>(m.base));
        if (!found && (choice.format != CRegionFormat::classic || tagged)) {
            Fail(CSetupFault::unknownFormat, "heap region: not a heap of a format that this build knows");
            return;
        }
    }
    if (const char* why = asked.refusal ? asked.refusal(m.base, m.bytes) : nullptr) {
        Fail(CSetupFault::unknownFormat, std::string("heap region: ") + why);
        return;
    }
    Hold(asked.attach(parts));
    if (!heap) return;
    // Whatever the journal asks for is done here, before the set-up hands the heap out.
    // A heap that a crash left beyond repair hands out nothing; joining it would only
    // look like a working set-up.
    if (!heap->Recover()) {
        Fail(CSetupFault::refused, "heap region: refused since a crash left its blocks damaged");
    } else if (!choice.trustHeader && !asked.claims(parts.memory->base, parts.memory->bytes)) {
        Fail(CSetupFault::unknownFormat, "heap region: not a heap of a format that this build knows");
    } else {
        return;
    }
    heap.reset();
    classic = nullptr;
}

void CHeapSetup::SetupPrivate(CHeapMode mode, int32_t pages, const CHeapChoice& choice) {
    created = true;
    if (mode == CHeapMode::threadLocked) lock = std::make_unique<CThreadLock>();
    auto region = std::make_unique<CVirtualMemory>();
    region->Create(pages);
    CVirtualMemory& made = *region;
    memory = std::move(region);
    if (!made.base) {
        Fail(CSetupFault::region, made.Error().Text(), made.Error());
        return;
    }
    // No thread dies alone, so a private heap keeps no journal.
    MakeHeap(CHeapParts{memory.get(), lock.get(), nullptr, false, choice.cacheBytes}, choice);
}

void CHeapSetup::SetupShared(int32_t pages, const CHeapNames& names, const CSharedOpening& opening,
                             const CHeapChoice& choice) {
    // A heap removed between the opening of its lock and of its region is opened again.
    for (int attempt = 0; attempt < 8; ++attempt) {
        if (TrySetupShared(pages, names, opening, choice)) return;
        heap.reset();
        classic = nullptr;
        memory.reset();
        lock.reset();
    }
    Fail(CSetupFault::region, "heap region: removed again and again while it was opened");
}

bool CHeapSetup::TrySetupShared(int32_t pages, const CHeapNames& names, const CSharedOpening& opening,
                                const CHeapChoice& choice) {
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
    // Huge pages are filled when they are mapped; a fast region is made resident page
    // by page as it is used.
    shared.hugePages = choice.format == CRegionFormat::classic;
    // Held from before the region is opened until it is formatted, so no process can
    // attach to a region that its creator has not formatted yet. The heap's
    // constructor enters the lock again, which only nests.
    if (!named.EnterWithin(opening.lockWait)) {
        const std::string holder = CProcessLock::TimedOutHolding().Text();
        Fail(CSetupFault::lockTimeout, "heap lock: not had within the wait limit" + (holder.empty() ? "" : " (" + holder + ")"));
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
    MakeHeap(CHeapParts{memory.get(), lock.get(), named.Journal(), named.Created(), choice.cacheBytes}, choice);
    return true;
}

}  // namespace vornish::core
