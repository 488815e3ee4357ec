// The records of the control connection between the manager and a network
// scanner: fixed-size, packed, little-endian, each opening with a 32-bit id
// and (nearly always) the 32-bit scanner number. A record's size is fixed by
// its id; a receiver reads exactly that many bytes.
//
// Both ends (the manager and the simulated scanner) are built on these
// tables alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace kvomgr::rq {

// Methods, manager to scanner.
enum MethodId : uint32_t {
    M_POWERUP = 1,
    M_POWERDOWN = 2,
    M_READYTOPROCESS = 3,
    M_IDLE = 4,
    M_STARTFLOW = 9,
    M_STOPFLOW = 10,
    M_PROCESSDOC = 13,
    M_MTRENTER = 18,
    M_MTREXIT = 19,
    M_DISPLAYLINE = 28,
    M_PLAYSOUND = 31,
    M_SETLED = 32,
    M_DUMPTRACE = 35,
    M_HEARTBEAT = 36,
    M_RESETSTATS = 38,
    M_MTRCOMMANDBINARY = 44,
    M_CLEARTRACK = 45,
    M_STARTFLOW2 = 46,
};

// The record size of a method id; 0 for an id that is never sent.
constexpr size_t methodSize(uint32_t id) {
    switch (id) {
    case M_POWERUP: case M_POWERDOWN: case M_IDLE: case M_STOPFLOW: case M_MTRENTER: case M_MTREXIT:
    case M_DUMPTRACE: case M_HEARTBEAT: case M_RESETSTATS:
        return 8;
    case M_READYTOPROCESS: return 14327;
    case M_STARTFLOW: return 12;
    case M_STARTFLOW2: return 612;
    case M_PROCESSDOC: return 812;
    case M_DISPLAYLINE: return 48;
    case M_PLAYSOUND: return 268;
    case M_SETLED: return 10;
    case M_MTRCOMMANDBINARY: return 6156;
    case M_CLEARTRACK: return 72;
    default: return 0;
    }
}
inline constexpr size_t kLargestMethod = 14327;

// Events, scanner to manager.
enum EventId : uint32_t {
    RQ_E_POWEREDUP = 2,
    RQ_E_POWEREDDOWN = 3,
    RQ_E_READYTOPROCESS = 5,
    RQ_E_IDLE = 6,
    RQ_E_HOPPEREMPTY = 8,
    RQ_E_FLOWSTOPPED = 10,
    RQ_E_DOCREADCOMPLETE = 12,
    RQ_E_PROCESSDOCCOMPLETE = 13,
    RQ_E_EXCEPTIONINPROGRESS = 14,
    RQ_E_MTRENTERED = 20,
    RQ_E_MTREXITED = 21,
    RQ_E_MTRRESPONSE = 22,
    RQ_E_FRONTIMAGE = 27,
    RQ_E_REARIMAGE = 28,
    RQ_E_GETCONFIG = 31,
    RQ_E_SETCONFIG = 32,
    RQ_E_STATS = 33,
    RQ_E_DUMPTRACE = 34,
    RQ_E_KEEPALIVE = 35,
    RQ_E_GETCONFIG2 = 38,
    RQ_E_MTRRESPONSEBINARY = 40,
    RQ_E_DOCREADCOMPLETE2 = 43,
    RQ_E_PROCESSDOCCOMPLETE2 = 44,
};

// The payload size (after the 4-byte id) of an event id; -1 for an unknown id.
constexpr int eventPayload(uint32_t id) {
    switch (id) {
    case RQ_E_POWEREDUP: return 123;
    case RQ_E_POWEREDDOWN: case RQ_E_READYTOPROCESS: case RQ_E_IDLE: case RQ_E_HOPPEREMPTY:
    case RQ_E_FLOWSTOPPED: case RQ_E_MTRENTERED: case RQ_E_MTREXITED: case RQ_E_KEEPALIVE:
        return 4;
    case RQ_E_DOCREADCOMPLETE: return 818;
    case RQ_E_DOCREADCOMPLETE2: return 886;
    case RQ_E_PROCESSDOCCOMPLETE: return 14;
    case RQ_E_PROCESSDOCCOMPLETE2: return 82;
    case RQ_E_EXCEPTIONINPROGRESS: return 17;
    case RQ_E_MTRRESPONSE: return 265;
    case RQ_E_FRONTIMAGE: case RQ_E_REARIMAGE: return 178;
    case RQ_E_GETCONFIG: return 1098;
    case RQ_E_SETCONFIG: return 8;
    case RQ_E_STATS: return 132;
    case RQ_E_DUMPTRACE: return 2606;
    case RQ_E_GETCONFIG2: return 148;
    case RQ_E_MTRRESPONSEBINARY: return 6152;
    default: return -1;
    }
}
inline constexpr size_t kLargestEvent = 4 + 6152;

