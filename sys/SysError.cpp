// Text of a recorded system failure.
#include "SysError.h"

#include <cstring>

namespace vornish::core {

std::string CSysError::Text() const {
    if (!what) return {};
    if (code == 0) return what;
    return std::string(what) + ": " + std::strerror(code);
}

}  // namespace vornish::core
