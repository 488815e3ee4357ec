// The network manager's diagnostics: its own trace catalogue, the trace that
// every part of the manager writes to, its console texts and its entries in
// the system event log under the source "DeridezOdarud".
//
// The trace is the shell's trace core with this catalogue; the manager
// installs it at start-up and takes it away at shutdown, once no thread of
// the manager runs any more. Without it, trace calls do nothing.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "managers/shell/trace_catalogue.h"

namespace kvmgr {
class WCTrace;
}

namespace kvomgr {

class NetTraceCatalogue {
public:
    static constexpr int kEntryCount = 283;
    static constexpr int kFreeTextId = 142;
    static constexpr int kSocketTextId = 219;
    static constexpr int kSentinelId = 282;
    static constexpr const char* kSentinelText = "This trace should never be displayed";

    static kvmgr::TraceCatalogueRef table();
};

// Trace numbers the manager writes.
namespace nettrace {
inline constexpr int kThreadCreateFailed = 143;
inline constexpr int kSharedMemoryFailed = 145;
inline constexpr int kImageQueueFailed = 146;
inline constexpr int kOcxCommFailed = 147;
inline constexpr int kInvalidMethod = 148;
inline constexpr int kBadImageBuffer = 151;
inline constexpr int kManagerFailed = 154;
inline constexpr int kConfigIniFailed = 155;
inline constexpr int kThreadCreated = 159;
inline constexpr int kManagerStarted = 161;
inline constexpr int kScannerDetected = 162;
inline constexpr int kSocketAccepted = 173;
inline constexpr int kMonitorInitDone = 214;
inline constexpr int kMonitorShutdownDone = 216;
inline constexpr int kSocketOpened = 220;
inline constexpr int kSocketException = 224;
inline constexpr int kListenerStartFailed = 277;
inline constexpr int kThreadsDidNotStart = 278;
inline constexpr int kAwaitingScanner = 281;
inline constexpr int kEventNoApp = 134;
inline constexpr int kEventInvalid = 133;
inline constexpr int kImageEventWritten = 119;
inline constexpr int kAppGone = 18;
inline constexpr int kAppDestructor = 19;
inline constexpr int kAppConnected = 20;
inline constexpr int kAppProcessInvalid = 21;
inline constexpr int kWaitingNextAppPoweredDown = 140;
inline constexpr int kWaitingNextApp = 141;
}  // namespace nettrace

inline constexpr std::string_view kEventLogSource = "DeridezOdarud";

// The manager's trace, or null while none is installed.
void setNetTrace(kvmgr::WCTrace* trace);
kvmgr::WCTrace* netTrace();

void TraceEvent(int id, uint32_t data1 = 0, uint32_t data2 = 0, uint32_t data3 = 0);
// Text records: the free-text record unless another is named; echo also
// prints the text as a console text.
void TraceText(std::string_view text, int id = NetTraceCatalogue::kFreeTextId, bool echo = false);

// A console text of the manager. A library never writes to the application's
// standard output: console texts go to the debug output.
void say(std::string_view text);
void sayf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// One error entry under "DeridezOdarud": with a non-zero code two strings,
// "DeridezOdarud error: <code>" and the text, else the text alone.
bool reportEvent(std::string_view text, int code);
// One information entry of two strings: "DeridezOdarud" and the text.
bool reportInformation(std::string_view text);

}  // namespace kvomgr
