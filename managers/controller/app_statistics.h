// What the track controller counts about the documents it runs and the ink
// its endorser cartridge used, and the scanner's records that keep those
// counts across power cycles: the 4096-byte application statistics block in
// the scanner's flash, the read-only machine statistics block and the
// endorser cartridge information.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "managers/controller/commands/endorser_cartridge_info.h"
#include "managers/controller/usb/wire.h"

namespace kvmgr {

class WCTrace;

inline constexpr std::size_t kStatsBlockSize = 4096;
inline constexpr std::size_t kStatsHeaderSize = 17;
inline constexpr std::size_t kStatsCounterCount = 17;
inline constexpr std::size_t kStatsReservedBytes = 60;
inline constexpr uint8_t kStatsBlockVersion = 0;
inline constexpr uint8_t kStatsBlockType = 0x30;
inline constexpr uint32_t kStatsRecordVersion = 1;

// Counter indexes in the counter block.
enum StatsCounter : std::size_t {
    kCntDocumentsPassed = 0,
    kCntSkewed = 1,
    kCntCantRead = 2,
    kCntCantReadSkewed = 3,
    kCntDoubleDocs = 4,
    kCntTotalJams = 5,
    kCntTrackJams = 6,
    kCntFeederJams = 7,
    kCntFrontImagerJams = 8,
    kCntRearImagerJams = 9,
    kCntIncompleteEndorse = 10,
    kCntIncompleteStamp = 11,
    kCntIncompleteMicr = 12,
    kCntIncompleteOcr = 13,
    kCntIncompleteImage = 14,
    kCntCompensationFailures = 15,
    kCntEndorserDots = 16,
};

// AddCount ids.
inline constexpr uint32_t kAddDocuments = 0;
inline constexpr uint32_t kAddCantRead = 1;
inline constexpr uint32_t kAddDoubleDoc = 2;
inline constexpr uint32_t kAddNothing = 3;
inline constexpr uint32_t kAddTrackJam = 4;
inline constexpr uint32_t kAddFeederJam = 5;
inline constexpr uint32_t kAddFrontImagerJam = 6;
inline constexpr uint32_t kAddRearImagerJam = 7;
inline constexpr uint32_t kAddIncompleteEndorse = 8;
inline constexpr uint32_t kAddIncompleteStamp = 9;
inline constexpr uint32_t kAddIncompleteMicr = 10;
inline constexpr uint32_t kAddIncompleteOcr = 11;
inline constexpr uint32_t kAddIncompleteImage = 12;
inline constexpr uint32_t kAddCompensationFailure = 13;
inline constexpr uint32_t kAddEndorserDots = 14;

// GetCount ids besides 2 to 16 (counter id - 2).
inline constexpr uint32_t kGetLifetimeDocuments = 0;
inline constexpr uint32_t kGetPowerOnMinutes = 1;

inline constexpr uint32_t kMinutesMs = 60000;

// Report labels of the counters, by index.
inline constexpr std::array<const char*, kStatsCounterCount> kStatsReportLabels{
    "Documents passed = %d\n",
    "Skewed Documents = %d\n",
    "Can't Read Documents = %d\n",
    "Can't Read and Skewed Documents = %d\n",
    "Double Documents = %d\n",
    "Total Jams = %d\n",
    "Track Jams = %d\n",
    "Feeder Jams = %d\n",
    "Front Imager Jams = %d\n",
    "Rear Imager Jams = %d\n",
    "Documents with Incomplete Endorsements = %d\n",
    "Documents with Incomplete Front Stamps (Franker) = %d\n",
    "Documents with Incomplete MICR = %d\n",
    "Documents with Incomplete OCR = %d\n",
    "Documents with Incomplete Image = %d\n",
    "Sensor Compensation failures = %d\n",
    "Endorser Dot Count = %d\n",
};

#pragma pack(push, 1)
struct StatsBlockHeader {
    uint8_t version;
    uint8_t type;
    uint16_t length;  // including the header
    uint32_t flashWrites;
    uint16_t year;
    uint8_t month;
    uint8_t day;
    uint8_t hour;
    uint8_t minute;
    uint8_t second;
    uint16_t milliseconds;
};

struct StatisticsRecord {
    uint32_t version;  // 0: the block holds no statistics
    uint32_t cartridgeSerial;
    uint8_t reserved[kStatsReservedBytes];
    uint32_t counters[kStatsCounterCount];
};

struct AppStatsBlock {
    StatsBlockHeader header;
    StatisticsRecord record;
    uint8_t unused[3939];
    uint32_t crc;  // the manager writes 0 and never checks it
};

struct MachineStatsBlock {
    StatsBlockHeader header;
    uint32_t powerOnMinutes;
    uint32_t documentsPassed;
    uint8_t unused[kStatsBlockSize - kStatsHeaderSize - 8];
};

#pragma pack(pop)

static_assert(sizeof(StatsBlockHeader) == kStatsHeaderSize);
static_assert(offsetof(StatsBlockHeader, flashWrites) == 4);
static_assert(offsetof(StatsBlockHeader, year) == 8);
static_assert(offsetof(StatsBlockHeader, month) == 10);
static_assert(offsetof(StatsBlockHeader, second) == 14);
static_assert(offsetof(StatsBlockHeader, milliseconds) == 15);
static_assert(sizeof(StatisticsRecord) == 136);
static_assert(offsetof(StatisticsRecord, cartridgeSerial) == 4);
static_assert(offsetof(StatisticsRecord, counters) == 68);
static_assert(sizeof(AppStatsBlock) == kStatsBlockSize);
static_assert(offsetof(AppStatsBlock, record) == 17);
static_assert(offsetof(AppStatsBlock, unused) == 153);
static_assert(offsetof(AppStatsBlock, crc) == 4092);
static_assert(sizeof(MachineStatsBlock) == kStatsBlockSize);
static_assert(offsetof(MachineStatsBlock, powerOnMinutes) == 17);
static_assert(offsetof(MachineStatsBlock, documentsPassed) == 21);
static_assert(wire::kIsWireRecord<AppStatsBlock>);

// Trace numbers of the statistics.
inline constexpr int kTraceStatsToFlash = 448;
inline constexpr int kTraceStatsFromFlash = 449;
inline constexpr int kTraceStatsDotsInit = 450;

// What UpdateCartridgeDots gives back.
struct CartridgeDotsUpdate {
    uint32_t previousSerial = 0;
    uint32_t previousDots = 0;
    uint32_t newDots = 0;
    bool newFullCartridge = false;
};

class CAppStatistics {
public:
    CAppStatistics() = default;
    virtual ~CAppStatistics() = default;