// Offsets inside records (from the start of the record, the id at 0).
namespace off {
inline constexpr size_t kId = 0, kScanner = 4;
// M_STARTFLOW, M_STARTFLOW2
inline constexpr size_t kFlowType = 8;
inline constexpr size_t kFlow2EndOptions = 12, kFlow2EndPosition = 16, kFlow2EndFont = 20, kFlow2LineLengths = 24,
                        kFlow2Lines = 40, kFlow2LogoNumber = 420, kFlow2SecondValue = 422;
// M_PROCESSDOC
inline constexpr size_t kDocEndOptions = 8, kDocEndPosition = 12, kDocEndFont = 16, kDocLineLengths = 20,
                        kDocLines = 36, kDocLogoNumber = 416, kDocSecondValue = 418, kDocImageOptions = 544,
                        kDocDin = 548, kDocPocket = 552, kDocCarType = 556, kDocStampOptions = 560;
inline constexpr size_t kLineChars = 95;
// M_MTRCOMMANDBINARY
inline constexpr size_t kBinaryLength = 8, kBinaryData = 12;
inline constexpr size_t kBinaryDataBytes = 6144;
// M_DISPLAYLINE
inline constexpr size_t kDisplayTop = 8, kDisplayBottom = 28;
// RQ_E_POWEREDUP
inline constexpr size_t kUpTrackVersion = 8, kUpFeeder = 12, kUpReader = 14, kUpEncoder = 15, kUpEndorser = 16,
                        kUpFrontStamp = 18, kUpRearStamp = 19, kUpImage = 20, kUpMasterPrinter = 21,
                        kUpBlackBand = 22, kUpDocSeated = 23, kUpHopperCapacity = 24, kUpFilmer = 26, kUpHsem = 27,
                        kUpCar = 28, kUpSecondaryFeeder = 29, kUpFullHeightOcr = 30, kUpStackerPockets = 31,
                        kUpEndorserType = 35, kUpEncoderType = 39, kUpImageModuleType = 43, kUpMaxDocs = 47,
                        kUpFrontImageType = 51, kUpRearImageType = 63, kUpRearImages = 75, kUpReader1 = 79,
                        kUpReader2 = 83, kUpReader3 = 87, kUpImgBuildLevel = 91, kUpFlashVersion = 95,
                        kUpBoardSerial = 99;
inline constexpr size_t kPoweredUpBytes = 127;
// RQ_E_DOCREADCOMPLETE(2)
inline constexpr size_t kReadDocId = 8, kReadLength = 10, kReadLines = 12, kReadLineStride = 98,
                        kReadStatus = 306, kReadDoubleDoc = 310, kRead2Sequence = 822;
inline constexpr size_t kCodeLineChars = 96;
// RQ_E_PROCESSDOCCOMPLETE(2)
inline constexpr size_t kDoneDocId = 8, kDoneStatus = 10, kDoneDin = 14, kDone2Sequence = 18;
// RQ_E_EXCEPTIONINPROGRESS
inline constexpr size_t kExcType = 8, kExcDevice = 12, kExcCode = 16;
// RQ_E_FRONTIMAGE / RQ_E_REARIMAGE
inline constexpr size_t kImgDocId = 8, kImgSize1 = 10, kImgSize2 = 14, kImgSize3 = 18, kImgCorners = 22;
// RQ_E_STATS
inline constexpr size_t kStatsBlock = 8, kStatsHours = 8, kStatsDocCount = 12, kStatsInkDrops = 116,
                        kStatsInkThreshold = 120;
// RQ_E_DUMPTRACE
inline constexpr size_t kDumpFlag = 8, kDumpName = 10;
// RQ_E_MTRRESPONSEBINARY
inline constexpr size_t kBinPacketLength = 8, kBinResult = 12, kBinData = 16;
// RQ_E_MTRRESPONSE
inline constexpr size_t kMtrResponse = 8;
}  // namespace off

// The ready-to-process block (M_READYTOPROCESS), offsets from the record's start.
namespace ready {
inline constexpr size_t kBytes = 14327;
inline constexpr size_t kRedFilter = 1778, kOutputType = 1782, kRunFileName = 1786, kPlainSections = 2046,
                        kFront1Type = 2050, kFront1Param = 2054, kFront2Type = 2246, kFront2Param = 2250,
                        kSnippetType = 2442, kSnippetJpeg = 2446, kSnippetCorners = 2450, kRear1Type = 2638,
                        kRear1Param = 2642, kRear2Type = 2834, kRear2Param = 2838, kDoubleDocDisable = 5975,
                        kHopperEmptyEnabled = 5995, kSpeed = 14011, kResolution = 14015;
}  // namespace ready

// Little-endian field access (both ends run on little-endian machines; the
// copies keep the accesses aligned).
template <typename T>
inline T get(const uint8_t* record, size_t offset) {
    T v;
    std::memcpy(&v, record + offset, sizeof v);
    return v;
}
template <typename T>
inline void put(uint8_t* record, size_t offset, T v) {
    std::memcpy(record + offset, &v, sizeof v);
}

}  // namespace kvomgr::rq
