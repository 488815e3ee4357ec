#include "managers/shell/trace_trigger.h"

#include <array>
#include <cstdio>
#include <string>

#include "managers/shell/wc_trace.h"
#include "platform/ini_file.h"
#include "platform/process.h"
#include "platform/timing.h"

namespace kvmgr {

namespace {

constexpr int kCodeBytes = 5;
constexpr int kMaxWildcards = 4;
constexpr uint32_t kToolLookMs = 100;

// Codes whose low byte is repeated as the text's first byte.
bool repeatedByteCode(uint32_t code) {
    return code == 0x01010101u || code == 0x02020202u || code == 0x03030303u || code == 0x04040404u ||
           code == 0x05050505u;
}

}  // namespace

TraceTrigger::TraceTrigger(TraceTriggerOptions options) : options_(std::move(options)) {}

std::string TraceTrigger::triggerFile() const {
    std::string root = options_.runtimeRoot;
    while (!root.empty() && (root.back() == '\\' || root.back() == '/')) root.pop_back();
    return root + "\\Config\\TraceTrigger.ini";
}

std::string TraceTrigger::codeText(uint32_t code, int wildcards) {
    const std::array<uint8_t, kCodeBytes> bytes{
        static_cast<uint8_t>(repeatedByteCode(code) ? code & 0xFF : 0), static_cast<uint8_t>(code >> 24),
        static_cast<uint8_t>(code >> 16), static_cast<uint8_t>(code >> 8), static_cast<uint8_t>(code)};
    std::string text;
    for (int i = 0; i < kCodeBytes; ++i) {
        if (i > 0) text += ' ';
        char piece[3];
        if (i >= kCodeBytes - wildcards)
            text += "xx";
        else {
            std::snprintf(piece, sizeof piece, "%02x", bytes[static_cast<std::size_t>(i)]);
            text += piece;
        }
    }
    return text;
}

void TraceTrigger::CheckTraceTrigger(uint32_t exceptionCode) {
    for (int wildcards = 0; wildcards <= kMaxWildcards; ++wildcards)
        if (MatchTraceTrigger(codeText(exceptionCode, wildcards))) return;
}

bool TraceTrigger::MatchTraceTrigger(const std::string& codeText) {
    const std::string file = triggerFile();
    const int32_t count = platform::ini::getInt(kTraceTriggerSection, codeText, 0, file);
    if (count <= 0) return false;
    if (options_.trace != nullptr) {
        const std::string text = "Trace: Trigger Ini match found: error string = " + codeText;
        options_.trace->TraceText(text.c_str(), kTraceTriggerFreeText);
    }
    LaunchTraceDumpTool();
    platform::ini::writeString(kTraceTriggerSection, codeText, std::to_string(count - 1), file);
    return true;
}

void TraceTrigger::LaunchTraceDumpTool() {
    platform::ChildProcess tool;
    if (!tool.start(options_.program, {"WT", "-Y"}, {})) return;
    // The dump the tool asks for runs on the trace facility's own thread, so
    // this wait cannot hold it up.
    for (uint32_t waited = 0; waited < options_.toolWaitMs; waited += kToolLookMs) {
        if (tool.wait(0)) return;
        if (options_.shutdown != nullptr && platform::waitOne(*options_.shutdown, kToolLookMs) == platform::kWaitObject0)
            break;
        if (options_.shutdown == nullptr) platform::sleepMs(kToolLookMs);
    }
    if (!tool.wait(0)) tool.requestClose();
}

}  // namespace kvmgr
