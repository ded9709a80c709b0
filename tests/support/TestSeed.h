// Test support: the seed of a randomized test, replayable (header-only).
//
//   std::mt19937 random(TestSeed());  // VORNISH_TEST_SEED=<n> runs the same draws again
#pragma once

#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <random>

// VORNISH_TEST_SEED if it is set, else a random seed; printed either way, so that a
// failed run says how to run it again.
inline uint32_t TestSeed() {
    const char* given = std::getenv("VORNISH_TEST_SEED");
    const uint32_t seed = given ? static_cast<uint32_t>(std::strtoul(given, nullptr, 10)) : std::random_device{}();
    std::cout << "VORNISH_TEST_SEED=" << seed << std::endl;
    return seed;
}
