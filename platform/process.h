// Outside programs: the exception-handler programs, the trace-dump tool and
// the firmware flasher.
//
// Programs are only ever taken from the installation folder (the folder the
// product's libraries are installed in), never from the write root or from a
// folder named by an environment variable, so that whoever can write data
// files or set the environment cannot make the stack run a program of theirs.
// Only processes started through ChildProcess are ever signalled: nothing
// here looks a process up by name in order to end it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// Time the child is given to leave after the close request before it is ended.
inline constexpr std::uint32_t kDefaultCloseGraceMs = 3000;

// Folder (with a trailing '/') from which programs are started. Defaults to
// the folder of the platform library, which is where the product is
// installed; an empty folder restores the default.
void setInstallationFolder(std::string folder);
std::string installationFolder();

// Full path of the program file `name` inside the installation folder, or
// empty with error set. The name must be a plain file name (no '/', not "."
// or ".."); a name ending in ".exe" (any case) is also tried without it. The
// file must be an executable regular file whose real path lies inside the
// installation folder, so a link pointing elsewhere is refused too.
std::string resolveProgram(std::string_view name, std::string* error = nullptr);

// One program this process started.
//
// Destroying a ChildProcess never ends the program: a program still running
// goes on (the exception-handler program is meant to outlive the call that
// started it) and is reaped in the background when it ends, so it never
// stays behind as a zombie. Call requestClose() first to end it.
//
// Not safe for concurrent use of one object; owners that share it across
// threads hold their own lock.
class ChildProcess {
public:
    ChildProcess() = default;
    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&& other) noexcept;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess();

    // Starts programName (see resolveProgram) with args as its arguments
    // (argv[1]...; argv[0] is the program path), in workingFolder (empty:
    // the installation folder). No shell is involved, so blanks and quotes in
    // arguments reach the program unchanged. The program gets a session of
    // its own, standard input from /dev/null, our standard output and error,
    // and no other open file of ours. False with error set when the name is
    // refused, the program is not found or cannot be started; an object that
    // still holds a running program refuses to start another.
    bool start(std::string_view programName, const std::vector<std::string>& args,
               std::string_view workingFolder, std::string* error = nullptr);

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }

    // True while the started program has not ended.
    bool isRunning();

    // Waits at most timeoutMs for the program to end; true when it has ended
    // (also when it had ended before). False when it still runs or was never
    // started.
    bool wait(std::uint32_t timeoutMs);

    // Asks the program to close (SIGTERM) and gives it graceMs to do so; a
    // program still running then is ended (SIGKILL). True once it has ended.
    bool requestClose(std::uint32_t graceMs = kDefaultCloseGraceMs);

    // Exit status of a program that has ended: its exit code, or 128 plus the
    // signal number when a signal ended it. Empty while it runs, when it was
    // never started, or when its status could not be collected.
    std::optional<int> exitCode() const { return exitCode_; }

private:
    bool reap(bool block);
    void release();

    pid_t pid_ = -1;
    int pidfd_ = -1;
    bool ended_ = false;
    std::optional<int> exitCode_;
};

// True when a process of this user runs a program of that name. The name is
// compared without regard to case and with or without a ".exe" ending,
// against the file name of the process's program and its command name.
bool isProgramRunning(std::string_view name);

// Full path of the running program's file; empty when unknown.
std::string currentProgramPath();

}  // namespace platform
