// Decimal numbers into char16_t text, as _itow with radix 10 writes them.
#pragma once

#include <cstdint>

namespace vornish::core {

// Writes v in signed decimal at `at`, zero-terminated; returns the terminator's position.
inline char16_t* AppendDecimal(char16_t* at, int32_t v) {
    char16_t digits[10];
    int n = 0;
    uint32_t u = v < 0 ? 0u - static_cast<uint32_t>(v) : static_cast<uint32_t>(v);
    do {
        digits[n++] = static_cast<char16_t>(u'0' + u % 10);
        u /= 10;
    } while (u != 0);
    if (v < 0) *at++ = u'-';
    while (n > 0) *at++ = digits[--n];
    *at = 0;
    return at;
}

// Copies the zero-terminated text s to `at`, zero-terminated; returns the terminator's position.
inline char16_t* AppendText(char16_t* at, const char16_t* s) {
    while (*s) *at++ = *s++;
    *at = 0;
    return at;
}

}  // namespace vornish::core
