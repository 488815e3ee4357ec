// Method and event ids of the application link, with the fixed record size of
// every id. The tables are the single source for both ends: the library sends
// a method with its table size, the manager reads that many bytes; the manager
// writes an event with its write size, the library copies its read size.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace zqlink {

enum ZqMethodIds : uint16_t {
    M_POWERUP = 1,
    M_POWERDOWN = 2,
    M_READYTOPROCESS = 3,
    M_IDLE = 4,
    M_SLEWMICROFILM = 5,
    M_HORIZONTALANNOTATE = 6,
    M_VERTICALANNOTATE = 7,
    M_IMAGEENDOFFILE = 8,
    M_STARTFLOW = 9,
    M_STOPFLOW = 10,
    M_ACCEPT = 11,
    M_DOCREJECT = 12,
    M_PROCESSDOC = 13,
    M_DOCCOMPLETEACK = 14,
    M_RESUME = 15,
    M_RECOVER = 16,
    M_GETFILMLENGTH = 17,
    M_MTRENTER = 18,
    M_MTREXIT = 19,
    M_MTRSEND = 20,
    M_PRINTLINE = 21,
    M_GETCLI = 22,
    M_MERGEFEED = 23,
    M_REPASSVERIFY = 24,
    M_MAKEREADYTOFLOW = 25,
    M_MAKEREADYTOFLOWTERMINATE = 26,
    M_STKRESETPOCKETS = 27,
    M_DISPLAYLINE = 28,
    M_READSTART = 29,
    M_EXCEPTSTART = 30,
    M_PLAYSOUND = 31,
    M_SETLED = 32,
    M_GETCONFIG = 33,
    M_SETCONFIG = 34,
    M_DUMPTRACE = 35,
    M_HEARTBEAT = 36,
    M_CHANGEPOCKET = 37,
    M_CHANGEENCODE = 38,
    M_SWITCHHOST = 39,
    M_RESETSTATS = 40,
    M_GETCONFIG2 = 41,
    M_SETCONFIG2 = 42,
    M_READAPPNVM = 43,
    M_WRITEAPPNVM = 44,
    M_RESETSTAT = 45,
    M_MTRCOMMANDBINARY = 46,
    M_CLEARTRACK = 47,
    M_RECEIPTPRINT = 48,
    M_READNVMBLOCK = 49,
    M_WRITENVMBLOCK = 50,
    M_END = 51,  // end marker; never sent, dropped when read
};

// Ids 34 to 43, 45 and 46 have no name; the library reads them with 4 bytes
// (34 with 40) and the USB manager never writes them.
enum ZqEventIds : uint16_t {
    E_POWERINGUP = 1,
    E_POWEREDUP = 2,
    E_POWEREDDOWN = 3,
    E_READYING = 4,
    E_READYTOPROCESS = 5,
    E_IDLE = 6,
    E_BLACKBANDEVENT = 7,
    E_HOPPEREMPTY = 8,
    E_MACHINEDEAD = 9,
    E_FLOWSTOPPED = 10,
    E_DOCREJECTED = 11,
    E_DOCREADCOMPLETE = 12,
    E_PROCESSDOCCOMPLETE = 13,
    E_EXCEPTIONINPROGRESS = 14,
    E_EXCEPTIONCOMPLETE = 15,
    E_WARNING = 16,
    E_MICROFILMSLEWCOMPLETE = 17,
    E_BUTTON = 18,
    E_RECOVERYCOMPLETE = 19,
    E_MICROFILMLENGTHAVAILABLE = 20,
    E_MTRENTERED = 21,
    E_MTREXITED = 22,
    E_MTRRESPONSE = 23,
    E_CLICAPTURED = 24,
    E_MICROFILMSKIP = 25,
    E_REPASSVERIFY = 26,
    E_MAKEREADYTOFLOWCOMPLETE = 27,
    E_DOCIMAGECOMPLETE = 28,
    E_DOCIMAGESNIPPETCOMPLETE = 29,
    E_CONNECTED = 30,
    E_DISCONNECTED = 31,
    E_GETCONFIG = 32,
    E_SETCONFIG = 33,
    E_MTRRESPONSEBINARY = 44,
    E_NVMREADCOMPLETE = 47,
};

