// Helpers of the benchmark tool's tests: an object namespace per test and runs of the real program.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "bench/BenchOptions.h"
#include "tests/support/TestNamespace.h"

namespace vornish::core {

namespace benchtest {

// Gives the test an object namespace of its own and removes every object made
// in it at the end, also when the test fails.
class NamespaceTest : public ::testing::Test {
protected:
    void SetUp() override {
        objects.emplace("bench");
        ns = objects->Name();
    }
    void TearDown() override { objects.reset(); }
    std::optional<TestNamespace> objects;
    std::string ns;
};

// Options of a tiny run: 2 rounds of 1,000 steps over the default table.
bench::CBenchOptions TinyOptions();

struct ProgramRun {
    int exitStatus = -1;  // -1 when it did not exit by itself before the deadline
    std::string out;
    std::string err;
};

// Runs vornish-bench with `args` and waits (generously) for it to end.
ProgramRun RunProgram(const std::vector<std::string>& args);

std::vector<std::string> Lines(const std::string& text);

}  // namespace benchtest

}  // namespace vornish::core
