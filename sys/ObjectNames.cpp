// Object namespace and the POSIX names derived from it.
#include "ObjectNames.h"

#include <unistd.h>

#include <cstdlib>

namespace vornish::core::sys {
bool IsValidObjectName(std::string_view s) {
    if (s.empty() || s.size() > 64) return false;
    for (char c : s) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

std::string ObjectNamespace() {
    const char* v = std::getenv(kNamespaceVariable);
    if (!v || !*v) return "default";
    // A namespace that was asked for but cannot be used must not fall back to the
    // default one: the process would join another group than the one meant.
    return IsValidObjectName(v) ? v : "";
}

std::string ObjectPrefix() { return "/vornish." + std::to_string(::geteuid()) + "." + ObjectNamespace() + "."; }

std::string ObjectPath(std::string_view name) { return ObjectPathIn(ObjectNamespace(), name); }

std::string ObjectPathIn(std::string_view objectNamespace, std::string_view name, bool group) {
    if (!IsValidObjectName(name) || !IsValidObjectName(objectNamespace)) return {};
    // A group's objects live in the group's own directory (see ObjectDirectory.h).
    if (group) return "/vornish.g" + std::to_string(::getegid()) + "/" + std::string(objectNamespace) + "." + std::string(name);
    return "/vornish." + std::to_string(::geteuid()) + "." + std::string(objectNamespace) + "." + std::string(name);
}

bool IsGroupPath(const std::string& path) { return path.rfind("/vornish.g", 0) == 0; }

unsigned ObjectMode(const std::string& path) { return IsGroupPath(path) ? 0660 : 0600; }

std::string GuardPath() { return ObjectPrefix() + ".guard"; }

// Object names hold no '.', so the namespace's prefix ends at the path's last one.
std::string GuardPathOf(const std::string& objectPath) {
    return objectPath.substr(0, objectPath.rfind('.') + 1) + ".guard";
}

}  // namespace vornish::core::sys
