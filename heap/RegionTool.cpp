// vornish-region: sets up a heap in a chosen mode and prints what it made.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "heap/HeapTest.h"

// Reads the options, makes a single Setup call, then prints the region's kind and size and the
// header's fields straight from the heap. The exit status is 2 for an unknown argument, 1 when
// Setup returns null and 0 otherwise.
int main(int argc, char** argv) {
    int mode = 2;
    bool benchmark = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--benchmark") == 0) benchmark = true;
        else if (std::strncmp(argv[i], "--mode=", 7) == 0) mode = std::atoi(argv[i] + 7);
        else {
            std::fprintf(stderr, "usage: vornish-region [--mode=0|1|2] [--benchmark]\n");
            return 2;
        }
    }
    // Static because a member function of a local class, such as the destructor below, cannot use
    // main's automatic variables.
    static CHeapTest context;
    CHeap* heap = context.Setup(mode, benchmark);
    // Like the program's teardown: the last user of a named object removes it.
    struct Teardown {
        // Runs at either return below, so after the last read through heap; delete skips members
        // that are null.
        ~Teardown() {
            delete context.heap;
            delete context.memory;
            delete context.lock;
        }
    } teardown;
    if (!heap) {
        std::fprintf(stderr, "vornish-region: Failed to allocate shared memory (%s)\n", context.failure.c_str());
        return 1;
    }
    const HeapHeader& h = *heap->header;
    // Null when the memory is not a CSharedMemory; such a region prints as private and created,
    // and only a shared one with created false prints as attached.
    const auto* shared = dynamic_cast<CSharedMemory*>(context.memory);
    std::printf("mode %d, %s region of %u bytes, %s\n", mode, shared ? "shared" : "private", heap->memory->size,
                !shared || shared->created ? "created and formatted" : "attached");
    std::printf("header: sizeRoot=%u addrRoot=%u freeBytes=%d usedBytes=%d slots=%u,%u,%u,%u\n", h.sizeRoot,
                h.addrRoot, h.freeBytes, h.usedBytes, h.slots[0], h.slots[1], h.slots[2], h.slots[3]);
    return 0;
}
