// Test support: an object namespace of the test's own (header-only).
//
//   TestNamespace ns("lock");        // sets VORNISH_NAMESPACE to a fresh value
//   ns.Name();                       // that value: "<tag>-<pid>-<counter>"
//   ns.File("heap_test_shm");        // "/dev/shm/vornish.<uid>.<ns>.heap_test_shm"
//   ns.Exists("heap_test_shm");      // whether that object is there now
//   ns.Leftovers();                  // file names of every object of the namespace
//
// The namespace is unique per process and per TestNamespace, so tests that run in
// parallel never share a named object. Child processes started afterwards inherit it.
// The destructor restores the previous value of the variable and removes whatever the
// namespace left in /dev/shm (files, links, directories), also when the test failed.
#pragma once

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "sys/ObjectNames.h"

class TestNamespace {
public:
    explicit TestNamespace(std::string_view tag = "t") {
        static std::atomic<int> counter{0};
        std::string clean;
        for (char c : tag.substr(0, 24)) {
            const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
            clean += ok ? c : '-';
        }
        if (clean.empty()) clean = "t";
        name = clean + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
        if (const char* old = std::getenv(vornish::core::sys::kNamespaceVariable)) previous = old;
        ::setenv(vornish::core::sys::kNamespaceVariable, name.c_str(), 1);
        prefix = "vornish." + std::to_string(::geteuid()) + "." + name + ".";
    }

    ~TestNamespace() {
        RemoveLeftovers();
        if (previous) ::setenv(vornish::core::sys::kNamespaceVariable, previous->c_str(), 1);
        else ::unsetenv(vornish::core::sys::kNamespaceVariable);
    }

    TestNamespace(const TestNamespace&) = delete;
    TestNamespace& operator=(const TestNamespace&) = delete;

    const std::string& Name() const { return name; }
    std::string File(std::string_view object) const { return std::string(kShmDirectory) + "/" + prefix + std::string(object); }
    bool Exists(std::string_view object) const {
        std::error_code ignored;
        return std::filesystem::symlink_status(File(object), ignored).type() != std::filesystem::file_type::not_found;
    }

    // Names (within /dev/shm) of every object of this namespace, the guard included.
    std::vector<std::string> Leftovers() const {
        std::vector<std::string> found;
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(kShmDirectory, ec)) {
            const std::string f = entry.path().filename().string();
            if (f.compare(0, prefix.size(), prefix) == 0) found.push_back(f);
        }
        return found;
    }

    // Removes them: between the tests of a process that keeps one namespace.
    void RemoveLeftovers() const {
        for (const std::string& f : Leftovers()) {
            std::error_code ignored;
            std::filesystem::remove_all(std::filesystem::path(kShmDirectory) / f, ignored);
        }
    }

    static constexpr const char* kShmDirectory = "/dev/shm";

private:
    std::string name;
    std::string prefix;
    std::optional<std::string> previous;
};