    // Borrowed; null traces nothing.
    void setTrace(WCTrace* trace) { trace_ = trace; }

    // Minutes since the tick origin, right across the 32-bit tick wrap.
    uint32_t GetElapsedMinutes(uint32_t now) const;
    uint32_t GetElapsedMinutes() const;

    void AddCount(uint32_t id, uint32_t n);
    uint32_t GetCount(uint32_t id) const;
    uint32_t GetCount(uint32_t id, uint32_t now) const;

    // Gauge position over lowest position of the capacity; a cartridge without
    // positions or capacity (ink types the scanner gives no settings for)
    // changes nothing.
    CartridgeDotsUpdate UpdateCartridgeDots(uint32_t gaugePosition, uint32_t lowestPosition,
                                            double capacity, uint32_t serial);

    bool ToFlashRecord(StatisticsRecord& record) const;
    // Gives back the empty flag: the record held no statistics.
    bool FromFlashRecord(const StatisticsRecord& record, bool& empty);

    // The text report "TRACK APP STATISTICS"; without a block one is made
    // from the statistics. False when the file cannot be created.
    bool WriteReport(const std::string& path, const AppStatsBlock* block = nullptr) const;

    // Power-up: the machine statistics.
    void setMachineStatistics(uint32_t powerOnMinutes, uint32_t lifetimeDocuments, uint32_t tick);

    const StatsBlockHeader& headerCopy() const { return header_; }
    void setHeaderCopy(const StatsBlockHeader& header) { header_ = header; }
    uint32_t counter(std::size_t index) const { return counters_[index].load(std::memory_order_relaxed); }
    uint32_t cartridgeSerial() const { return cartridgeSerial_; }
    uint32_t lifetimeDocuments() const { return lifetimeDocuments_.load(std::memory_order_relaxed); }
    bool loaded() const { return loaded_; }

private:
    void trace(int id, uint32_t d1, uint32_t d2) const;

    WCTrace* trace_ = nullptr;
    // Counted by several controller threads without a lock: single 32-bit
    // additions.
    std::array<std::atomic<uint32_t>, kStatsCounterCount> counters_{};
    std::atomic<uint32_t> lifetimeDocuments_{0};
    uint32_t powerOnMinutesAtLoad_ = 0;
    uint32_t cartridgeSerial_ = 0;
    bool loaded_ = false;
    uint32_t tickOrigin_ = 0;
    StatsBlockHeader header_{};
};

}  // namespace kvmgr
