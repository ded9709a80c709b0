// g_pHeap: the process's current heap, where the objects of the region get their storage.
#pragma once

namespace vornish::core {

class CHeap;

// Set by CHeapTest::Setup (null when it failed) and cleared by its Release; read by
// the region's objects (group/) for their storage.
extern CHeap* g_pHeap;

}  // namespace vornish::core