inline constexpr uint16_t kFirstMethodId = M_POWERUP;
inline constexpr uint16_t kLastMethodId = M_END;
inline constexpr uint16_t kFirstEventId = E_POWERINGUP;
inline constexpr uint16_t kLastEventId = E_NVMREADCOMPLETE;

// Size of a record that is its id alone.
inline constexpr uint16_t kIdOnlyRecordSize = 4;

// The library's reader puts this id in place of an event id of 0 or above
// kLastAcceptedEventId, so that the dispatcher treats it as unknown.
inline constexpr uint16_t kUnknownEventId = 255;
inline constexpr int kLastAcceptedEventId = 48;

struct MethodIdInfo {
    uint16_t id;
    std::string_view name;
    uint16_t recordSize;  // what the library sends and the manager reads
};

struct EventIdInfo {
    uint16_t id;
    std::string_view name;    // empty for the ids without a name
    uint16_t managerWrites;   // 0: the USB manager never writes this id
    uint16_t libraryReads;    // what Prandek copies out of the slot
};

// Row n describes id n + 1.
inline constexpr std::array<MethodIdInfo, kLastMethodId> kMethodIdTable = {{
    {M_POWERUP, "M_POWERUP", 528},
    {M_POWERDOWN, "M_POWERDOWN", 4},
    {M_READYTOPROCESS, "M_READYTOPROCESS", 2648},
    {M_IDLE, "M_IDLE", 8},
    {M_SLEWMICROFILM, "M_SLEWMICROFILM", 6},
    {M_HORIZONTALANNOTATE, "M_HORIZONTALANNOTATE", 28},
    {M_VERTICALANNOTATE, "M_VERTICALANNOTATE", 28},
    {M_IMAGEENDOFFILE, "M_IMAGEENDOFFILE", 497},
    {M_STARTFLOW, "M_STARTFLOW", 408},
    {M_STOPFLOW, "M_STOPFLOW", 4},
    {M_ACCEPT, "M_ACCEPT", 4},
    {M_DOCREJECT, "M_DOCREJECT", 4},
    {M_PROCESSDOC, "M_PROCESSDOC", 2985},
    {M_DOCCOMPLETEACK, "M_DOCCOMPLETEACK", 4},
    {M_RESUME, "M_RESUME", 4},
    {M_RECOVER, "M_RECOVER", 4},
    {M_GETFILMLENGTH, "M_GETFILMLENGTH", 4},
    {M_MTRENTER, "M_MTRENTER", 269},
    {M_MTREXIT, "M_MTREXIT", 269},
    {M_MTRSEND, "M_MTRSEND", 269},
    {M_PRINTLINE, "M_PRINTLINE", 45},
    {M_GETCLI, "M_GETCLI", 514},
    {M_MERGEFEED, "M_MERGEFEED", 6},
    {M_REPASSVERIFY, "M_REPASSVERIFY", 104},
    {M_MAKEREADYTOFLOW, "M_MAKEREADYTOFLOW", 4},
    {M_MAKEREADYTOFLOWTERMINATE, "M_MAKEREADYTOFLOWTERMINATE", 4},
    {M_STKRESETPOCKETS, "M_STKRESETPOCKETS", 6},
    {M_DISPLAYLINE, "M_DISPLAYLINE", 48},
    {M_READSTART, "M_READSTART", 4},
    {M_EXCEPTSTART, "M_EXCEPTSTART", 4},
    {M_PLAYSOUND, "M_PLAYSOUND", 264},
    {M_SETLED, "M_SETLED", 10},
    {M_GETCONFIG, "M_GETCONFIG", 4},
    {M_SETCONFIG, "M_SETCONFIG", 4},
    {M_DUMPTRACE, "M_DUMPTRACE", 4},
    {M_HEARTBEAT, "M_HEARTBEAT", 4},
    {M_CHANGEPOCKET, "M_CHANGEPOCKET", 10},
    {M_CHANGEENCODE, "M_CHANGEENCODE", 102},
    {M_SWITCHHOST, "M_SWITCHHOST", 4},
    {M_RESETSTATS, "M_RESETSTATS", 4},
    {M_GETCONFIG2, "M_GETCONFIG2", 4},
    {M_SETCONFIG2, "M_SETCONFIG2", 4},
    {M_READAPPNVM, "M_READAPPNVM", 4},
    {M_WRITEAPPNVM, "M_WRITEAPPNVM", 4},
    {M_RESETSTAT, "M_RESETSTAT", 4},
    {M_MTRCOMMANDBINARY, "M_MTRCOMMANDBINARY", 6156},
    {M_CLEARTRACK, "M_CLEARTRACK", 8},
    {M_RECEIPTPRINT, "M_RECEIPTPRINT", 4},
    {M_READNVMBLOCK, "M_READNVMBLOCK", 4064},
    {M_WRITENVMBLOCK, "M_WRITENVMBLOCK", 4064},
    {M_END, "M_END", 4},
}};

