/*
 * Keeps running counters of documents, jams and endorser dots, and moves them to and from a flash
 * record and into a text report. AddCount and GetCount turn ids into counter indexes by separate
 * tables, so the id for adding to a counter is not the id for reading it. FromFlashRecord and
 * setMachineStatistics supply the starting values, and UpdateCartridgeDots corrects the dot count
 * from the cartridge gauge. The counters are separate atomics without ordering between them, so a
 * record made while others count is not a snapshot of one moment.
 */
#include "managers/controller/app_statistics.h"

#include <cstdio>
#include <cstring>
#include <memory>

#include "managers/shell/wc_trace.h"
#include "platform/paths.h"
#include "platform/timing.h"

namespace kvmgr {

namespace {
// GetCount ids 2 to 16 name counters 0 to 16 (id - 2), with the counters
// that have no id of their own skipped.
constexpr std::size_t kGetCountFirstCounterId = 2;
// Must match the table below: id 16 less 2 is index 14, the last of its 15 entries.
constexpr uint32_t kGetCountLastId = 16;

// AddCount id to counter index; the jam ids add to the total as well.
constexpr std::array<int, 15> kAddCountIndex = {
    kCntDocumentsPassed, kCntCantRead, kCntDoubleDocs, -1, kCntTrackJams, kCntFeederJams,
    kCntFrontImagerJams, kCntRearImagerJams, kCntIncompleteEndorse, kCntIncompleteStamp,
    kCntIncompleteMicr, kCntIncompleteOcr, kCntIncompleteImage, kCntCompensationFailures,
    kCntEndorserDots,
};

// GetCount ids 2 to 16, in id order.
constexpr std::array<std::size_t, 15> kGetCountIndex = {
    kCntDocumentsPassed, kCntCantRead, kCntDoubleDocs, kCntTotalJams, kCntTrackJams,
    kCntFeederJams, kCntFrontImagerJams, kCntRearImagerJams, kCntIncompleteEndorse,
    kCntIncompleteStamp, kCntIncompleteMicr, kCntIncompleteOcr, kCntIncompleteImage,
    kCntCompensationFailures, kCntEndorserDots,
};
}  // namespace

void CAppStatistics::trace(int id, uint32_t d1, uint32_t d2) const {
    if (trace_ != nullptr) trace_->TraceEvent(id, d1, d2);
}

// Gives whole minutes only: 2.5 times kMinutesMs past the origin gives 2.
uint32_t CAppStatistics::GetElapsedMinutes(uint32_t now) const {
    if (now == tickOrigin_) return 0;
    if (now > tickOrigin_) return (now - tickOrigin_) / kMinutesMs;
    // The tick count wrapped: unsigned difference, less the one tick of the wrap.
    return static_cast<uint32_t>(now - tickOrigin_ - 1) / kMinutesMs;
}

uint32_t CAppStatistics::GetElapsedMinutes() const { return GetElapsedMinutes(platform::tickCount()); }

void CAppStatistics::AddCount(uint32_t id, uint32_t n) {
    // Ids past the table are ignored, and so is id 3, marked -1: the total of jams grows only
    // through the jam ids.
    if (id >= kAddCountIndex.size() || kAddCountIndex[id] < 0) return;
    // Additions from several threads are not lost, but a jam's own counter and the total move one
    // after the other, so a reader may see them disagree for a moment.
    counters_[static_cast<std::size_t>(kAddCountIndex[id])].fetch_add(n, std::memory_order_relaxed);
    if (id == kAddDocuments) lifetimeDocuments_.fetch_add(n, std::memory_order_relaxed);
    if (id >= kAddTrackJam && id <= kAddRearImagerJam)
        counters_[kCntTotalJams].fetch_add(n, std::memory_order_relaxed);
}

uint32_t CAppStatistics::GetCount(uint32_t id) const { return GetCount(id, platform::tickCount()); }

uint32_t CAppStatistics::GetCount(uint32_t id, uint32_t now) const {
    if (id == kGetPowerOnMinutes) return powerOnMinutesAtLoad_ + GetElapsedMinutes(now);
    // An id above the last is answered with the lifetime documents too, which keeps it from
    // indexing past the table below.
    if (id == kGetLifetimeDocuments || id > kGetCountLastId) return lifetimeDocuments();
    // Id 5 gives index 3, the total of jams; id 16 gives index 14, the endorser dots.
    return counter(kGetCountIndex[id - kGetCountFirstCounterId]);
}

// Compares the stored dot count with the one the gauge implies. Another serial number replaces the
// count outright, even with a lower one; for the same cartridge the count may only rise, so a
// lower gauge reading never takes back dots already counted.
CartridgeDotsUpdate CAppStatistics::UpdateCartridgeDots(uint32_t gaugePosition,
                                                        uint32_t lowestPosition, double capacity,
                                                        uint32_t serial) {
    CartridgeDotsUpdate update;
    update.previousSerial = cartridgeSerial_;
    update.previousDots = counter(kCntEndorserDots);
    // Set before the early return, so that old and new counts are equal when the gauge says
    // nothing. The stored serial stays too, and a later usable reading still sees the change.
    update.newDots = update.previousDots;
    trace(kTraceStatsFromFlash, update.previousDots, cartridgeSerial_);
    // A cartridge whose ink type has no settings reports no positions or no
    // capacity: there is nothing to account.
    if (lowestPosition == 0 || capacity <= 0.0) return update;
    // The position gives the share used: with capacity 1000000 and lowest position 200, position
    // 50 gives 250000 dots.
    const double dots = capacity * (static_cast<double>(gaugePosition) / lowestPosition);
    // Converting a double outside the target's range is undefined in C++, hence the cap at the
    // largest uint32_t; a fraction is dropped.
    update.newDots = dots >= 4294967295.0 ? 0xFFFFFFFFu : static_cast<uint32_t>(dots);
    if (serial != cartridgeSerial_) {
        counters_[kCntEndorserDots].store(update.newDots, std::memory_order_relaxed);
        cartridgeSerial_ = serial;
        update.newFullCartridge = update.newDots == 0;
    } else if (update.previousDots < update.newDots) {
        counters_[kCntEndorserDots].store(update.newDots, std::memory_order_relaxed);
    }
    trace(kTraceStatsDotsInit, counter(kCntEndorserDots), cartridgeSerial_);
    return update;
}

bool CAppStatistics::ToFlashRecord(StatisticsRecord& record) const {
    std::memset(&record, 0, sizeof record);
    record.version = kStatsRecordVersion;
    record.cartridgeSerial = cartridgeSerial_;
    for (std::size_t i = 0; i < kStatsCounterCount; ++i) record.counters[i] = counter(i);
    trace(kTraceStatsToFlash, counter(kCntEndorserDots), cartridgeSerial_);
    return true;
}

bool CAppStatistics::FromFlashRecord(const StatisticsRecord& record, bool& empty) {
    // Version 0 marks an empty record: counters and serial start at zero, whatever it holds, and
    // the statistics still count as loaded.
    empty = record.version == 0;
    for (std::size_t i = 0; i < kStatsCounterCount; ++i)
        counters_[i].store(empty ? 0 : record.counters[i], std::memory_order_relaxed);
    cartridgeSerial_ = empty ? 0 : record.cartridgeSerial;
    trace(kTraceStatsFromFlash, counter(kCntEndorserDots), cartridgeSerial_);
    loaded_ = true;
    return true;
}

// The minutes and the tick belong together: elapsed time counts from this tick, so one taken at
// another moment than the minutes shifts each later power-on figure.
void CAppStatistics::setMachineStatistics(uint32_t powerOnMinutes, uint32_t lifetimeDocuments,
                                          uint32_t tick) {
    powerOnMinutesAtLoad_ = powerOnMinutes;
    tickOrigin_ = tick;
    lifetimeDocuments_.store(lifetimeDocuments, std::memory_order_relaxed);
}

// Writes the block given or, for null, one made from the present counters. No checksum is computed
// for that one, so its CRC line shows 0. An existing file is replaced.
bool CAppStatistics::WriteReport(const std::string& path, const AppStatsBlock* block) const {
    // Declared outside the if so that the block lives until the last line is printed.
    auto made = std::make_unique<AppStatsBlock>();
    if (block == nullptr) {
        std::memset(made.get(), 0, sizeof *made);
        made->header = header_;
        made->header.version = kStatsBlockVersion;
        made->header.type = kStatsBlockType;
        made->header.length = static_cast<uint16_t>(kStatsBlockSize);
        ToFlashRecord(made->record);
        block = made.get();
    }
    std::FILE* file = std::fopen(platform::resolvePath(path).c_str(), "w");
    if (file == nullptr) return false;
    const StatsBlockHeader& h = block->header;
    std::fprintf(file, "TRACK APP STATISTICS\n\n");
    std::fprintf(file, "Version = %d\n", h.version);
    std::fprintf(file, "Type = %d\n", h.type);
    std::fprintf(file, "Length of data (including header) = %d\n", h.length);
    std::fprintf(file, "Number of flash writes = %d\n", static_cast<int>(h.flashWrites));
    std::fprintf(file, "\n");
    std::fprintf(file, "Year = %d\n", h.year);
    std::fprintf(file, "Month = %.2d\n", h.month);
    std::fprintf(file, "Day = %.2d\n", h.day);
    std::fprintf(file, "\n");
    std::fprintf(file, "Hour = %.2d\n", h.hour);
    std::fprintf(file, "Minute = %.2d\n", h.minute);
    std::fprintf(file, "Second = %.2d\n", h.second);
    std::fprintf(file, "\n");
    std::fprintf(file, "Msec = %d\n", h.milliseconds);
    std::fprintf(file, "\n");
    const StatisticsRecord& r = block->record;
    std::fprintf(file, "Statistics Version = %d\n", static_cast<int>(r.version));
    std::fprintf(file, "Endorser Cartridge Serial Number = 0x%X\n", r.cartridgeSerial);
    std::fprintf(file, "Endorser Dot Count = %d\n", static_cast<int>(r.counters[kCntEndorserDots]));
    std::fprintf(file, "\n");
    std::fprintf(file,
                 "The following values represent the count since the last reset of statistics:\n");
    // Each label is itself a printf format and must take exactly one int. The loop stops before
    // the last counter.
    for (std::size_t i = 0; i + 1 < kStatsCounterCount; ++i)
        std::fprintf(file, kStatsReportLabels[i], static_cast<int>(r.counters[i]));
    std::fprintf(file, "\n");
    std::fprintf(file, "CRC = %d (0x%x)\n", static_cast<int>(block->crc), block->crc);
    // Buffered text may be written only at close, so a full disk can first show here.
    return std::fclose(file) == 0;
}

}  // namespace kvmgr
