// Parsing of glibc's mtrace log into slot operations, and the larson-like pattern.
#include "bench/Trace.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <fstream>
#include <limits>
#include <random>
#include <string_view>
#include <unordered_map>

#include "setup/ProgramHeapContext.h"
#include "sys/Platform.h"

namespace vornish::core::bench {

namespace {

// The largest block the replay asks for: the allocators take an int32_t size.
constexpr uint64_t kMaxBlock = std::numeric_limits<int32_t>::max() - 64;

// Addresses to slots while the log is read; the slots of released blocks are reused.
class CSlotMap {
public:
    explicit CSlotMap(CTrace& t) : trace(t) {}

    // Takes the slot freed last, or adds one when none is free, so trace.slots ends as the largest
    // number of blocks live at once, not the number of allocations. Allocating A and B, releasing
    // A and allocating C uses slots 0, 1 and 0.
    void Alloc(uint64_t address, uint64_t size) {
        if (const auto it = live.find(address); it != live.end()) {
            ++trace.reissued;  // its release is missing from the log: release it here
            // Must come before a slot is chosen: the map can hold an address only once, and the
            // slot freed here is the one taken just below.
            Release(it);
        }
        uint32_t slot;
        if (!freeSlots.empty()) {
            slot = freeSlots.back();
            freeSlots.pop_back();
        } else {
            slot = static_cast<uint32_t>(sizes.size());
            sizes.push_back(0);
        }
        // A request for 0 bytes that returned an address is replayed as 1 byte.
        const uint32_t bytes = static_cast<uint32_t>(std::max<uint64_t>(size, 1));
        sizes[slot] = bytes;
        live.emplace(address, slot);
        liveBytes += bytes;
        trace.peakBytes = std::max(trace.peakBytes, liveBytes);
        trace.slots = std::max(trace.slots, static_cast<uint32_t>(sizes.size()));
        trace.ops.push_back({CTraceOpKind::alloc, slot, bytes, 0});
    }

    void Release(uint64_t address) {
        const auto it = live.find(address);
        if (it == live.end()) {
            ++trace.unmatched;  // handed out before the log began
            return;
        }
        Release(it);
    }

    void Realloc(uint64_t from, uint64_t to, uint64_t size) {
        const auto it = live.find(from);
        if (it == live.end()) {
            ++trace.unmatched;
            Alloc(to, size);
            return;
        }
        const uint32_t slot = it->second;
        live.erase(it);
        if (to != from) {
            if (const auto old = live.find(to); old != live.end()) {
                ++trace.reissued;
                Release(old);
            }
        }
        const uint32_t bytes = static_cast<uint32_t>(std::max<uint64_t>(size, 1));
        liveBytes = liveBytes - sizes[slot] + bytes;
        trace.peakBytes = std::max(trace.peakBytes, liveBytes);
        trace.ops.push_back({CTraceOpKind::realloc, slot, bytes, sizes[slot]});
        sizes[slot] = bytes;
        live.emplace(to, slot);
    }

    uint64_t Live() const { return live.size(); }

private:
    // Common end of a block for the methods above. The erase comes last because the slot is read
    // through the iterator, which is invalid afterwards.
    void Release(std::unordered_map<uint64_t, uint32_t>::iterator it) {
        const uint32_t slot = it->second;
        trace.ops.push_back({CTraceOpKind::release, slot, 0, 0});
        liveBytes -= sizes[slot];
        freeSlots.push_back(slot);
        live.erase(it);
    }

