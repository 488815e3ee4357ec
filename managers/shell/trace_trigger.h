// The trace trigger: a service engineer lists device exception codes in
// "TraceTrigger.ini" under [TRACE], each with a count of remaining captures;
// when the controller enters its exception state with a listed code the
// manager runs the trace-dump tool, which asks the manager for a dump through
// the dump events, and lowers the count.
//
// The tool is taken from the installation folder like every outside program
// (never from a folder the write root can fill); the wait for it is bounded
// and ends on shutdown.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/kernel_objects.h"

namespace kvmgr {

class WCTrace;

inline constexpr std::string_view kTraceDumpToolProgram = "Fenwarp";
inline constexpr std::string_view kTraceTriggerSection = "TRACE";
inline constexpr uint32_t kTraceDumpToolWaitMs = 120000;
inline constexpr int kTraceTriggerFreeText = 207;

struct TraceTriggerOptions {
    std::string runtimeRoot;  // write root + "\Quindle\"
    std::string program = std::string(kTraceDumpToolProgram);
    WCTrace* trace = nullptr;                      // borrowed; null: nothing traced
    const platform::Handle* shutdown = nullptr;    // borrowed; null: the bound alone ends the wait
    uint32_t toolWaitMs = kTraceDumpToolWaitMs;
};

class TraceTrigger {
public:
    explicit TraceTrigger(TraceTriggerOptions options);

    // Looks the exception code up, exactly and then with the last one to four
    // bytes as "xx"; runs the tool on the first entry with a positive count.
    void CheckTraceTrigger(uint32_t exceptionCode);
    // True when the code text names an entry with a positive count; the tool
    // has then run and the count is one lower.
    bool MatchTraceTrigger(const std::string& codeText);
    // Starts the tool with "WT" and "-Y" and waits until it ends.
    void LaunchTraceDumpTool();

    // "%02.2x %02.2x %02.2x %02.2x %02.2x" of the code; the last `wildcards`
    // bytes (0 to 4) written "xx".
    static std::string codeText(uint32_t exceptionCode, int wildcards = 0);
    std::string triggerFile() const;

private:
    TraceTriggerOptions options_;
};

}  // namespace kvmgr
