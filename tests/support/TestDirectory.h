// Test support: a temporary directory of the test's own (header-only), for heap files.
//
//   TestDirectory dir("file-heap");   // /tmp/vornish-<tag>-XXXXXX, mode 0700
//   dir.Path("h.heap");               // a path inside it
//
// The destructor removes the directory and everything in it, also when the test failed.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

class TestDirectory {
public:
    explicit TestDirectory(std::string_view tag = "t") {
        std::string pattern = (std::filesystem::temp_directory_path() / ("vornish-" + std::string(tag) + "-XXXXXX")).string();
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp " + pattern);
        root = pattern;
    }
    ~TestDirectory() {
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
    }
    TestDirectory(const TestDirectory&) = delete;
    TestDirectory& operator=(const TestDirectory&) = delete;

    std::string Path(std::string_view name) const { return (root / name).string(); }

private:
    std::filesystem::path root;
};
