// The library's error category and the errors it throws.
#include <optional>

#include "lib/HeapCore.h"

namespace vornish {
namespace {

class CCategory : public std::error_category {
public:
    const char* name() const noexcept override { return "vornish"; }
    std::string message(int code) const override {
        switch (static_cast<errc>(code)) {
            case errc::invalid_name: return "invalid name";
            case errc::invalid_size: return "invalid size";
            case errc::region_too_large: return "region larger than the heap format can hold (classic 2 GiB, fast 1 TiB)";
            case errc::not_found: return "no live process has a heap of that name";
            case errc::incompatible_region: return "the region under that name is not a heap of this layout";
            case errc::lock_timeout: return "the heap's lock was not had within the wait limit";
            case errc::heap_refused: return "a crash left the heap damaged beyond repair";
            case errc::type_mismatch: return "a named object of that name has another type";
            case errc::invalid_options: return "invalid options";
            case errc::format_mismatch: return "the region is a heap of another format";
            case errc::under_construction:
                return "the named object of that name is still being constructed (its constructor asked for its own name)";
            case errc::lifetime_mismatch: return "the heap exists with the other lifetime";
            case errc::lock_too_small: return "the heap's lock object is too small for a lock";
            case errc::lock_older_layout: return "the heap's lock object was made by an older build";
            case errc::foreign_pid_namespace: return "the heap is in use by processes of another pid namespace";
            case errc::not_a_lock: return "the object at the lock's name is no lock of this library";
            case errc::special_file: return "a FIFO, device or socket stands at the name";
            case errc::directory_at_name: return "a directory stands at the name";
            case errc::symbolic_link: return "a symbolic link stands at the name";
            case errc::foreign_owner: return "what stands at the name belongs to another user";
            case errc::open_to_others: return "what stands at the name may be read or written by other users";
            case errc::not_a_heap_file: return "the file holds no heap of this library";
        }
        return "unknown error";
    }
};

}  // namespace

const std::error_category& category() noexcept {
    // Error categories compare by address, so every vornish code must refer to this one instance;
    // the language makes its first construction safe between threads.
    static const CCategory instance;
    return instance;
}

namespace detail {

error Failure(errc cause, const std::string& what) { return error(make_error_code(cause), what); }

namespace {

// The library's code for what sys/ found at a name, none for a cause errno describes.
std::optional<errc> CodeOf(core::CSysFault fault) {
    switch (fault) {
        case core::CSysFault::lockTooSmall: return errc::lock_too_small;
        case core::CSysFault::lockOlderLayout: return errc::lock_older_layout;
        case core::CSysFault::lockOtherPidNamespace: return errc::foreign_pid_namespace;
        case core::CSysFault::notALock: return errc::not_a_lock;
        case core::CSysFault::specialFile: return errc::special_file;
        case core::CSysFault::directory: return errc::directory_at_name;
        case core::CSysFault::symbolicLink: return errc::symbolic_link;
        case core::CSysFault::otherOwner: return errc::foreign_owner;
        case core::CSysFault::openToOthers: return errc::open_to_others;
        case core::CSysFault::notAHeapFile: return errc::not_a_heap_file;
        default: break;
    }
    return std::nullopt;
}

// What to do about it, where the cause's own text does not say.
const char* AdviceFor(core::CSysFault fault) {
    switch (fault) {
        case core::CSysFault::specialFile:
        case core::CSysFault::directory:
        case core::CSysFault::symbolicLink:
        case core::CSysFault::otherOwner:
            return "; another user or program put it there: remove it (its owner or root can) or use another name, "
                   "object namespace or path";
        case core::CSysFault::openToOthers: return "; restrict its mode to its owner (and group) or remove it";
        default: return "";
    }
}

}  // namespace

error SystemFailure(const core::CSysError& cause, const std::string& what) {
    const std::string detail = cause.what ? cause.what : "unknown step";
    if (const auto code = CodeOf(cause.reason)) return error(make_error_code(*code), what + ": " + detail + AdviceFor(cause.reason));
    switch (cause.reason) {
        case core::CSysFault::system: return error(std::error_code(cause.code, std::system_category()), what + ": " + detail);
        // An object that others may reach is refused as theirs.
        case core::CSysFault::foreignObject: return error(std::make_error_code(std::errc::permission_denied), what + ": " + detail);
        case core::CSysFault::none:
        case core::CSysFault::notOurKind:
        case core::CSysFault::leftover:
        default: break;
    }
    return error(make_error_code(errc::incompatible_region), what + ": " + detail);
}

error TooLarge(const std::string& what, const core::CFormatEntry& format) {
    const uint64_t most = format.maxRegionSize;
    const std::string limit = most % (uint64_t{1} << 40) == 0 ? std::to_string(most >> 40) + " TiB" : std::to_string(most >> 30) + " GiB";
    return Failure(errc::region_too_large, what + ": more than a heap of the " + format.name + " format holds (" + limit + ")");
}

error LockTimeout(const std::string& what) {
    const std::string holder = core::CProcessLock::TimedOutHolding().Text();
    return Failure(errc::lock_timeout, holder.empty() ? what : what + ", " + holder);
}

error SetupFailure(const core::CHeapSetup& setup, const std::string& what) {
    switch (setup.Fault()) {
        case core::CSetupFault::tooLarge: return Failure(errc::region_too_large, what + ": " + setup.Failure());
        case core::CSetupFault::lockTimeout: return LockTimeout(what);
        case core::CSetupFault::refused: return Failure(errc::heap_refused, what);
        case core::CSetupFault::unknownFormat: return Failure(errc::incompatible_region, what + ": " + setup.Failure());
        case core::CSetupFault::formatMismatch: return Failure(errc::format_mismatch, what + ": " + setup.Failure());
        case core::CSetupFault::noMemory: return error(std::make_error_code(std::errc::not_enough_memory), what);
        case core::CSetupFault::none:
        case core::CSetupFault::lock:
        case core::CSetupFault::region: break;
    }
    return SystemFailure(setup.SysError(), what);
}

}  // namespace detail
}  // namespace vornish
