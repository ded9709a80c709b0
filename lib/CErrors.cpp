// The C interface's error codes and texts.
#include "lib/CErrors.h"

#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <new>
#include <string>

#include "vornish/error.hpp"

namespace vornish::core {
namespace {

// Texts of the library's codes, taken once from its error category; codes past the
// table are unknown.
constexpr int kTextTableSize = 64;

const std::array<std::string, kTextTableSize>& LibraryTexts() {
    static const std::array<std::string, kTextTableSize> texts = [] {
        std::array<std::string, kTextTableSize> t;
        for (int i = 1; i < kTextTableSize; ++i) t[i] = category().message(i);
        return t;
    }();
    return texts;
}

}  // namespace

int CErrorOf(const std::error_code& ec) noexcept {
    if (!ec) return 0;
    if (ec.category() == category()) return ec.value();
    if (ec.category() == std::system_category() || ec.category() == std::generic_category())
        return ec.value() > 0 ? -ec.value() : -ENOTRECOVERABLE;
    return -ENOTRECOVERABLE;
}

std::error_code CErrorCode(int err) noexcept {
    if (err > 0) return {err, category()};
    if (err < 0) return {-err, std::system_category()};
    return {};
}

const char* CErrorText(int err) noexcept {
    if (err == 0) return "success";
    if (err > 0) {
        if (err < kTextTableSize) {
            try {
                return LibraryTexts()[err].c_str();
            } catch (...) {  // the table could not be made: no memory
                return "unknown error";
            }
        }
        return "unknown error";
    }
    const char* text = err == INT_MIN ? nullptr : strerrordesc_np(-err);
    return text ? text : "unknown error";
}

int& CLastError() noexcept {
    thread_local int last = 0;
    return last;
}

int CThrown() noexcept {
    try {
        throw;
    } catch (const std::system_error& e) {
        const int code = CErrorOf(e.code());
        return code ? code : -ENOTRECOVERABLE;
    } catch (const std::bad_alloc&) {
        return -ENOMEM;
    } catch (...) {
        return -ENOTRECOVERABLE;
    }
}

}  // namespace vornish::core
