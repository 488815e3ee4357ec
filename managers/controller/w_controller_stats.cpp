// The controller's statistics bookkeeping: the application statistics block
// read at power-up and written back at idle, ready and track-clear; what the
// status monitor is told; the endorser cartridge and its log; the NVM block
// read and write.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <iterator>
#include <memory>
#include <string>

#include "interface/link/link_ids.h"
#include "managers/controller/w_controller.h"
#include "managers/shell/wc_trace.h"
#include "platform/paths.h"
#include "platform/timing.h"

namespace kvmgr {

namespace {
// 512 KiB (512 * 1024); a log larger than this is moved to its second file.
constexpr uint32_t kEndorserLogLimit = 524288;
constexpr uint8_t kCartridgeKindFollowed = 4;
constexpr uint32_t kNoEndorserSerial = 0xFFFFFFFF;
constexpr uint32_t kNoCartridgeType = 255;
constexpr uint32_t kMinutesPerHour = 60;
constexpr int kTraceInvalidReaderType = 330;
constexpr std::size_t kCapEndorser = 12 - 7;

// localtime_r fills a buffer owned by the caller, so threads that ask for the time together do not
// share one result.
std::tm localNow() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    return local;
}
}  // namespace

// Reads the application block first, then the cartridge, then the machine's own counters. The
// order matters: the cartridge update compares against the serial and dot count held in
// m_Statistics, which must already come from flash. A refused application block ends the method
// before m_Statistics is touched.
void CWController::LoadAppStats() {
    auto block = std::make_unique<AppStatsBlock>();
    const auto bytes = std::span<uint8_t>(reinterpret_cast<uint8_t*>(block.get()), sizeof *block);
    const TcResult r = GetTrackAppStats(bytes);
    // Success counts, and so do two specific device errors: {2, 16, 0x27} and {2, 16, 0x23} are
    // accepted, while {2, 16, 0x20} is not. In the accepted error cases loading goes on with the
    // block as it stands, which was zeroed when it was created.
    const auto tolerated = [](const TcResult& t) {
        return t.result == 0 || (t.result == 2 && t.exceptionType == 16 &&
                                 (t.secondary == 0x27 || t.secondary == 0x23));
    };
    m_bStatsPushEnabled = tolerated(r);
    if (m_bStatsPushEnabled == 0) {
        traceText("WCONTROLLER: GetTrackAppStats failed. Could not load application stats.");
        return;
    }
    // Kept for SaveAppStats, which continues the flash write count from this copy.
    m_Statistics.setHeaderCopy(block->header);
    bool empty = false;
    m_Statistics.FromFlashRecord(block->record, empty);
    UpdateInkCartridge(nullptr);
    auto machine = std::make_unique<MachineStatsBlock>();
    const TcResult m = GetMachineStatistics(
        std::span<uint8_t>(reinterpret_cast<uint8_t*>(machine.get()), sizeof *machine));
    // Failing here switches the statistics push off again, but the application statistics loaded
    // above stay in use.
    if (m.result == 0)
        m_Statistics.setMachineStatistics(machine->powerOnMinutes, machine->documentsPassed,
                                          platform::tickCount());
    else
        m_bStatsPushEnabled = 0;
}

// Builds a complete block from the current statistics and the local time and sends it to the
// device. The header copy is replaced afterwards, so the write count grows from save to save: 41
// loaded at power-up is written as 42, and the next save writes 43.
void CWController::SaveAppStats() {
    auto block = std::make_unique<AppStatsBlock>();
    // The block is sent as raw bytes, so the padding between its fields is cleared as well.
    std::memset(block.get(), 0, sizeof *block);
    const std::tm local = localNow();
    StatsBlockHeader& h = block->header;
    h.version = kStatsBlockVersion;
    h.type = kStatsBlockType;
    h.length = static_cast<uint16_t>(kStatsBlockSize);
    h.flashWrites = m_Statistics.headerCopy().flashWrites + 1;
    // std::tm counts years from 1900 and months from 0, so 124 and 5 become 2024 and 6.
    h.year = static_cast<uint16_t>(local.tm_year + 1900);
    h.month = static_cast<uint8_t>(local.tm_mon + 1);
    h.day = static_cast<uint8_t>(local.tm_mday);
    h.hour = static_cast<uint8_t>(local.tm_hour);
    h.minute = static_cast<uint8_t>(local.tm_min);
    h.second = static_cast<uint8_t>(local.tm_sec);
    h.milliseconds = 0;
    m_Statistics.ToFlashRecord(block->record);
    block->crc = 0;
    SetTrackAppStats(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(block.get()), sizeof *block));
    m_Statistics.setHeaderCopy(h);
}

