// The Vornish library's core: private and shared heaps, named objects, errors.
// Containers in a heap: vornish/containers.hpp (needs Boost's headers).
#pragma once

#include "vornish/bytes.hpp"
#include "vornish/error.hpp"
#include "vornish/heap.hpp"
#include "vornish/options.hpp"
#include "vornish/private_heap.hpp"
#include "vornish/shared_heap.hpp"
#include "vornish/version.hpp"
