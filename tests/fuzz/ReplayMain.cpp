// Runs a fuzz harness without libFuzzer: every file of the given corpus folders,
// then --random=N inputs made by flipping a few bytes of corpus files (or random
// bytes when there is no corpus). The seed comes from VORNISH_SEED and is printed.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <vector>

// Defined by the harness that is linked with this main.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

int main(int argc, char** argv) {
    unsigned long randomInputs = 0;
    std::vector<std::vector<uint8_t>> corpus;
    for (int i = 1; i < argc; ++i) {
        // Only notes the number; random inputs run after the loop, so the option may stand before
        // or after the folders.
        if (std::strncmp(argv[i], "--random=", 9) == 0) {
            randomInputs = std::strtoul(argv[i] + 9, nullptr, 10);
            continue;
        }
        std::vector<std::filesystem::path> paths;
        for (const auto& entry : std::filesystem::directory_iterator(argv[i]))
            if (entry.is_regular_file()) paths.push_back(entry.path());
        // Directory order is unspecified. Sorting fixes the index of each corpus file, which the
        // random picks below depend on to repeat a run from its seed.
        std::sort(paths.begin(), paths.end());
        for (const auto& path : paths) {
            std::ifstream file(path, std::ios::binary);
            corpus.emplace_back(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
            // Printed before the run, so that after a crash the last name is the file that caused
            // it.
            std::fprintf(stderr, "%s\n", path.c_str());
            LLVMFuzzerTestOneInput(corpus.back().data(), corpus.back().size());
        }
    }
    const char* fixed = std::getenv("VORNISH_SEED");
    const unsigned long seed = fixed ? std::strtoul(fixed, nullptr, 10) : std::random_device{}();
    std::printf("%zu corpus inputs; %lu random inputs with VORNISH_SEED=%lu\n", corpus.size(), randomInputs, seed);
    // An abort in the harness does not flush stdout, and the seed would be lost with it.
    std::fflush(stdout);
    std::mt19937 random(static_cast<std::mt19937::result_type>(seed));
    std::vector<uint8_t> input;
    for (unsigned long k = 0; k < randomInputs; ++k) {
        if (corpus.empty()) {
            input.resize(random() % 4096);
            for (auto& b : input) b = static_cast<uint8_t>(random());
        } else {
            input = corpus[random() % corpus.size()];
            // An empty input has no byte to change and would make the modulo below divide by zero,
            // so it first becomes 1 to 64 zero bytes.
            if (input.empty()) input.resize(1 + random() % 64);
            // Overwrites 1 to 8 bytes; positions may repeat, and the length stays as it is.
            for (unsigned flips = 1 + random() % 8; flips > 0; --flips)
                input[random() % input.size()] = static_cast<uint8_t>(random());
        }
        LLVMFuzzerTestOneInput(input.data(), input.size());
    }
    return 0;
}
