// vornish::allocation_failure: what a heap without room says.
#include <atomic>
#include <cstdio>

#include "lib/HeapCore.h"
#include "vornish/allocation_failure.hpp"
#include "vornish/heap.hpp"

namespace vornish {

allocation_failure::allocation_failure(std::string heap, std::size_t bytes, std::string message)
    : heap_(std::make_shared<const std::string>(std::move(heap))),
      message_(std::make_shared<const std::string>(std::move(message))),
      bytes_(bytes) {}

namespace detail {

void throw_allocation_failure(const void* region, std::size_t bytes) {
    const heap_core* found = core_at(region);
    if (!found) {
        char text[160];
        std::snprintf(text, sizeof text,
                      "vornish: no handle of the heap at %p is open in this process (%zu bytes asked for): "
                      "keep the heap open while its containers are used",
                      region, bytes);
        throw allocation_failure("a heap that this process has not open", bytes, text);
    }
    // Figures only if the lock is free now: the message must not wait.
    core::CHeapFigures figures;
    const std::string room = found->heap->Figures(figures, std::chrono::milliseconds(0))
                                 ? ", " + std::to_string(figures.freeBytes) + " of them free"
                                 : "";
    const std::string message = "vornish: " + found->description + " (" + std::to_string(found->heap->Size()) +
                                " bytes" + room + ") has no room for " + std::to_string(bytes) +
                                " bytes: make the heap larger or release what it holds";
    throw allocation_failure(found->description, bytes, message);
}

}  // namespace detail
}  // namespace vornish
