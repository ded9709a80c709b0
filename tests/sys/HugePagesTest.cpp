// Shared regions on huge pages: the view's placement, and that a region works whether
// or not the kernel grants them (which depends on the machine, so it is only reported).
#include <cctype>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "heap/Heap.h"
#include "sys/HugePages.h"
#include "sys/Memory.h"
#include "tests/support/TestNamespace.h"

namespace vornish::core {

namespace {

// The kB of a field ("ShmemPmdMapped", "FilePmdMapped") in /proc/self/smaps for the
// mapping that starts at `start`; -1 when there is no such mapping or field.
long SmapsField(const void* start, const std::string& field) {
    std::ifstream smaps("/proc/self/smaps");
    std::ostringstream want;
    want << std::hex << reinterpret_cast<uintptr_t>(start) << "-";
    bool inside = false;
    for (std::string line; std::getline(smaps, line);) {
        // A mapping's line starts with its address range in lower-case hex; its fields
        // with a capitalised name.
        const bool header = !line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) &&
                            !std::isupper(static_cast<unsigned char>(line[0]));
        if (line.rfind(want.str(), 0) == 0) {
            inside = true;
            continue;
        }
        if (inside && line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
        if (inside && header) return -1;
    }
    return -1;
}

struct HugeCase {
    const char* what;
    int32_t pages;
    bool hugePages;
};

void PrintTo(const HugeCase& c, std::ostream* os) { *os << c.what; }

class SharedRegionOnHugePages : public ::testing::TestWithParam<HugeCase> {};

TEST_P(SharedRegionOnHugePages, WorksWithOrWithoutThem) {
    const HugeCase& c = GetParam();
    TestNamespace ns("huge");
    CSharedMemory creator;
    creator.hugePages = c.hugePages;
    ASSERT_TRUE(creator.Create(c.pages, "huge_test_shm")) << creator.Error().Text();
    ASSERT_TRUE(creator.created);
    const size_t bytes = creator.size;
    if (c.hugePages && bytes >= sys::kHugePageSize) {
        EXPECT_EQ(reinterpret_cast<uintptr_t>(creator.base) % sys::kHugePageSize, 0u) << "the view starts on a huge page";
    }
    if (!c.hugePages) {
        EXPECT_FALSE(creator.onHugePages);
    }
    RecordProperty("onHugePages", creator.onHugePages ? "yes" : "no");
    RecordProperty("ShmemPmdMappedKiB", std::to_string(SmapsField(creator.base, "ShmemPmdMapped")));
    RecordProperty("FilePmdMappedKiB", std::to_string(SmapsField(creator.base, "FilePmdMapped")));

    // A new region reads as zeros to its end, also past its last whole huge page.
    for (size_t at : {size_t{0}, bytes / 2, bytes - 1}) EXPECT_EQ(creator.base[at], 0) << "byte " << at;

    // A second view, at its own address, sees the first one's heap and writes.
    CHeap heap(&creator, nullptr, true, nullptr);
    void* p = heap.Alloc(1000);
    ASSERT_NE(p, nullptr);
    std::memset(p, 0x5A, 1000);
    creator.base[bytes - 1] = 0x77;
    CSharedMemory opener;
    opener.hugePages = c.hugePages;
    ASSERT_TRUE(opener.Create(c.pages, "huge_test_shm")) << opener.Error().Text();
    EXPECT_FALSE(opener.created);
    ASSERT_EQ(opener.size, creator.size);
    CHeap attached(&opener, nullptr, false, nullptr);
    EXPECT_TRUE(attached.Check().ok);
    const auto* q = opener.base + heap.PtrToOffset(p);
    EXPECT_EQ(q[0], 0x5A);
    EXPECT_EQ(q[999], 0x5A);
    EXPECT_EQ(opener.base[bytes - 1], 0x77);
    attached.Free(const_cast<unsigned char*>(q));
    EXPECT_EQ(heap.header->freeBytes, static_cast<int32_t>(bytes - 64));
}

INSTANTIATE_TEST_SUITE_P(Regions, SharedRegionOnHugePages,
                         ::testing::Values(HugeCase{"WholeHugePages", 2 * 512 * 4, true},
                                           HugeCase{"ATailOnSmallPages", 1000, true},
                                           HugeCase{"BelowOneHugePage", 100, true},
                                           HugeCase{"HugePagesNotAskedFor", 1024, false}),
                         [](const auto& info) { return std::string(info.param.what); });

}  // namespace

}  // namespace vornish::core