// Row n describes id n + 1.
inline constexpr std::array<EventIdInfo, kLastEventId> kEventIdTable = {{
    {E_POWERINGUP, "E_POWERINGUP", 4, 4},
    {E_POWEREDUP, "E_POWEREDUP", 10, 10},
    {E_POWEREDDOWN, "E_POWEREDDOWN", 4, 4},
    {E_READYING, "E_READYING", 4, 4},
    {E_READYTOPROCESS, "E_READYTOPROCESS", 4, 4},
    {E_IDLE, "E_IDLE", 4, 4},
    {E_BLACKBANDEVENT, "E_BLACKBANDEVENT", 0, 4},
    {E_HOPPEREMPTY, "E_HOPPEREMPTY", 4, 4},
    {E_MACHINEDEAD, "E_MACHINEDEAD", 0, 4},
    {E_FLOWSTOPPED, "E_FLOWSTOPPED", 4, 4},
    {E_DOCREJECTED, "E_DOCREJECTED", 0, 4},
    {E_DOCREADCOMPLETE, "E_DOCREADCOMPLETE", 854, 854},
    {E_PROCESSDOCCOMPLETE, "E_PROCESSDOCCOMPLETE", 1259, 1259},
    {E_EXCEPTIONINPROGRESS, "E_EXCEPTIONINPROGRESS", 21, 21},
    {E_EXCEPTIONCOMPLETE, "E_EXCEPTIONCOMPLETE", 12, 12},
    {E_WARNING, "E_WARNING", 58, 58},
    {E_MICROFILMSLEWCOMPLETE, "E_MICROFILMSLEWCOMPLETE", 0, 4},
    {E_BUTTON, "E_BUTTON", 0, 4},
    {E_RECOVERYCOMPLETE, "E_RECOVERYCOMPLETE", 0, 7782},  // the whole slot
    {E_MICROFILMLENGTHAVAILABLE, "E_MICROFILMLENGTHAVAILABLE", 0, 12},
    {E_MTRENTERED, "E_MTRENTERED", 8, 8},
    {E_MTREXITED, "E_MTREXITED", 8, 8},
    {E_MTRRESPONSE, "E_MTRRESPONSE", 269, 269},
    {E_CLICAPTURED, "E_CLICAPTURED", 0, 4},
    {E_MICROFILMSKIP, "E_MICROFILMSKIP", 0, 12},
    {E_REPASSVERIFY, "E_REPASSVERIFY", 0, 704},
    {E_MAKEREADYTOFLOWCOMPLETE, "E_MAKEREADYTOFLOWCOMPLETE", 4, 4},
    {E_DOCIMAGECOMPLETE, "E_DOCIMAGECOMPLETE", 114, 114},
    {E_DOCIMAGESNIPPETCOMPLETE, "E_DOCIMAGESNIPPETCOMPLETE", 46, 46},
    {E_CONNECTED, "E_CONNECTED", 154, 154},
    {E_DISCONNECTED, "E_DISCONNECTED", 148, 148},
    // Written whole by the manager, read as the id alone: the ring stays in
    // step because the indexes move by slots, not by bytes.
    {E_GETCONFIG, "E_GETCONFIG", 1102, 4},
    {E_SETCONFIG, "E_SETCONFIG", 12, 4},
    {34, "", 0, 40},
    {35, "", 0, 4},
    {36, "", 0, 4},
    {37, "", 0, 4},
    {38, "", 0, 4},
    {39, "", 0, 4},
    {40, "", 0, 4},
    {41, "", 0, 4},
    {42, "", 0, 4},
    {43, "", 0, 4},
    {E_MTRRESPONSEBINARY, "E_MTRRESPONSEBINARY", 6156, 6156},
    {45, "", 0, 4},
    {46, "", 0, 4},
    {E_NVMREADCOMPLETE, "E_NVMREADCOMPLETE", 4064, 4064},
}};

