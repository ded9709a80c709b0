// Short UTF-16 texts from printf formats: the texts that the group writes are ASCII.
#pragma once

#include <cstddef>
#include <string>

namespace vornish::core {

// Formats like snprintf and widens the result into `out` (capacity characters,
// NUL-terminated, truncated to fit). Returns out.
char16_t* FormatWide(char16_t* out, size_t capacity, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

}  // namespace vornish::core