void CWController::PublishStatistics() {
    std::array<uint32_t, kMonitorStatisticsCount> values{};
    const uint32_t now = platform::tickCount();
    // The first slot is in whole hours and the remainder is dropped: 125 minutes give 2.
    values[0] = m_Statistics.GetCount(kGetPowerOnMinutes, now) / kMinutesPerHour;
    constexpr uint32_t kIds[] = {0, 2, 3, 4, 5, 10, 16};
    // The ids have gaps but the slots do not: slot 1 takes id 0, slot 6 id 10 and slot 7 id 16.
    // The monitor reads by position, so a new id belongs at the end. The array needs at least
    // eight slots.
    for (std::size_t i = 0; i < std::size(kIds); ++i) values[i + 1] = m_Statistics.GetCount(kIds[i], now);
    peers().changeStatistics(values);
}

// Lines and kinds are numbered from 1 on the monitor's side, and an empty text wipes each
// combination.
void CWController::clearLastGoodCodelines() {
    for (int line = 1; line <= kMonitorCodelineLines; ++line)
        for (int kind = 1; kind <= kMonitorCodelineKinds; ++kind) peers().changeLastGoodCodeline(line, kind, {});
}

void CWController::publishCodelines(const TrackDocumentRecord& r) {
    // Documents sent to the second pocket (or its stand-ins, the pass-through
    // and outsort codes) keep their lines apart, unless there is one pocket.
    constexpr uint16_t kSecondKindPockets[] = {2, 130, 254};
    const bool second = std::find(std::begin(kSecondKindPockets), std::end(kSecondKindPockets), r.pStkPocket) !=
                        std::end(kSecondKindPockets);
    // Pocket 130 gives kind 2 on a machine with two pockets and kind 1 on a machine with one,
    // where there is nothing to keep apart.
    const int kind = second && m_StackerPockets != 1 ? 2 : 1;
    // A line that was not read is published as empty text, so the previous document's line does
    // not stay on the monitor. strnlen stops at the end of the slot when a code line fills it with
    // no terminator.
    const auto line = [&](std::size_t slot, bool read) {
        return read ? std::string(r.codeLine[slot].data(), ::strnlen(r.codeLine[slot].data(), r.codeLine[slot].size()))
                    : std::string();
    };
    peers().changeLastGoodCodeline(1, kind, line(0, r.micrDone));
    peers().changeLastGoodCodeline(2, kind, line(1, r.ocrDone));
    peers().changeLastGoodCodeline(3, r.ocrDone ? static_cast<int>(r.pStkPocket) : kind, line(2, r.ocrDone));
}

// Collects three figures for one document: rejected characters and code line length from the
// magnetic reader's slot, and the number of endorsement characters. It works on a snapshot of the
// settings, so a change made meanwhile cannot mix old and new values.
void CWController::HexwicksPushItemStats(const TrackDocumentRecord& r) {
    auto settings = std::make_unique<ApplicationSettings>();
    snapshot(*settings);
    ControllerPeers::ItemStatistics stats;
    const std::optional<std::size_t> slot = magneticReaderSlot(*settings, [this](int32_t type, std::size_t i) {
        traceEvent(kTraceInvalidReaderType, static_cast<uint32_t>(type), static_cast<uint32_t>(i));
    });
    // With no magnetic reader among the settings, both code line figures keep their defaults and
    // the item is still pushed.
    if (slot) {
        const auto& line = r.codeLine[*slot];
        stats.micrRejectCount = r.cantReadCount[*slot];
        stats.codelineChars = static_cast<uint16_t>(::strnlen(line.data(), line.size()));
    }
    uint32_t printed = 0;
    // Adds the lengths of the endorsement lines, so two lines of 20 and 15 characters give 35.
    // Each length is limited to the size of its line.
    for (const auto& line : r.endorsement.line) printed += static_cast<uint32_t>(::strnlen(line, sizeof line));
    stats.charactersPrinted = static_cast<uint16_t>(printed);
    traceText("Hexwicks MicrRejectCount = %d", static_cast<int>(stats.micrRejectCount));
    traceText("Hexwicks NumberCodelineChars = %d", static_cast<int>(stats.codelineChars));
    traceText("Hexwicks NumberOfCharactersPrinted = %d", static_cast<int>(stats.charactersPrinted));
    // The two traces bracket the outside call: a log that ends with this line shows that the call
    // has not returned.
    traceText("Start of PushItemStats Dll Call");
    peers().pushItemStatistics(stats);
    traceText("Returned From PushItemStats Dll Call");
}

