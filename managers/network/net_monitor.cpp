/*
 * Keeps the network scanner's extra fields in the shell monitor's per-sorter records and writes
 * such a record out as one INI section. The change methods look up the record and alter it under
 * regLock_, then wake the writer, and updateVarlen turns a record into keys. The free functions
 * reach the single monitor instance through one helper that holds the shell's monitor lock, so the
 * order is monitor lock first, regLock_ second.
 */
#include "managers/network/net_monitor.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "managers/network/net_trace.h"
#include "platform/ini_file.h"

namespace kvomgr {
namespace {

namespace ini = platform::ini;

std::string decimal(unsigned long value) { return std::to_string(value); }
// Stops at the first NUL or at size, so a field that is filled completely and has no terminator is
// still read within its bounds.
std::string fieldText(const char* field, size_t size) { return std::string(field, ::strnlen(field, size)); }

// Statistics words published as "Stat1" to "Stat12".
constexpr int kStatWords[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 19, 27, 28};
// Position in the published numbering, counted from 1; it corresponds to word 28 of the
// statistics, the last entry of kStatWords.
constexpr int kInkCapacityStat = 12;

}  // namespace

bool NetworkMonitorRegulator::initNetwork(kvmgr::StatusMonitorSettings settings, int scannerCount,
                                          std::string* error) {
    // Replaces whatever trace ids the caller put in; settings is taken by value, so the caller's
    // own copy is untouched.
    settings.traceIds = {NetTraceCatalogue::kFreeTextId, nettrace::kMonitorInitDone, nettrace::kMonitorShutdownDone,
                         NetTraceCatalogue::kFreeTextId};
    return init(settings, scannerCount, error);
}

void NetworkMonitorRegulator::changeProductLine(uint32_t sorterId, uint32_t productLine) {
    // regLock_ is a plain mutex, not a recursive one. The record lookup and the wake-up run while
    // it is held, so they must not take it again.
    std::lock_guard<std::mutex> guard(regLock_);
    kvmgr::KnownSorter& r = recordFor(sorterId);
    r.productLine = productLine;
    markAndWake(r);
}

void NetworkMonitorRegulator::changeIPAddress(uint32_t sorterId, const char* address) {
    std::lock_guard<std::mutex> guard(regLock_);
    kvmgr::KnownSorter& r = recordFor(sorterId);
    // Clearing the whole field first and copying at most size - 1 bytes keeps a terminating NUL in
    // place and leaves nothing of a longer earlier address. A null address leaves the field empty.
    std::memset(r.ip, 0, sizeof r.ip);
    if (address) std::memcpy(r.ip, address, ::strnlen(address, sizeof r.ip - 1));
    markAndWake(r);
}

void NetworkMonitorRegulator::changeWriteToErrorLog(uint32_t sorterId, uint32_t value) {
    std::lock_guard<std::mutex> guard(regLock_);
    kvmgr::KnownSorter& r = recordFor(sorterId);
    r.writeToErrorLog = value;
    markAndWake(r);
}

void NetworkMonitorRegulator::changeNetCodeline(uint32_t sorterId, int line, int pocket, const char* value) {
    if (line < 1 || line > 3 || pocket < 1 || pocket > 2) return;
    // Bounds the text to 96 characters before the blanks are trimmed. Text of only blanks, or a
    // null pointer, ends with length 0 and so clears the slot.
    size_t length = value ? ::strnlen(value, kNetCodelineChars) : 0;
    while (length > 0 && value[length - 1] == ' ') --length;
    std::lock_guard<std::mutex> guard(regLock_);
    kvmgr::KnownSorter& r = recordFor(sorterId);
    char* slot = r.lastGoodCodelines[(pocket - 1) * 3 + (line - 1)];
    std::memset(slot, 0, kvmgr::kCodelineBytes);
    if (length > 0) std::memcpy(slot, value, length);
    // Uses wake rather than markAndWake, so a new code line alone does not mark the record for
    // writing; it goes out with a round that another change causes.
    wake();
}

// Writes key by key, and each put is a separate write to the file, so a reader can see a round
// half done. The order of the calls fixes the order in which keys first appear in the section.
void NetworkMonitorRegulator::updateVarlen(const kvmgr::KnownSorter& r, bool exceptionHandlerOn) {
    char section[32];
    std::snprintf(section, sizeof section, "Quindle%ld", static_cast<long>(r.sorterId));
    auto put = [&](std::string_view key, const std::string& value) { ini::writeString(section, key, value, path_); };

    put("SorterId", decimal(r.sorterId));
    put("SerialNumber", fieldText(r.serialNumber, kvmgr::kSerialNumberChars));
    put("MBSerialNumber", fieldText(r.mbSerialNumber, kvmgr::kSerialNumberChars));
    put("IP", fieldText(r.ip, kvmgr::kIpChars));
    put("State", decimal(r.state));
    put("WriteToErrorLog", decimal(r.writeToErrorLog));
    put("FlashMajorVersion", decimal(r.flashVersion[0]));
    put("FlashMinorVersion", decimal(r.flashVersion[1]));
    put("FlashPatchVersion", decimal(r.flashVersion[2]));
    put("FlashBuildNumber", decimal(r.flashVersion[3]));
    put("TrackControlwareMajorVersion", decimal(r.controlwareVersion[0]));
    put("TrackControlwareMinorVersion", decimal(r.controlwareVersion[1]));
    put("TrackControlwarePatchVersion", decimal(r.controlwareVersion[2]));
    put("TrackControlwareBuildNumber", decimal(r.controlwareVersion[3]));
    const unsigned long revision =
        r.productLine == kProductLineWithRevision ? r.flashVersion[2] * 256ul + r.flashVersion[3] : 0ul;
    put("TrackControlwareRevisionVersion", decimal(revision));

    const auto& e = r.exceptionCode;
    char exception[32];
    std::snprintf(exception, sizeof exception, "%2.2x %2.2x %2.2x %2.2x %2.2x", e[0], e[1], e[2], e[3], e[4]);
    put("Exception", exception);
    // The formatted text itself is the test for "no exception": all five bytes must be zero. A
    // change to the format above has to be made here as well.
    const bool clear = std::strcmp(exception, "00 00 00 00 00") == 0;
    if (!clear) {
        const std::tm tm = settings_.localTime();
        char when[48];
        std::snprintf(when, sizeof when, "%04d/%02d/%02d @ %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                      tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
        put("ExceptionTime", when);
    } else {
        // Written even when empty, so the time of an earlier exception does not stay beside a
        // cleared code.
        put("ExceptionTime", "");
    }
    for (int n = 1; n <= 12; ++n) {
        // Maps the published number to its word: Stat9 is word 8, but Stat10 is word 19.
        uint32_t value = r.statistics[static_cast<size_t>(kStatWords[n - 1])];
        // Applies to Stat12 alone; a 0 in any other statistic is published as 0.
        if (n == kInkCapacityStat && value == 0) value = kUnknownInkCapacity;
        put("Stat" + std::to_string(n), decimal(value));
    }
    ini::writeString(kvmgr::kGeneralSection, kvmgr::kUpdateIntervalKey, decimal(updateInterval_.load()), path_);

    // Without the handler, neither the code lines nor the warning keys are written. With it, the
    // code lines also need the record's flag to be 1, while the warning keys are written each
    // round.
    if (exceptionHandlerOn) {
        if (r.codelineFlag == 1) {
            TraceText("::updateVarlen - updating codelines in LatestEvents.ini");
            for (int pocket = 1; pocket <= 2; ++pocket)
                for (int line = 1; line <= 3; ++line) {
                    char key[64];
                    std::snprintf(key, sizeof key, "LastGoodCodeline%d-Pocket%d", line, pocket);
                    put(key, fieldText(r.lastGoodCodelines[(pocket - 1) * 3 + line - 1], kNetCodelineChars));
                }
        }
        put("WarningFlag", decimal(r.processingWarningFlag));
        put("WarningCode", decimal(r.warningCode));
    }
    // Comes after the keys, so whoever waits for the event finds the cleared code already in the
    // file. Resetting exceptionFired_ keeps later clear rounds from signalling again.
    if (clear && exceptionFired_ && r.clearingExceptionEventFlag) {
        platform::setEvent(exceptionCleared_);
        exceptionFired_ = false;
        TraceText("::updateVarlen - Fired Exception Cleared Event");
    }
}

NetworkMonitorRegulator& TheNetworkMonitor() {
    // Built on the first call; the language makes sure that calls racing for it construct only one
    // object.
    static NetworkMonitorRegulator monitor;
    return monitor;
}

namespace {

template <typename Operation>
void locked(Operation operation) {
    // The lock is recursive, so a thread that already holds it may use the wrappers. Code that
    // holds regLock_ should not, since that would reverse the lock order.
    std::lock_guard<std::recursive_mutex> guard(kvmgr::MonitorLock());
    operation(TheNetworkMonitor());
}

}  // namespace

void MonitorChangeException(uint32_t s, const uint8_t* code) {
    locked([&](NetworkMonitorRegulator& m) { m.changeException(s, code); });
}
// Returns nothing for a line outside 1 to 3 or a pocket outside 1 to 2; changeNetCodeline drops
// such a call.
void MonitorChangeCodeline(uint32_t s, int line, int pocket, const char* value) {
    locked([&](NetworkMonitorRegulator& m) { m.changeNetCodeline(s, line, pocket, value); });
}
void MonitorChangeTrackControlwareVersion(uint32_t s, uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    locked([&](NetworkMonitorRegulator& m) { m.changeTrackControlwareVersion(s, a, b, c, d); });
}
void MonitorChangeFlashVersion(uint32_t s, uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    locked([&](NetworkMonitorRegulator& m) { m.changeFlashVersion(s, a, b, c, d); });
}
void MonitorChangeMBSerialNumber(uint32_t s, const char* serial) {
    locked([&](NetworkMonitorRegulator& m) { m.changeMBSerialNumber(s, serial); });
}
void MonitorChangeStatistics(uint32_t s, const uint32_t* values) {
    locked([&](NetworkMonitorRegulator& m) { m.changeStatistics(s, values); });
}
void MonitorChangeClearingExceptionEventFlag(uint32_t s, uint32_t flag) {
    locked([&](NetworkMonitorRegulator& m) { m.changeClearingExceptionEventFlag(s, flag); });
}
void MonitorChangeState(uint32_t s, uint32_t state) {
    locked([&](NetworkMonitorRegulator& m) { m.changeState(s, state); });
}
void MonitorChangeProductLine(uint32_t s, uint32_t line) {
    locked([&](NetworkMonitorRegulator& m) { m.changeProductLine(s, line); });
}
// A null address is accepted and empties the stored text.
void MonitorChangeIPAddress(uint32_t s, const char* address) {
    locked([&](NetworkMonitorRegulator& m) { m.changeIPAddress(s, address); });
}
void MonitorChangeWriteToErrorLog(uint32_t s, uint32_t value) {
    locked([&](NetworkMonitorRegulator& m) { m.changeWriteToErrorLog(s, value); });
}
void MonitorChangeCodelineFlag(uint32_t s, uint32_t flag) {
    locked([&](NetworkMonitorRegulator& m) { m.changeCodelineFlag(s, flag); });
}

}  // namespace kvomgr
