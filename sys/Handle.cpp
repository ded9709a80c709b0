// CHandle closes the descriptor it holds.
#include "Handle.h"

#include <unistd.h>

CHandle::~CHandle() { Close(); }

void CHandle::Close() {
    if (handle != kInvalid) {
        ::close(handle);
        handle = kInvalid;
    }
}
