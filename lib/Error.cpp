// The library's error category and the errors it throws.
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
            case errc::region_too_large: return "region larger than the heap format can hold (2 GiB)";
            case errc::not_found: return "no live process has a heap of that name";
            case errc::incompatible_region: return "the region under that name is not a heap of this layout";
            case errc::lock_timeout: return "the heap's lock was not had within the wait limit";
            case errc::heap_refused: return "a crash left the heap damaged beyond repair";
            case errc::type_mismatch: return "a named object of that name has another type";
            case errc::invalid_options: return "invalid options";
            case errc::format_mismatch: return "the region is a heap of another format";
            case errc::under_construction:
                return "the named object of that name is still being constructed (its constructor asked for its own name)";
        }
        return "unknown error";
    }
};

}  // namespace

const std::error_category& category() noexcept {
    static const CCategory instance;
    return instance;
}

namespace detail {

error Failure(errc cause, const std::string& what) { return error(make_error_code(cause), what); }

error SystemFailure(const core::CSysError& cause, const std::string& what) {
    const std::string detail = cause.what ? cause.what : "unknown step";
    switch (cause.reason) {
        case core::CSysFault::system: return error(std::error_code(cause.code, std::system_category()), what + ": " + detail);
        // An object that others may reach is refused as theirs.
        case core::CSysFault::foreignObject: return error(std::make_error_code(std::errc::permission_denied), what + ": " + detail);
        case core::CSysFault::none:
        case core::CSysFault::notOurKind:
        case core::CSysFault::leftover: break;
    }
    return error(make_error_code(errc::incompatible_region), what + ": " + detail);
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
        case core::CSetupFault::unknownFormat: return Failure(errc::incompatible_region, what);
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
