// Ending the process on a signal while one of its threads waits long for a process lock
// (see CProcessLock::EndOnSignalWhileWaiting).
#pragma once

namespace vornish::core {

// Counts the calling thread as waiting long for as long as it lives; when an ending
// signal came before, ends the process at once with it.
class CWaitingLong {
public:
    CWaitingLong();
    ~CWaitingLong();
    CWaitingLong(const CWaitingLong&) = delete;
    CWaitingLong& operator=(const CWaitingLong&) = delete;
};

}  // namespace vornish::core
