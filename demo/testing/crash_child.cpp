// A program that faults as a crashing demo would: its arguments are the demo's
// command line ("enabledump" or not) and how it fails ("fault": a write to a
// read-only page; "abort"). A code line sits in its memory while it fails.
#include <sys/mman.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "demo/main_form.h"

int main(int argc, char** argv) {
    std::string commandLine;
    for (int i = 1; i + 1 < argc; ++i) commandLine += std::string(i > 1 ? " " : "") + argv[i];
    const std::string how = argc > 1 ? argv[argc - 1] : "fault";
    EnableDumpIfAsked(commandLine);

    volatile char codeLine[64];
    const char* const account = "t021000021t 4410072931o 0172";
    for (size_t i = 0; i <= std::strlen(account); ++i) codeLine[i] = account[i];

    if (how == "abort") std::abort();
    void* page = ::mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED) return 2;
    *static_cast<volatile char*>(page) = codeLine[0];
    return 3;
}