// Maps an exception code to at most one counter; codes that are not listed change nothing. A new
// jam code has to be added to its group here before it shows up in the statistics.
void CWController::CountExceptionStatistics(uint32_t code) {
    switch (code) {
    case 0x163000B: case 0x163000D: case 0x1630019: case 0x163001B:
        m_Statistics.AddCount(kAddCompensationFailure, 1);
        break;
    case 0x800343: case 0x800344: case 0x800345:
        m_Statistics.AddCount(kAddFeederJam, 1);
        break;
    case 0x800352: case 0x800353: case 0x800354: case 0x800355:
        m_Statistics.AddCount(kAddFrontImagerJam, 1);
        break;
    case 0x800356: case 0x800357: case 0x800358: case 0x800359:
        // A rear jam right after a track clear is the cleared document's.
        if (m_DocsFedCount != m_DocsFedAtLastClear) m_Statistics.AddCount(kAddRearImagerJam, 1);
        break;
    case kExcDoubleDocument:
        m_Statistics.AddCount(kAddDoubleDoc, 1);
        break;
    default:
        break;
    }
}

// The bits are tested independently, so one document can raise several counters: a status with the
// image and MICR bits set adds 1 to each of the two.
void CWController::CountIncompleteDocument(uint32_t status) {
    if ((status & kDocImageIncomplete) != 0) m_Statistics.AddCount(kAddIncompleteImage, 1);
    if ((status & kDocEndorseIncomplete) != 0) m_Statistics.AddCount(kAddIncompleteEndorse, 1);
    if ((status & kDocStampIncomplete) != 0) m_Statistics.AddCount(kAddIncompleteStamp, 1);
    if ((status & kDocMicrIncomplete) != 0) m_Statistics.AddCount(kAddIncompleteMicr, 1);
    if ((status & kDocOcrIncomplete) != 0) m_Statistics.AddCount(kAddIncompleteOcr, 1);
}

// Brings the dot count, the log and the monitor in line with the cartridge in the endorser. The
// caller may pass details it already has; with null they are fetched from the device, and if that
// fails the monitor keeps its last values. Dots are followed only for one kind of cartridge, but
// any cartridge with a serial number is shown on the monitor.
void CWController::UpdateInkCartridge(const EndorserCartridgeInfo* given) {
    if (m_Capabilities[kCapEndorser] == 0) {
        peers().changeInkCartridge(kNoEndorserSerial, kNoCartridgeType, 0);
        return;
    }
    EndorserCartridgeInfo info{};
    if (given != nullptr)
        info = *given;
    else if (!GetEndorserInfo(info))
        return;
    if (info.serialNumber != 0 && info.cartridgeId == kCartridgeKindFollowed) {
        // The capacity comes in two halves. The high one is widened before the shift, because
        // shifting a 32-bit value by 32 is undefined. High 1 and low 0 give 4294967296.
        const double capacity =
            static_cast<double>((uint64_t{info.inkCapacityHigh} << 32) | info.inkCapacity);
        const CartridgeDotsUpdate update =
            m_Statistics.UpdateCartridgeDots(info.gaugePosition, info.gaugePositions, capacity, info.serialNumber);
        m_bInkChangedToday = update.newFullCartridge;
        m_CartridgeCapacity = static_cast<uint32_t>(capacity);
        // The flag and serial are only set here, so a later update with the same cartridge does
        // not erase the notice.
        if (update.newFullCartridge) {
            m_bNewCartridge = 1;
            m_NewCartridgeSerial = info.serialNumber;
        }
        // A changed serial is logged as a new cartridge, with the old serial as its number. With
        // the same serial, an entry is made only if the gauge raised the count: from 500 to 800
        // logs type 2 with 500 as its number, while an unchanged count logs nothing.
        if (info.serialNumber != update.previousSerial)
            LogEndorserCartridge(update.previousSerial, info, update.newDots, 0, update.previousDots);
        else if (update.newDots > update.previousDots)
            LogEndorserCartridge(update.previousDots, info, update.newDots, 2, update.previousDots);
        CheckInkWarning();
    }
    if (info.serialNumber != 0)
        peers().changeInkCartridge(info.serialNumber, info.inkType, info.lowInkWarningThreshold);
    else
        peers().changeInkCartridge(0, kNoCartridgeType, 0);
}

