// A program that the library's multi-process tests start: it uses one shared heap by
// name as its command says, printing a line at each step.
//   race NAME        after "go" on stdin: open_or_create, count itself in the named
//                    counter "hits", print "created=<0|1> hits=<offset>", wait for EOF
//   churn NAME SEED [KIND]  open_or_create, then make and destroy named Patterns forever,
//                    printing "step <i>" before each call
//   inspect NAME KIND  open, print "check=<0|1> objects=<n> broken=<n>" and end
//   hold NAME KIND   open_or_create, the named int "n"; print "n=<v>" at the start and
//                    after each "bump" line on stdin (which adds 1), end at "quit" or EOF
// KIND: "while-open" (the default), "persistent", or "file" (NAME is then a path).
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "tests/lib/Pattern.h"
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

int Hold(const std::string& name, const std::string& kind) {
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

}  // namespace

int main(int argc, char** argv) {
    const std::string command = argc > 1 ? argv[1] : "";
    try {
        if (command == "race" && argc == 3) return Race(argv[2]);
        if (command == "churn" && (argc == 4 || argc == 5))
            return Churn(argv[2], static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 10)), argc == 5 ? argv[4] : "");
        if (command == "inspect" && argc == 4) return Inspect(argv[2], argv[3]);
        if (command == "hold" && argc == 4) return Hold(argv[2], argv[3]);
    } catch (const vornish::error& e) {
        std::cout << "error " << e.what() << std::endl;
        return 1;
    }
    std::cerr << "usage: vornish-lib-helper race NAME | churn NAME SEED [KIND] | inspect NAME KIND | hold NAME KIND\n";
    return 2;
}
