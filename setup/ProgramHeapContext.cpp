// CHeapTest::Setup: the set-up of a mode, and the process's current heap.
#include "setup/ProgramHeapContext.h"

namespace vornish::core {

CHeap* CHeapTest::Setup(int mode, bool benchmark) {
    return SetupWithPages(mode, benchmark ? kBenchmarkPages : kDemonstrationPages);
}

CHeap* CHeapTest::SetupWithPages(int mode, int32_t pages) { return SetupWithNames(mode, pages, CHeapNames{}); }

CHeap* CHeapTest::SetupWithNames(int mode, int32_t pages, const CHeapNames& names) {
    // The program trusts the header that another instance formatted, as it always has.
    CHeapChoice choice;
    choice.trustHeader = true;
    setup = std::make_unique<CHeapSetup>(ProgramHeapMode(mode), pages, names, CSharedOpening{}, choice);
    heap = setup->Heap();
    lock = setup->Lock();
    memory = setup->Memory();
    failure = setup->Failure();
    g_pHeap = heap;
    return heap;
}

void CHeapTest::Release() {
    if (g_pHeap == heap) g_pHeap = nullptr;
    setup.reset();
    heap = nullptr;
    memory = nullptr;
    lock = nullptr;
}

}  // namespace vornish::core
