// Object namespace and the POSIX names derived from it.
#include "ObjectNames.h"

#include <unistd.h>

#include <cstdlib>

namespace sys {
namespace {

bool IsValidName(std::string_view s) {
    if (s.empty() || s.size() > 64) return false;
    for (char c : s) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

}  // namespace

std::string ObjectNamespace() {
    const char* v = std::getenv(kNamespaceVariable);
    if (!v || !*v) return "default";
    // A namespace that was asked for but cannot be used must not fall back to the
    // default one: the process would join another group than the one meant.
    return IsValidName(v) ? v : "";
}

std::string ObjectPrefix() { return "/vornish." + std::to_string(::geteuid()) + "." + ObjectNamespace() + "."; }

std::string ObjectPath(std::string_view name) {
    if (!IsValidName(name) || ObjectNamespace().empty()) return {};
    return ObjectPrefix() + std::string(name);
}

std::string GuardPath() { return ObjectPrefix() + ".guard"; }

}  // namespace sys
