// The command line's switch, compared as the system's case-insensitive wide compare does.
#include "app/CommandLine.h"

#include <algorithm>
#include <string_view>

namespace vornish::core {

namespace {

char16_t FoldCase(char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c; }

// The switches are ASCII, so folding ASCII letters is all a match can need.
bool EqualIgnoringCase(std::u16string_view a, std::u16string_view b) {
    return std::ranges::equal(a, b, [](char16_t x, char16_t y) { return FoldCase(x) == FoldCase(y); });
}

}  // namespace

CCommandLineChoice ParseCommandLine(const std::vector<std::u16string>& args) {
    const std::u16string_view arg = args.size() >= 2 ? std::u16string_view(args[1]) : std::u16string_view();
    if (EqualIgnoringCase(arg, u"/t")) return {0, true};
    if (EqualIgnoringCase(arg, u"/tc")) return {1, true};
    if (EqualIgnoringCase(arg, u"/tm")) return {2, true};
    return {2, false};
}

}  // namespace vornish::core
