// CHandle closes the descriptor it holds.
#include "Handle.h"

#include <unistd.h>

namespace vornish::core {

CHandle::~CHandle() { Close(); }

void CHandle::Close() {
    if (handle != kInvalid) {
        ::close(handle);
        handle = kInvalid;
    }
}

}  // namespace vornish::core
