// FormatWide: printf formatting into a UTF-16 buffer.
#include "group/WideText.h"

#include <cstdarg>
#include <cstdio>

namespace vornish::core {

// The text passes through a 512-byte buffer, so at most 511 characters come out whatever the
// capacity.
char16_t* FormatWide(char16_t* out, size_t capacity, const char* format, ...) {
    if (capacity == 0) return out;
    char narrow[512];
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(narrow, sizeof narrow, format, args);
    va_end(args);
    size_t length = n < 0 ? 0 : static_cast<size_t>(n);
    // vsnprintf returns the untruncated length: 600 becomes 511 here.
    if (length >= sizeof narrow) length = sizeof narrow - 1;
    if (length >= capacity) length = capacity - 1;
    // Without the cast a byte such as 0xE9 could sign-extend to 0xFFE9.
    for (size_t i = 0; i < length; ++i) out[i] = static_cast<unsigned char>(narrow[i]);
    out[length] = 0;
    return out;
}

}  // namespace vornish::core
