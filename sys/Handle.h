// CHandle: owns one system descriptor and closes it when destroyed.
#pragma once

namespace vornish::core {

class CHandle {
public:
    // On Linux a handle is a file descriptor; -1 holds none. Descriptor 0 is a
    // valid descriptor here, so unlike a Win32 HANDLE it does not mean "none".
    static constexpr int kInvalid = -1;

    CHandle() = default;
    CHandle(const CHandle&) = delete;
    CHandle& operator=(const CHandle&) = delete;
    virtual ~CHandle();

    bool IsValid() const { return handle != kInvalid; }
    void Close();

    int handle = kInvalid;
};

}  // namespace vornish::core
