// The file that --json names: opened before the run, so that a path that cannot
// be written is reported at once, and written in full after it.
#pragma once

#include <string>

namespace vornish::core::bench {

class CResultFile {
public:
    CResultFile() = default;
    ~CResultFile();
    CResultFile(const CResultFile&) = delete;
    CResultFile& operator=(const CResultFile&) = delete;

    // Opens `path` for writing ("-" is the standard output) without emptying it
    // yet. Returns an empty string, or what went wrong.
    std::string Open(const std::string& path);
    // Replaces the file's contents with `text`. Returns an empty string, or what went wrong.
    std::string Write(const std::string& text);

    bool IsStandardOutput() const { return fd == 1; }

private:
    std::string path;
    int fd = -1;
};

}  // namespace vornish::core::bench
