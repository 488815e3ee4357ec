// Stand-in for the outside programs the stack starts. Controlled through the
// environment, so that its arguments reach it untouched:
//   ZQ_STANDIN_REPORT      file to write "cwd=<folder>" and one "arg=<argument>"
//                          line per argument to; written whole, then renamed
//                          into place, so a reader never sees half of it
//   ZQ_STANDIN_IGNORE_TERM "1": ignore close requests (SIGTERM)
//   ZQ_STANDIN_SLEEP_MS    how long to run before ending with
//                          ZQ_STANDIN_EXIT_CODE (defaults 60000 ms, 0)
//   ZQ_STANDIN_DUMP_TRACE  "1": act as the trace-dump tool: set the manager's
//                          dump event, wait (bounded) for its done event, end
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "platform/kernel_objects.h"

namespace {

constexpr long kDefaultSleepMs = 60000;
constexpr uint32_t kDumpWaitMs = 20000;

// What the trace-dump tool does: asks the manager of ZQ_OBJECT_PREFIX for a
// dump and waits until it is written. 0 when it was.
int dumpTrace() {
    platform::Handle dump = platform::createEvent(false, false, "Global\\DUMPTRACEEVENT");
    platform::Handle done = platform::createEvent(false, false, "Global\\DUMPTRACEEVENTDONE");
    if (!dump || !done) return 2;
    platform::setEvent(dump);
    return platform::waitOne(done, kDumpWaitMs) == platform::kWaitObject0 ? 0 : 1;
}

long numberFromEnv(const char* name, long fallback) {
    const char* text = std::getenv(name);
    return text && *text ? std::strtol(text, nullptr, 10) : fallback;
}

}  // namespace

int main(int argc, char** argv) {
    if (const char* ignore = std::getenv("ZQ_STANDIN_IGNORE_TERM"); ignore && std::string(ignore) == "1")
        ::signal(SIGTERM, SIG_IGN);

    if (const char* report = std::getenv("ZQ_STANDIN_REPORT"); report && *report) {
        char cwd[PATH_MAX] = "";
        if (!::getcwd(cwd, sizeof cwd)) cwd[0] = '\0';
        const std::string temporary = std::string(report) + ".part";
        {
            std::ofstream out(temporary, std::ios::trunc);
            out << "cwd=" << cwd << "\n";
            for (int i = 1; i < argc; ++i) out << "arg=" << argv[i] << "\n";
        }
        std::rename(temporary.c_str(), report);
    }

    if (const char* dump = std::getenv("ZQ_STANDIN_DUMP_TRACE"); dump && std::string(dump) == "1")
        return dumpTrace();

    std::this_thread::sleep_for(std::chrono::milliseconds(numberFromEnv("ZQ_STANDIN_SLEEP_MS", kDefaultSleepMs)));
    return static_cast<int>(numberFromEnv("ZQ_STANDIN_EXIT_CODE", 0));
}
