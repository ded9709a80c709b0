// vornish-sys-helper: a process that the sys tests drive through its standard input.
//
// With "serve" it reads one command per line and answers with one line each:
//   lock NAME        -> "lock ok" | "lock failed <why>"     (a CProcessLock on NAME)
//   enter NAME [FILE] -> "entering NAME", then once held "entered NAME abandoned=<0|1>"
//                       and, with FILE, " marker=<0|1>": whether FILE existed on entry
//   leave NAME       -> "left NAME"
//   setup            -> "setup created=<0|1> size=<bytes> header=<8 words> block=<8 words>" | "setup failed <why>"
//   poke OFFSET WORD -> "poked" (writes a 32-bit word of the region under the heap's lock)
//   teardown         -> "torn down" (deletes the heap, the region and the lock)
//   die-mid-operation -> no answer: under the heap's lock, marks the journal as an
//                       operation does, empties the size index and ends at once
//   copy-check FILE  -> "copy ok" | "copy failed <why>" (starts a copy of itself, see below)
//   exit, or end of input: returns 0, every object destroyed.
// Without arguments it is such a copy: it writes "<pid> <argc> <cwd> <hidden> <name>" to
// the file that VORNISH_HELPER_COPY_FILE names (hidden: whether it was marked to start
// hidden, then 1 when the mark was gone afterwards; name: its process name once it has
// taken its program's) and exits once that file has been removed.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "setup/ProgramHeapContext.h"
#include "proc/CopyOfSelf.h"
#include "sys/Process.h"
#include "tests/sys/SetupContext.h"

namespace vornish::core {

namespace {

constexpr const char* kCopyFileVariable = "VORNISH_HELPER_COPY_FILE";

bool PollFor(const std::function<bool()>& condition) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

bool FileExists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

std::string Cwd() {
    char buffer[4096] = {};
    return ::getcwd(buffer, sizeof buffer) ? buffer : "";
}

std::string ProcessName() {
    std::string name;
    std::getline(std::ifstream("/proc/self/comm"), name);
    return name;
}

int RunAsCopy(int argc, const char* argv0) {
    const char* file = std::getenv(kCopyFileVariable);
    if (!file) return 2;
    proc::NameAfterProgram(argv0);
    const bool hidden = proc::TakeStartedHidden();
    const bool markGone = !proc::TakeStartedHidden() && !std::getenv("VORNISH_START_HIDDEN");
    const std::string temporary = std::string(file) + ".tmp";
    std::ofstream(temporary) << ::getpid() << ' ' << argc << ' ' << Cwd() << ' ' << hidden << markGone << ' '
                             << ProcessName() << '\n';
    std::rename(temporary.c_str(), file);
    return PollFor([&] { return !FileExists(file); }) ? 0 : 1;
}

std::string CopyCheck(const std::string& file) {
    ::setenv(kCopyFileVariable, file.c_str(), 1);
    if (!proc::StartCopyOfSelf()) return "copy failed StartCopyOfSelf";
    if (!PollFor([&] { return FileExists(file); })) return "copy failed no pid file";
    uint32_t pid = 0;
    int argc = 0;
    std::string cwd, hidden, name;
    std::ifstream(file) >> pid >> argc >> cwd >> hidden >> name;
    if (argc != 1) return "copy failed argc=" + std::to_string(argc);
    if (cwd != Cwd()) return "copy failed cwd=" + cwd;
    // Marked to start hidden, and the mark does not pass on to what the copy starts.
    if (hidden != "11") return "copy failed hidden=" + hidden;
    // Named after the program, as this process is, not "exe".
    if (name != ProcessName()) return "copy failed name=" + name + " (expected " + ProcessName() + ")";
    if (!sys::IsProcessAlive(pid)) return "copy failed not alive";
    std::remove(file.c_str());
    if (!PollFor([&] { return !sys::IsProcessAlive(pid); })) return "copy failed still alive";

    // A copy that nobody watches any more is reaped too, not left as a zombie.
    if (!proc::StartCopyOfSelf()) return "copy failed second StartCopyOfSelf";
    if (!PollFor([&] { return FileExists(file); })) return "copy failed no second pid file";
    std::ifstream(file) >> pid;
    std::remove(file.c_str());
    const auto gone = [&] {
        proc::ReapEndedCopies();
        return ::kill(static_cast<pid_t>(pid), 0) != 0;  // a zombie would still answer
    };
    if (!PollFor(gone)) return "copy failed not reaped";
    return "copy ok";
}

std::u16string Wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

}  // namespace

int RunSysHelper(int argc, char** argv) {
    if (argc == 1) return RunAsCopy(argc, argv[0]);
    if (std::string(argv[1]) != "serve") return 2;
    std::map<std::string, std::unique_ptr<CProcessLock>> locks;
    static CHeapTest context;  // large: kept off the stack
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string command, name;
        in >> command >> name;
        std::string answer;
        if (command == "lock") {
            auto lock = std::make_unique<CProcessLock>(Wide(name).c_str());
            answer = lock->IsValid() ? "lock ok" : "lock failed " + lock->Error().Text();
            locks[name] = std::move(lock);
        } else if (command == "enter") {
            std::string marker;
            in >> marker;
            std::cout << "entering " << name << std::endl;
            locks.at(name)->Enter();
            answer = "entered " + name + " abandoned=" + (locks.at(name)->WasAbandoned() ? "1" : "0");
            if (!marker.empty()) answer += std::string(" marker=") + (FileExists(marker) ? "1" : "0");
        } else if (command == "leave") {
            locks.at(name)->Leave();
            answer = "left " + name;
        } else if (command == "setup") {
            CHeap* heap = context.Setup(2, false);
            if (!heap) {
                answer = "setup failed " + context.failure;
            } else {
                const auto* region = static_cast<CSharedMemory*>(context.memory);
                CLocker locker(heap->lock);
                answer = "setup created=" + std::string(region->created ? "1" : "0") + " size=" +
                         std::to_string(region->size) + " header=" + Words(heap->header) +
                         " block=" + Words(region->base + 32);
            }
        } else if (command == "poke") {
            const uint32_t offset = static_cast<uint32_t>(std::stoul(name));
            uint32_t word = 0;
            in >> word;
            CLocker locker(context.lock);
            if (context.memory && context.memory->base && offset % 4 == 0 && offset < context.memory->size) {
                *reinterpret_cast<uint32_t*>(context.memory->base + offset) = word;
                answer = "poked";
            } else {
                answer = "poke failed";
            }
        } else if (command == "die-mid-operation") {
            if (!context.heap || !context.heap->journal) {
                answer = "die failed no shared heap";
            } else {
                context.lock->Enter();
                context.heap->journal->store(CHeap::kInProgress);
                context.heap->header->sizeRoot = 0;  // a free block that no size node leads to
                ::_exit(0);
            }
        } else if (command == "teardown") {
            Teardown(context);
            answer = "torn down";
        } else if (command == "copy-check") {
            answer = CopyCheck(name);
        } else if (command == "exit") {
            break;
        } else {
            answer = "unknown " + command;
        }
        std::cout << answer << std::endl;
    }
    Teardown(context);
    return 0;
}

}  // namespace vornish::core

int main(int argc, char** argv) { return vornish::core::RunSysHelper(argc, argv); }
