/*
 * Joins the manager's trace calls to whatever trace is installed, checks the catalogue of trace
 * texts while compiling, and writes console texts and event log entries. One atomic pointer is the
 * only state: setNetTrace sets it, and TraceEvent and TraceText load it on each call and drop the
 * record when it is null. Console texts and event log entries do not pass through that pointer, so
 * they work before a trace is installed and after it is taken away.
 */
#include "managers/network/net_trace.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <iterator>

#include "managers/shell/wc_trace.h"
#include "platform/debug_output.h"
#include "platform/event_log.h"

namespace kvomgr {
namespace {

constexpr kvmgr::CatalogueRow kRows[] = {
#include "managers/network/net_trace_catalogue.inc"
};

// Runs at compile time for the assertion below: a row inserted or removed in the middle shifts the
// later ids and stops the build.
constexpr bool rowsNumberedInOrder() {
    for (std::size_t i = 0; i < std::size(kRows); ++i)
        if (kRows[i].id != static_cast<int>(i)) return false;
    return true;
}

static_assert(std::size(kRows) == NetTraceCatalogue::kEntryCount,
              "the network trace catalogue must have exactly 283 rows");
static_assert(rowsNumberedInOrder(), "catalogue rows must be numbered 0, 1, 2, ... in order");
// Wrapping both sides in string_view compares the characters; two char pointers would compare
// addresses.
static_assert(std::string_view(kRows[NetTraceCatalogue::kSentinelId].format) ==
                  NetTraceCatalogue::kSentinelText,
              "the last catalogue row must be the sentinel");
static_assert(std::string_view(kRows[NetTraceCatalogue::kFreeTextId].format).empty() &&
                  std::string_view(kRows[NetTraceCatalogue::kSocketTextId].format).empty(),
              "the free-text and socket-text rows must have empty formats");

std::atomic<kvmgr::WCTrace*> installed{nullptr};

}  // namespace

kvmgr::TraceCatalogueRef NetTraceCatalogue::table() {
    return {kRows, kEntryCount};
}

void setNetTrace(kvmgr::WCTrace* trace) { installed = trace; }
kvmgr::WCTrace* netTrace() { return installed.load(); }

void TraceEvent(int id, uint32_t data1, uint32_t data2, uint32_t data3) {
    if (kvmgr::WCTrace* trace = installed.load()) trace->TraceEvent(id, data1, data2, data3);
}

// The text is cut to kTraceMaxAttachedBytes first, so the echoed console text is cut too. The copy
// also supplies the terminating null that a string_view need not have.
void TraceText(std::string_view text, int id, bool echo) {
    const std::string copy(text.substr(0, kvmgr::kTraceMaxAttachedBytes));
    if (kvmgr::WCTrace* trace = installed.load()) trace->TraceText(copy.c_str(), id);
    if (echo) say(copy + "\n");
}

void say(std::string_view text) { platform::debugOutput(text); }

void sayf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    const std::string text = platform::formatDebugText(format, args);
    va_end(args);
    platform::debugOutput(text);
}

// The code picks the shape of the entry: 0 gives the text alone, while 6 gives "DeridezOdarud
// error: 6" followed by the text.
bool reportEvent(std::string_view text, int code) {
    if (code == 0) return platform::reportEventLogError(kEventLogSource, {text});
    char first[64];
    std::snprintf(first, sizeof first, "%.*s error: %d", static_cast<int>(kEventLogSource.size()),
                  kEventLogSource.data(), code);
    return platform::reportEventLogError(kEventLogSource, {std::string_view(first), text});
}

bool reportInformation(std::string_view text) {
    return platform::reportEventLogInformation(kEventLogSource, {kEventLogSource, text});
}

}  // namespace kvomgr