    CTrace& trace;
    std::unordered_map<uint64_t, uint32_t> live;  // address -> slot
    std::vector<uint32_t> sizes;                  // slot -> size of its live block
    std::vector<uint32_t> freeSlots;
    uint64_t liveBytes = 0;
};

// Reads one word of `s` (up to a space or the end) as an address or a hex size;
// "(nil)" is 0. False when it is neither.
bool TakeNumber(std::string_view& s, uint64_t& value) {
    const size_t end = std::min(s.find(' '), s.size());
    std::string_view word = s.substr(0, end);
    // Removes the word and a single space, so "0x10 0x20" leaves "0x20" for the next call. A
    // second space would make the next word empty, which fails.
    s.remove_prefix(end == s.size() ? end : end + 1);
    if (word == "(nil)") {
        value = 0;
        return true;
    }
    if (word.size() > 2 && word[0] == '0' && (word[1] == 'x' || word[1] == 'X')) word.remove_prefix(2);
    if (word.empty()) return false;
    const auto [p, ec] = std::from_chars(word.data(), word.data() + word.size(), value, 16);
    // The whole word must be used up: "12g" parses as 0x12 but stops before the g, and a bare "0x"
    // stops before the x. A value beyond 64 bits fails through ec.
    return ec == std::errc{} && p == word.data() + word.size();
}

// A line of the log quoted in an error: its first characters, with every byte that
// is not printable ASCII written as \xNN, so that neither a long line nor terminal
// escape sequences reach the user's terminal.
std::string Excerpt(std::string_view line) {
    constexpr size_t kShown = 80;
    std::string out = "\"";
    for (const char c : line.substr(0, kShown)) {
        const auto u = static_cast<unsigned char>(c);
        if (u >= 0x20 && u < 0x7F && c != '"' && c != '\\') out += c;
        else out += fmt::format("\\x{:02x}", u);
    }
    out += line.size() > kShown ? "\"..." : "\"";
    return out;
}

enum class CLineRead { line, tooLong, end };

// The next line of `in` into `line` (its end of line dropped), reading at most
// kMaxTraceLine characters of it into `buffer`.
CLineRead ReadLine(std::istream& in, std::vector<char>& buffer, std::string_view& line) {
    in.getline(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    const auto got = static_cast<size_t>(in.gcount());
    if (in.bad() || (got == 0 && in.eof())) return CLineRead::end;
    if (in.fail()) {  // filled the buffer before the end of the line
        line = std::string_view(buffer.data(), got);
        return CLineRead::tooLong;
    }
    // gcount counts the newline that getline took out, unless the stream ended first.
    line = std::string_view(buffer.data(), in.eof() ? got : got - 1);
    return CLineRead::line;
}

}  // namespace

// Covers allocations and the new sizes of reallocs; releases carry size 0 and would pull the
// result down. For an even count it takes the upper middle: 10, 20, 30, 40 gives 30. Without any
// sizes it returns 0.
uint32_t CTrace::MedianSize() const {
    std::vector<uint32_t> sizes;
    for (const CTraceOp& op : ops)
        if (op.kind != CTraceOpKind::release) sizes.push_back(op.size);
    if (sizes.empty()) return 0;
    std::nth_element(sizes.begin(), sizes.begin() + static_cast<std::ptrdiff_t>(sizes.size() / 2), sizes.end());
    return sizes[sizes.size() / 2];
}

std::string CTrace::Digest() const {
    uint64_t h = 14695981039346656037ull;
    auto mix = [&h](uint32_t v) {
        for (int b = 0; b < 4; ++b) {
            h ^= (v >> (8 * b)) & 0xFFu;
            h *= 1099511628211ull;
        }
    };
    for (const CTraceOp& op : ops) {
        mix(static_cast<uint32_t>(op.kind));
        mix(op.slot);
        mix(op.size);
        mix(op.held);
    }
    return fmt::format("{:016x}", h);
}

int32_t CTrace::RegionPages() const {
    const uint64_t page = sys::PageSize();
    // Every block costs its header and rounding; a half more leaves room for holes.
    const uint64_t bytes = (peakBytes + static_cast<uint64_t>(slots) * (kHeaderSize + 8)) * 3 / 2 + (1u << 20);
    // Rounds up to whole pages and never goes below the benchmark's own region size.
    const uint64_t pages = std::max<uint64_t>((bytes + page - 1) / page, CHeapTest::kBenchmarkPages);
    // 0 tells the caller that the region would reach 2 GiB; with pages of 4,096 bytes that starts
    // at 524,288 pages.
    return pages * page >= (1ull << 31) ? 0 : static_cast<int32_t>(pages);
}

bool ParseTrace(std::istream& in, const std::string& name, CTrace& trace, std::string& error) {
    trace = CTrace{};
    trace.name = name;
    CSlotMap slots(trace);
    std::vector<char> buffer(kMaxTraceLine + 1);  // room for the line and getline's terminator
    std::string_view line;
    uint64_t number = 0;
    uint64_t reallocFrom = 0;
    uint64_t reallocLine = 0;  // the line of a "<" that waits for its ">"; 0 for none
    auto fail = [&](const std::string& what) {
        error = fmt::format("{}:{}: {}", name, number, what);
        return false;
    };
    for (CLineRead read; (read = ReadLine(in, buffer, line)) != CLineRead::end;) {
        ++number;
        if (read == CLineRead::tooLong)
            return fail(fmt::format("a line longer than {} bytes: {}", kMaxTraceLine, Excerpt(line)));
        std::string_view s = line;
        if (!s.empty() && s.back() == '\r') s.remove_suffix(1);
        if (s.empty() || s[0] == '=') continue;  // "= Start", "= End"
        if (s.substr(0, 2) == "@ ") {
            const size_t caller = s.find("] ", 2);
            if (caller == std::string_view::npos) return fail("a caller without its closing \"] \"");
            s.remove_prefix(caller + 2);
        }
        if (s.size() < 3 || s[1] != ' ' || std::string_view("+-<>!").find(s[0]) == std::string_view::npos)
            return fail(fmt::format("not an mtrace line: {}", Excerpt(line)));
        const char op = s[0];
        s.remove_prefix(2);
        uint64_t address = 0, size = 0;
        if (!TakeNumber(s, address)) return fail("an address that is not hexadecimal");
        const bool sized = op == '+' || op == '>' || op == '!';
        if (sized && !TakeNumber(s, size)) return fail("a size that is not hexadecimal");
        if (!s.empty()) return fail(fmt::format("unexpected text after the operation: {}", Excerpt(s)));
        if ((op == '+' || op == '>') && address && size > kMaxBlock) return fail(fmt::format("a block of {} bytes, more than the replay can ask for", size));
        if (reallocLine && op != '>') return fail(fmt::format("the realloc of line {} has no \"> NEW SIZE\" line", reallocLine));
        switch (op) {
            case '+':
                if (address) slots.Alloc(address, size);  // (nil): an allocation that failed
                break;
            case '-':
                if (address) slots.Release(address);
                break;
            case '<':
                reallocFrom = address;
                reallocLine = number;
                break;
            case '>':
                if (!reallocLine) return fail("\"> NEW SIZE\" without the \"< OLD\" line of its realloc");
                reallocLine = 0;
                slots.Realloc(reallocFrom, address, size);
                break;
            case '!':
                break;  // a realloc that failed keeps its block
        }
    }
    if (in.bad()) return fail("cannot read on");
    if (reallocLine) return fail(fmt::format("the realloc of line {} has no \"> NEW SIZE\" line", reallocLine));
    trace.liveAtEnd = slots.Live();
    return true;
}

bool LoadTrace(const std::string& path, CTrace& trace, std::string& error) {
    std::ifstream in(path);
    if (!in) {
        error = fmt::format("cannot open {}: {}", path, std::strerror(errno));
        return false;
    }
    const size_t slash = path.find_last_of('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (ParseTrace(in, name, trace, error)) return true;
    // Each parse error starts with the bare name, which is cut off and replaced by the path:
    // "a.log:3: ..." becomes "dir/a.log:3: ...".
    error = path + error.substr(name.size());  // the error names the file as the user did
    return false;
}

// Fills every slot, then replaces the block of a randomly drawn slot again and again. Slots must
// be at least 1, since slots - 1 bounds the draw, and minSize must not exceed maxSize. Slot and
// size come from one generator, so changing the order of the draws changes the trace for a given
// seed.
CTrace MakeLarsonTrace(uint32_t seed, uint32_t slots, uint32_t minSize, uint32_t maxSize, uint32_t replacements) {
    CTrace trace;
    trace.name = "larson";
    trace.slots = slots;
    // One operation for each slot and two for each replacement; 2ull makes the sum 64 bits wide.
    trace.ops.reserve(slots + 2ull * replacements);
    std::mt19937 random(seed);
    std::uniform_int_distribution<uint32_t> size(minSize, maxSize);
    std::uniform_int_distribution<uint32_t> slot(0, slots - 1);
    std::vector<uint32_t> sizes(slots);
    uint64_t live = 0;
    for (uint32_t i = 0; i < slots; ++i) {
        sizes[i] = size(random);
        live += sizes[i];
        trace.ops.push_back({CTraceOpKind::alloc, i, sizes[i], 0});
    }
    trace.peakBytes = live;
    for (uint32_t r = 0; r < replacements; ++r) {
        const uint32_t i = slot(random);
        trace.ops.push_back({CTraceOpKind::release, i, 0, 0});
        live -= sizes[i];
        sizes[i] = size(random);
        live += sizes[i];
        // Measured after the new block is counted: 100 live bytes, less 40, plus 70 gives a peak
        // of 130, not 170.
        trace.peakBytes = std::max(trace.peakBytes, live);
        trace.ops.push_back({CTraceOpKind::alloc, i, sizes[i], 0});
    }
    // Each replacement refills the slot it emptied, so all slots are occupied at the end.
    trace.liveAtEnd = slots;
    return trace;
}

}  // namespace vornish::core::bench
