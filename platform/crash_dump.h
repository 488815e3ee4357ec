// A crash dump for programs that ask for one: when the process faults (or
// aborts), a small text file tells where, and the signal then ends the
// process as it would have without the dump.
//
// The file is written from the signal handler with async-signal-safe calls
// only: the signal and its code, the faulting address, the registers of the
// failing thread, its call stack (return addresses with the symbols the
// dynamic linker knows) and the process's module map. It never holds the
// contents of memory: what a scanner program keeps there (code lines, images)
// is account data. The file is created anew on every crash, readable and
// writable by its owner alone (mode 0600).
#pragma once

#include <string>

namespace platform {

// Installs the handlers for SIGSEGV, SIGBUS, SIGFPE, SIGILL and SIGABRT that
// write `fileName` (relative names: the current folder at the crash) and then
// let the signal end the process. Call once, early, from the program's main
// thread (it also gets a signal stack, so a stack overflow is reported too).
// False when a handler could not be installed.
bool installCrashDump(const std::string& fileName);

}  // namespace platform
