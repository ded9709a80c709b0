// g_pHeap: the process's current heap.
#include "heap/CurrentHeap.h"

namespace vornish::core {

CHeap* g_pHeap = nullptr;

}  // namespace vornish::core
