// A program that the library's multi-process tests start: it uses one shared heap by
// name as its command says, printing a line at each step.
//   race NAME        after "go" on stdin: open_or_create, count itself in the named
//                    counter "hits", print "created=<0|1> hits=<offset>", wait for EOF
//   churn NAME SEED [KIND]  open_or_create, then make and destroy named Patterns forever,
//                    printing "step <i>" before each call
//   hold NAME        open_or_create, take the heap's lock, print "holding", keep it
//                    until EOF on stdin
//   objects NAME N   open_or_create, make N named uint64_t "item-<i>" = 3 * i, print
//                    "made"; then for each "list" on stdin print "object <name> <size>
//                    <offset>" for each named object and "end"; end at EOF
//   grow NAME SEED   open_or_create, then fill the directory with named Stamps up to
//                    2,000 and empty it again, forever (its table grows and shrinks),
//                    printing "step <i>" before each call
//   inspect NAME KIND  open, print "check=<0|1> objects=<n> broken=<n>" and end
//   counter NAME KIND  open_or_create, the named int "n"; print "n=<v>" at the start and
//                    after each "bump" line on stdin (which adds 1), end at "quit" or EOF
//   peek NAME KIND OFFSET...  open, print "word <offset> <value>" for the 64-bit word
//                    at each region offset (pointer_at), "none <offset>" where there is
//                    none, then "end"
// KIND: "while-open" (the default), "persistent", or "file" (NAME is then a path).
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "tests/lib/Pattern.h"
#include "tests/lib/Stamp.h"
#include "vornish/vornish.hpp"

namespace {

int Race(const std::string& name) {
    std::cout << "ready" << std::endl;
    std::string line;
    if (!std::getline(std::cin, line) || line != "go") return 2;
    auto h = vornish::shared_heap::open_or_create(name, 1 << 20);
    auto* hits = h.find_or_construct<std::atomic<uint64_t>>("hits", 0u);
    if (!hits) return 3;
    hits->fetch_add(1);
    std::cout << "created=" << h.created() << " hits=" << h.offset_of(hits) << std::endl;
    while (std::getline(std::cin, line)) {
    }
    return 0;
}

vornish::shared_heap OpenOrCreate(const std::string& name, const std::string& kind, std::size_t bytes) {
    if (kind == "file") return vornish::shared_heap::open_or_create_file(name, bytes);
    vornish::options opts;
    if (kind == "persistent") opts.lifetime = vornish::lifetime::persistent;
    return vornish::shared_heap::open_or_create(name, bytes, opts);
}

int Peek(const std::string& name, const std::string& kind, char** offsets, int count) {
    auto h = kind == "file" ? vornish::shared_heap::open_file(name) : vornish::shared_heap::open(name);
    for (int i = 0; i < count; ++i) {
        const uint64_t offset = std::strtoull(offsets[i], nullptr, 10);
        const auto* word = static_cast<const uint64_t*>(h.pointer_at(offset));
        if (word)
            std::cout << "word " << offset << " " << *word << "\n";
        else
            std::cout << "none " << offset << "\n";
    }
    std::cout << "end" << std::endl;
    return 0;
}

int Inspect(const std::string& name, const std::string& kind) {
    auto h = kind == "file" ? vornish::shared_heap::open_file(name) : vornish::shared_heap::open(name);
    int objects = 0, broken = 0;
    for (int k = 0; k < 32; ++k) {
        if (const Pattern* p = h.find<Pattern>("obj-" + std::to_string(k))) {
            ++objects;
            broken += !p->Whole();
        }
    }
    const vornish::check_report report = h.check();
    std::cout << "check=" << report.ok << " objects=" << objects << " broken=" << broken << std::endl;
    return 0;
}

int Counter(const std::string& name, const std::string& kind) {
    auto h = OpenOrCreate(name, kind, 1 << 20);
    int* n = h.find_or_construct<int>("n", 0);
    std::cout << "n=" << *n << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line == "quit") break;
        if (line == "bump") ++*n;
        std::cout << "n=" << *n << std::endl;
    }
    return 0;
}

int Churn(const std::string& name, uint32_t seed, const std::string& kind) {
    std::cout << "opening" << std::endl;
    auto h = OpenOrCreate(name, kind, 8 << 20);
    for (uint32_t i = 0;; ++i) {
        std::cout << "step " << i << std::endl;
        const uint32_t k = seed * 7919u + i;
        h.find_or_construct<Pattern>("obj-" + std::to_string(k % 32), k);
        if (i % 3 == 0) h.destroy<Pattern>("obj-" + std::to_string((k + 11) % 32));
        h.deallocate(h.allocate(k % 5000));
    }
}

int Hold(const std::string& name) {
    auto h = vornish::shared_heap::open_or_create(name, 1 << 16);
    h.lock();
    std::cout << "holding" << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    h.unlock();
    return 0;
}


int Objects(const std::string& name, int count) {
    auto h = vornish::shared_heap::open_or_create(name, 4 << 20);
    for (int i = 0; i < count; ++i)
        if (!h.find_or_construct<uint64_t>("item-" + std::to_string(i), uint64_t(i) * 3)) return 3;
    std::cout << "made" << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line != "list") continue;
        for (const vornish::object_info& o : h.named_objects()) std::cout << "object " << o.name << " " << o.size << " " << o.offset << "\n";
        std::cout << "end" << std::endl;
    }
    return 0;
}

int Grow(const std::string& name, uint32_t seed) {
    std::cout << "opening" << std::endl;
    auto h = vornish::shared_heap::open_or_create(name, 8 << 20);
    constexpr uint32_t kMost = 2000;
    for (uint32_t i = 0;; ++i) {
        std::cout << "step " << i << std::endl;
        const uint32_t k = (seed + i) % (2 * kMost);  // up to kMost names made, then taken out again
        if (k < kMost)
            h.find_or_construct<Stamp>(StampName(k), seed + i);
        else
            h.destroy<Stamp>(StampName(k - kMost));
    }
}

}  // namespace

int main(int argc, char** argv) {
    const std::string command = argc > 1 ? argv[1] : "";
    try {
        if (command == "race" && argc == 3) return Race(argv[2]);
        if (command == "hold" && argc == 3) return Hold(argv[2]);
        if (command == "churn" && (argc == 4 || argc == 5))
            return Churn(argv[2], static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 10)), argc == 5 ? argv[4] : "");
        if (command == "objects" && argc == 4) return Objects(argv[2], std::atoi(argv[3]));
        if (command == "grow" && argc == 4) return Grow(argv[2], static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 10)));
        if (command == "inspect" && argc == 4) return Inspect(argv[2], argv[3]);
        if (command == "counter" && argc == 4) return Counter(argv[2], argv[3]);
        if (command == "peek" && argc >= 4) return Peek(argv[2], argv[3], argv + 4, argc - 4);
    } catch (const vornish::error& e) {
        std::cout << "error " << e.what() << std::endl;
        return 1;
    }
    std::cerr << "usage: vornish-lib-helper race NAME | churn NAME SEED [KIND] | hold NAME | objects NAME N | grow NAME SEED"
                 " | inspect NAME KIND | counter NAME KIND | peek NAME KIND OFFSET...\n";
    return 2;
}
