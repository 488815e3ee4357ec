// Stand-in for the outside image-quality monitor. It attaches to the block
// "ZQFLAGMONMEM.DAT" by writing its process id at offset 252 under the mutex
// "SEMAZQFLAGMON", then behaves as its one argument says:
//   answer  answers every "EVENT_IQF_CLEAR_STOP_CONDITION" with
//           "EVENT_IQF_STOP_CONDITION_CLEARED" and counts the stop
//           conditions it hears, until SIGTERM
//   silent  hears nothing and answers nothing, until SIGTERM
//   die     takes the mutex and ends without releasing it
// With a second argument, a file, it appends "attached" to it once attached
// (so a test can wait for it) and "stop" for every "EVENT_IQF_STOP_CONDITION"
// it hears.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>

#include "platform/kernel_objects.h"

namespace {

std::atomic<bool> g_stop{false};
std::string g_report;

void report(const char* line) {
    if (g_report.empty()) return;
    std::ofstream(g_report, std::ios::app) << line << "\n";
}

}  // namespace

int main(int argc, char** argv) {
    const std::string behaviour = argc > 1 ? argv[1] : "answer";
    if (argc > 2) g_report = argv[2];
    ::signal(SIGTERM, [](int) { g_stop = true; });
    platform::Handle mapping;
    for (int i = 0; i < 500 && !mapping; ++i) {
        mapping = platform::openFileMapping("ZQFLAGMONMEM.DAT");
        if (!mapping) ::usleep(10000);
    }
    platform::Handle mutex = platform::openMutex("SEMAZQFLAGMON");
    platform::MappedView view = platform::MappedView::map(mapping, 0, 95097);
    if (!view || !mutex) return 2;
    const uint32_t result = platform::waitOne(mutex, 5000);
    if (result != platform::kWaitObject0 && result != platform::kWaitAbandoned0) return 3;
    const uint32_t pid = static_cast<uint32_t>(::getpid());
    std::memcpy(static_cast<uint8_t*>(view.data()) + 252, &pid, 4);
    report("attached");
    if (behaviour == "die") _exit(0);
    platform::releaseMutex(mutex);

    const platform::Handle clear = platform::openEvent("EVENT_IQF_CLEAR_STOP_CONDITION");
    const platform::Handle cleared = platform::openEvent("EVENT_IQF_STOP_CONDITION_CLEARED");
    const platform::Handle stop = platform::openEvent("EVENT_IQF_STOP_CONDITION");
    while (!g_stop) {
        if (behaviour == "silent") {
            ::usleep(50000);
            continue;
        }
        const uint32_t woke = platform::waitAny({&clear, &stop}, 100);
        if (woke == platform::kWaitObject0) platform::setEvent(cleared);
        if (woke == platform::kWaitObject0 + 1) report("stop");
    }
    return 0;
}
