// Names of the shared objects: the documented name prefixed by a per-user namespace.
#pragma once

#include <string>
#include <string_view>

namespace vornish::core::sys {

// Environment variable that chooses another object namespace, so that tests and
// several groups can run side by side; child processes inherit it.
inline constexpr const char* kNamespaceVariable = "VORNISH_NAMESPACE";

// The namespace in force: "default" when the variable is unset or empty, its value
// when that is a valid namespace name (1 to 64 characters of [A-Za-z0-9_-]), and ""
// when it is not, so that no object can be named. Used per user, see below.
std::string ObjectNamespace();

// The POSIX shared-memory name of a named object: "/vornish.<uid>.<namespace>.<name>".
// Returns "" when `name` is not a valid object name (same character set as above) or
// the namespace variable holds an invalid name.
std::string ObjectPath(std::string_view name);

// Whether `s` can be a namespace or an object name: 1 to 64 of [A-Za-z0-9_-].
bool IsValidObjectName(std::string_view s);

// The same as ObjectPath in the namespace `objectNamespace` rather than the one in
// force. With `group`, an object that the users of the caller's group share:
// "/vornish.g<gid>/<namespace>.<name>", in the group's own directory (see
// ObjectDirectory.h), made readable and writable by the group.
std::string ObjectPathIn(std::string_view objectNamespace, std::string_view name, bool group = false);

// Whether `path` names a group's object (see ObjectPathIn), and the access bits that
// objects of its kind are made with: 0660 for a group's, 0600 otherwise.
bool IsGroupPath(const std::string& path);
unsigned ObjectMode(const std::string& path);

// "/vornish.<uid>.<namespace>.": what every object name of the namespace starts with.
std::string ObjectPrefix();

// The namespace's guard object, "/vornish.<uid>.<namespace>..guard": a name that no
// object can have, since object names are never empty.
std::string GuardPath();
// The guard of the namespace that the object path `objectPath` belongs to.
std::string GuardPathOf(const std::string& objectPath);

}  // namespace vornish::core::sys
