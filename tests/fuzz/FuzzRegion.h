// A heap region over a buffer of exactly its size, so that AddressSanitizer
// reports any access beyond the region's last byte.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>

#include "sys/Memory.h"

namespace vornish::core {

class CFuzzRegion : public CMemory {
public:
    explicit CFuzzRegion(uint32_t bytes) : buffer(new unsigned char[bytes]) {
        SetRegionSize(bytes);
        base = buffer.get();
        committedEnd = base + size;
    }
    bool Commit(unsigned char*, uint32_t) override { return true; }
    void Free() override {}

    // Offset of p in the region, or -1 when [p, p + length) is not inside it.
    int64_t Contains(const void* p, uint64_t length) const {
        const auto at = reinterpret_cast<uintptr_t>(p), start = reinterpret_cast<uintptr_t>(base);
        if (at < start || at - start > size || length > size - (at - start)) return -1;
        return static_cast<int64_t>(at - start);
    }

private:
    std::unique_ptr<unsigned char[]> buffer;
};

// Reads a fuzzer input front to back; zeros once it is used up.
class CFuzzBytes {
public:
    CFuzzBytes(const uint8_t* d, size_t n) : data(d), left(n) {}
    bool Empty() const { return left == 0; }
    uint8_t Next() { return left ? (--left, *data++) : 0; }
    uint32_t Next16() { return Next() | static_cast<uint32_t>(Next()) << 8; }
    const uint8_t* Rest(size_t& n) const { n = left; return data; }

private:
    const uint8_t* data;
    size_t left;
};

// Stops the run with a message: a fault the harness found.
[[noreturn]] void FuzzFault(const char* what, const char* detail = "");

}  // namespace vornish::core