// Lookups by id. An id outside the table gives an empty name and size 0 for
// methods; the library reads every event id outside the table with 4 bytes.
// (Range checks rather than pointers to rows: GCC's sanitizers cannot
// evaluate a pointer comparison in a constant expression.)
constexpr bool isMethodId(int id) { return id >= kFirstMethodId && id <= kLastMethodId; }
constexpr bool isEventId(int id) { return id >= kFirstEventId && id <= kLastEventId; }

constexpr const MethodIdInfo& methodRow(int id) {
    return kMethodIdTable[static_cast<size_t>(id - kFirstMethodId)];
}

constexpr const EventIdInfo& eventRow(int id) {
    return kEventIdTable[static_cast<size_t>(id - kFirstEventId)];
}

constexpr std::string_view methodName(int id) {
    return isMethodId(id) ? methodRow(id).name : std::string_view{};
}

constexpr uint16_t methodRecordSize(int id) {
    return isMethodId(id) ? methodRow(id).recordSize : uint16_t{0};
}

constexpr std::string_view eventName(int id) {
    return isEventId(id) ? eventRow(id).name : std::string_view{};
}

constexpr uint16_t eventWriteSize(int id) {
    return isEventId(id) ? eventRow(id).managerWrites : uint16_t{0};
}

constexpr uint16_t eventReadSize(int id) {
    return isEventId(id) ? eventRow(id).libraryReads : kIdOnlyRecordSize;
}

// Lookups by name (exact, case-sensitive); 0 when the name is not in the table.
constexpr uint16_t methodIdByName(std::string_view name) {
    if (name.empty()) return 0;
    for (const MethodIdInfo& info : kMethodIdTable)
        if (info.name == name) return info.id;
    return 0;
}

constexpr uint16_t eventIdByName(std::string_view name) {
    if (name.empty()) return 0;
    for (const EventIdInfo& info : kEventIdTable)
        if (info.name == name) return info.id;
    return 0;
}

namespace detail {
template <typename Table>
constexpr bool idsRunInOrder(const Table& table, uint16_t first) {
    for (size_t i = 0; i < table.size(); ++i)
        if (table[i].id != first + i) return false;
    return true;
}
}  // namespace detail

static_assert(detail::idsRunInOrder(kMethodIdTable, kFirstMethodId));
static_assert(detail::idsRunInOrder(kEventIdTable, kFirstEventId));

}  // namespace zqlink
