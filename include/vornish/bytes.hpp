// vornish::bytes: named objects of a size chosen at run time, the kind that the C
// interface makes, so that C++ and C programs share them by name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "vornish/heap.hpp"

namespace vornish {

// The directory's record of a run of bytes: the named object itself is this record
// (type vornish::bytes, 16 bytes, alignment 8); the bytes are a block of their own in
// the same heap, 8-byte aligned. A lookup through find<vornish::bytes> works too.
struct bytes {
    std::uint64_t offset;  // region offset of the bytes' block
    std::uint64_t size;    // the size asked for when they were made
};

// The calls hold the heap's lock throughout and throw vornish::error as the other
// named-object calls do; a record whose bytes do not lie in a live block of the
// heap is errc::incompatible_region.

// The bytes of that name, made of `size` zeroed bytes when there are none
// (*created says which); an existing run keeps its own size. nullptr when the heap
// has no room.
void* find_or_create_bytes(heap& h, std::string_view name, std::size_t size, bool* created = nullptr);
// The bytes of that name and their size, or nullptr.
void* find_bytes(heap& h, std::string_view name, std::size_t* size = nullptr);
// Takes the name out and gives the bytes back; false when there is none.
bool destroy_bytes(heap& h, std::string_view name);

}  // namespace vornish
