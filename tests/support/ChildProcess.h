// Test support: helper programs run as real child processes through proc::CChildProcess.
//
//   ChildProcess child(VORNISH_SYS_HELPER, {"serve"});  // posix_spawn, same environment
//   child.WriteLine("enter heap_test_lock");            // to the child's standard input
//   child.ReadLine();                                    // its next output line, or nullopt
//   child.Kill();                                        // SIGKILL and reap
//   child.Wait();                                        // exit code (128 + signal if killed)
//   WaitUntil([&] { return ...; });                      // poll a condition
//
// Every wait polls with a generous deadline (kDeadline unless given) and never relies
// on a fixed sleep, so tests pass on a loaded machine. The destructor kills and reaps a
// child that still runs.
#pragma once

#include "proc/ChildProcess.h"

inline constexpr std::chrono::milliseconds kDeadline = vornish::core::proc::kChildDeadline;

using ChildProcess = vornish::core::proc::CChildProcess;
using vornish::core::proc::WaitUntil;