// Appends one dated entry, with a heading chosen by entryType and the same cartridge details below
// it. The meaning of number depends on that type: the old serial for 0, the gauge position for 1,
// the dot count in flash otherwise. If the file cannot be opened, the entry is dropped silently.
void CWController::LogEndorserCartridge(uint32_t number, const EndorserCartridgeInfo& info,
                                        uint32_t dots, int entryType, uint32_t previousDots) {
    // Held until the method returns, so entries from two threads do not interleave and the file is
    // not moved while another entry is being written.
    std::lock_guard<platform::CriticalSection> lock(CartridgeLock);
    const std::string path = platform::resolvePath(binFile("endorser.log"));
    std::FILE* file = std::fopen(path.c_str(), "a");
    if (file == nullptr) return;
    const std::tm t = localNow();
    std::fprintf(file, "%04d-%02d-%02d %02d:%02d:%02d\n", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                 t.tm_hour, t.tm_min, t.tm_sec);
    switch (entryType) {
    case 0:
        std::fprintf(file,
                     "NEW CARTRIDGE: Cartridge serial number does not match value in flash.\nOld "
                     "Flash SerialNumber = 0x%X, Old Flash Drop Count = %d.\n",
                     number, static_cast<int>(previousDots));
        std::fprintf(file, "Using new cartridge gas gauge to determine drop count.\n");
        break;
    case 1:
        std::fprintf(file, "GAS GAUGE WRITE: Setting gas gauge to %d. (0=full, %d=lowest position).\n",
                     static_cast<int>(number), static_cast<int>(info.gaugePositions));
        std::fprintf(file, "The gas gauge data below indicates the original value before writing the "
                           "current setting(s).\n");
        std::fprintf(file, "Check the date/time stamp and the current drop count for consecutive "
                           "entries to determine whether multiple writes have occurred.\n");
        break;
    default:
        std::fprintf(file,
                     "DROP COUNT TOO LOW: Drop Count in flash (%d) is lower than gas gauge setting "
                     "(see cartridge details below).\n",
                     static_cast<int>(number));
        std::fprintf(file, "Drop count will be adjusted in flash to match gas gauge.\n");
        break;
    }
    // The serial may fill its array with no terminator, so a bounded copy is made for %s.
    std::fprintf(file, "\tQuindle SerialNumber = %s, EndorserCartridge SerialNumber = 0x%X.\n",
                 std::string(m_SerialNumber, ::strnlen(m_SerialNumber, sizeof m_SerialNumber)).c_str(),
                 info.serialNumber);
    std::fprintf(file,
                 "\tCartridgeType = %d (0=HJ standard, 1=HJ low, 4=HJ+ low, 5=TM1 (or HJ+) standard).\n",
                 info.inkType);
    std::fprintf(file, "\tGasGauge = %d (0=full, %d=lowest position).\n",
                 static_cast<int>(info.gaugePosition), static_cast<int>(info.gaugePositions));
    std::fprintf(file, "\tDropCount = %d. LowWarning Threshold = %d. Cartridge ID = %d (4=Olvenic).\n",
                 static_cast<int>(dots), static_cast<int>(info.lowInkWarningThreshold), info.rawCartridgeId);
    std::fprintf(file, "\tRaw WORM Data = ");
    for (uint8_t b : info.raw) std::fprintf(file, "%.2X ", b);
    std::fprintf(file, "\n\n");
    // After an append this is the size of the whole file. It has to be read before the close,
    // while the copy has to wait until after it, when the buffered text has been written out.
    const long position = std::ftell(file);
    std::fclose(file);
    if (position > static_cast<long>(kEndorserLogLimit)) {
        std::error_code ec;
        // Replaces the previous second file, so at most two logs exist. The next entry then starts
        // a fresh endorser.log. The error_code forms report trouble without throwing.
        std::filesystem::copy_file(path, platform::resolvePath(binFile("endorser2.log")),
                                   std::filesystem::copy_options::overwrite_existing, ec);
        std::filesystem::remove(path, ec);
    }
}

// Refreshes m_NvmReadCopy and turns it into an event. The three header values lie at bytes 4, 8
// and 12 and the data starts at 16; they are copied with memcpy because a byte buffer promises no
// alignment for 32-bit reads.
void CWController::ReadNvmBlock() {
    RetrieveNVMAppData();
    zqlink::EventNvmReadComplete event{};
    event.id = zqlink::E_NVMREADCOMPLETE;
    std::memcpy(&event.sorterId, m_NvmReadCopy.data() + 4, 4);
    std::memcpy(&event.blockIndex, m_NvmReadCopy.data() + 8, 4);
    std::memcpy(&event.length, m_NvmReadCopy.data() + 12, 4);
    // The block index decides how much is copied, not the length field, which is only passed on.
    // After a small block the rest of event.data stays zero from the initialisation above.
    const uint32_t bytes = event.blockIndex == kNvmAppBlockIndex ? kNvmAppBlockBytes : kNvmSmallBlockBytes;
    std::memcpy(event.data, m_NvmReadCopy.data() + 16, bytes);
    sendEvent(&event, sizeof event);
}

void CWController::WriteNvmBlock() { StoreNVMAppData(); }

}  // namespace kvmgr
