// g_pHeap: the process's current heap.
#include "heap/CurrentHeap.h"

CHeap* g_pHeap = nullptr;
