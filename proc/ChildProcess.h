// CChildProcess: one child process with a deadline on every wait, killed and reaped
// when its owner ends.
//
//   CChildProcess child(program, {"serve"});   // posix_spawn, this process's environment
//   child.WriteLine("enter heap_test_lock");   // to the child's standard input
//   child.ReadLine();                          // its next output line, or nullopt
//   child.ReadAll(out);                        // all its output, up to end of file
//   child.Kill();                              // SIGKILL and reap
//   child.Wait();                              // exit code (128 + signal if killed)
//   CChildProcess forked([&] { ... });         // a forked copy that runs the function
//
// A started program's standard input and output are one end of a socket pair, so a
// child whose parent died reads end-of-file, and writing to a child that died raises
// no SIGPIPE; its standard error is the parent's unless it is asked to join the
// output. A forked child shares the parent's descriptors and talks through whatever
// the function arranges.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vornish::core::proc {

// What every wait of a child allows unless told otherwise: generous, so that waits
// pass on a loaded machine.
inline constexpr std::chrono::milliseconds kChildDeadline{60000};

// Polls `condition` with a short growing pause until it holds (true) or the deadline
// passes (false).
bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds deadline = kChildDeadline);

class CChildProcess {
public:
    // Where a started program's standard error goes: to the parent's, or into the
    // output read through ReadLine and ReadAll, as 2>&1 would send it.
    enum class ErrorStream { Parents, WithOutput };

    // Starts `program` with `args` (argv[0] is the program), with `environment`
    // ("NAME=value" entries) or this process's own.
    CChildProcess(const std::string& program, const std::vector<std::string>& args,
                  const std::optional<std::vector<std::string>>& environment = std::nullopt,
                  ErrorStream errors = ErrorStream::Parents);
    // Forks; the child runs `body` and exits with status 0 (body may also end it itself).
    explicit CChildProcess(const std::function<void()>& body);
    ~CChildProcess();  // kills and reaps a child that still runs

    CChildProcess(const CChildProcess&) = delete;
    CChildProcess& operator=(const CChildProcess&) = delete;

    bool Started() const { return pid > 0; }
    pid_t Pid() const { return pid; }
    const std::string& Failure() const { return failure; }  // why it did not start

    bool WriteLine(const std::string& line);
    // The child's next output line without its '\n'; nullopt at end of output or when
    // the deadline passes first.
    std::optional<std::string> ReadLine(std::chrono::milliseconds deadline = kChildDeadline);
    // Appends the child's output up to its end to `out`; false when the deadline passed first.
    bool ReadAll(std::string& out, std::chrono::milliseconds deadline = kChildDeadline);

    // False once the child has ended (it is reaped then); never waits.
    bool Running();
    // Exit code, 128 + signal for a killed child, -1 when it was reaped elsewhere;
    // nullopt when it still runs at the deadline.
    std::optional<int> Wait(std::chrono::milliseconds deadline = kChildDeadline);
    std::optional<int> Kill(int signal = SIGKILL);  // then Wait
    // The signal that ended the child, 0 when it exited (or still runs).
    int EndSignal() const { return endSignal; }

private:
    bool Reap(int options);  // waitpid with options; true once an exit code is known

    pid_t pid = -1;
    int channel = -1;
    std::string buffer;  // output read but not yet returned by ReadLine
    std::string failure;
    std::optional<int> exitCode;
    int endSignal = 0;
};

}  // namespace vornish::core::proc
