// The Vornish library's core: private and shared heaps, named objects, errors, locks
// and conditions in a heap, a std::pmr resource.
// Containers in a heap: vornish/containers.hpp (needs Boost's headers).
#pragma once

#include "vornish/allocation_failure.hpp"
#include "vornish/bytes.hpp"
#include "vornish/condition.hpp"
#include "vornish/error.hpp"
#include "vornish/heap.hpp"
#include "vornish/memory_resource.hpp"
#include "vornish/mutex.hpp"
#include "vornish/options.hpp"
#include "vornish/private_heap.hpp"
#include "vornish/shared_heap.hpp"
#include "vornish/version.hpp"
