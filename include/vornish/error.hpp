// vornish::error and the library's error codes.
#pragma once

#include <string>
#include <system_error>

namespace vornish {

// Causes of a failure that are the library's own; failures of the system carry
// std::system_category() codes (errno values) instead.
enum class errc {
    invalid_name = 1,     // a heap or object name that cannot be used
    invalid_size,         // zero bytes, or not enough for a heap
    region_too_large,     // more than the region format can hold (classic 2 GiB, fast 1 TiB)
    not_found,            // open: no live process has a heap of that name
    incompatible_region,  // the region under that name is not a heap of this layout
    lock_timeout,         // the heap's lock was not had within the wait limit
    heap_refused,         // a crash left the heap damaged beyond repair
    type_mismatch,        // a named object of that name has another type
    invalid_options,      // an option that this heap cannot honour
    format_mismatch,      // the region is a heap of another format than the one asked for
    under_construction,   // a named object's constructor asked for its own name
    lifetime_mismatch,    // open_or_create: the heap exists with the other lifetime
    lock_too_small,       // the heap's lock object is too small for a lock
    lock_older_layout,    // the heap's lock object was made by an older build
    foreign_pid_namespace,  // the heap is in use by processes of another pid namespace
    not_a_lock,           // the object at the lock's name is no lock of this library
    special_file,         // a FIFO, device or socket stands at the name
    directory_at_name,    // a directory stands at the name
    symbolic_link,        // a symbolic link stands at the name
    foreign_owner,        // the object or file at the name belongs to another user (or group)
    open_to_others,       // the object or file at the name may be read or written by others
    not_a_heap_file,      // the file holds other data than a heap of this library
};

const std::error_category& category() noexcept;

inline std::error_code make_error_code(errc e) noexcept { return {static_cast<int>(e), category()}; }

// What every throwing call of the library throws: the cause as an error code, and
// what failed (with the system's own detail where there is one) in what().
class error : public std::system_error {
public:
    using std::system_error::system_error;
};

}  // namespace vornish

template <>
struct std::is_error_code_enum<vornish::errc> : std::true_type {};
