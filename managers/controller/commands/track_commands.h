// The implementations of the track commands. Each runs on the track-command
// thread, fills a TcResult by the marking rule and writes its returned data
// straight into the result area (result record bytes from 7).
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "managers/controller/commands/nvm_app_blocks.h"
#include "managers/controller/commands/track_command_context.h"

namespace kvmgr {

// ---- Firmware and programmable-logic loading ------------------------------------
struct RevisionInfo {
    std::array<uint8_t, 7> bytes{};  // major, minor, build, three date bytes, init result
    uint16_t revBuild = 0;           // 0 on first-generation scanners
    uint8_t hardwareLevel = 0;
};

// A program version from a first-generation program file's S0 header.
struct ProgramVersion {
    uint8_t major = 0, minor = 0, build = 0;
    std::optional<std::array<uint8_t, 3>> date;
    friend bool operator==(const ProgramVersion& a, const ProgramVersion& b) {
        return a.major == b.major && a.minor == b.minor && a.build == b.build;
    }
};
std::optional<ProgramVersion> parseS0Version(std::string_view line);

// The boot-program window and image.
inline constexpr uint32_t kBootImageBase = 0x20000000;
inline constexpr uint32_t kBootImageSize = 0xF000;
inline constexpr uint8_t kBootImageFill = 0xFF;
enum class SRecordParse : uint8_t { Ok, BadRecord };
// Applies the data records of an S-record text to image (kBootImageSize
// bytes); usedLength is the highest offset written.
SRecordParse applySRecords(std::string_view text, std::span<uint8_t> image, uint32_t& usedLength);

inline constexpr uint32_t kLogicImageMaxBytes = 0x400200;
inline constexpr uint32_t kBootloaderRounds = 3;
inline constexpr uint32_t kBootloaderWaitMs = 300;
inline constexpr uint32_t kBootloaderWaitDelayedMs = 1300;
inline constexpr uint32_t kTebBootloaderWaitMs = 1000;
inline constexpr uint32_t kOpenFileWaitMs = 300;
inline constexpr uint32_t kFlashExtraDelayMs = 1000;  // with DelayRS232
inline constexpr uint32_t kTebFlashWaitMs = 1400;
inline constexpr uint32_t kProgramFileMinBytes = 64;  // a rev-build file shorter than this has no rev build
inline constexpr std::string_view kDefaultProgramFile = "Gorvik.hex";
// A file name that makes a load succeed untouched; a development aid that a
// release build does not honour.
inline constexpr std::string_view kDummyFileName = "DUMMY";
#ifdef NDEBUG
inline constexpr bool kDummyFileSkipsLoad = false;
#else
inline constexpr bool kDummyFileSkipsLoad = true;
#endif

TcResult tcGoIdle(TrackCommandContext& ctx, bool* logicLoaded);
TcResult tcGetRevision(TrackCommandContext& ctx, uint8_t byte4, uint8_t byte5, RevisionInfo& out);
TcResult tcGetTebRevision(TrackCommandContext& ctx, std::array<uint8_t, 7>& out);
TcResult tcLoadTrackProgram(TrackCommandContext& ctx, const std::string& path,
                            uint8_t& hardwareLevel);
TcResult tcLoadTebProgram(TrackCommandContext& ctx, const std::string& path);
TcResult tcLoadBootProgram(TrackCommandContext& ctx, const std::string& path);
TcResult tcLoadLogic(TrackCommandContext& ctx, const std::string& path);
TcResult tcLoadMotorRampTable(TrackCommandContext& ctx, const std::string& path, uint16_t table);
// TC_XFER_FILE: the file type and path of the command; the hardware level of
// a program load goes to resultData[0].
TcResult tcTransferFile(TrackCommandContext& ctx, uint32_t fileType, const std::string& path,
                        std::span<uint8_t> resultData);

// ---- Memory, non-volatile tables and cameras -----------------------------------
inline constexpr std::size_t kNvmImageBytes = 16 * 2048;  // all tables of one camera
inline constexpr int32_t kNvmDoubleDocIndex = -1;
inline constexpr uint32_t kNvmSmallBlocks = 8;
inline constexpr std::size_t kNvmAppDataOffset = 22;
inline constexpr std::size_t kNvmSmallBlockOffset = 8;
inline constexpr std::size_t kNvmSmallBlockFlag = 7;
inline constexpr std::size_t kNvmErasedTailFirst = 1032;
inline constexpr std::size_t kNvmWholeCheckOffset = 2044;
inline constexpr uint16_t kNvmAppTableFirst = 0, kNvmAppTableSecond = 4, kNvmBlockTable = 9;
inline constexpr int kTraceChecksumWritten = 390;
inline constexpr int kTraceChecksumCompared = 391;

uint32_t nvmCrc32(std::span<const uint8_t> bytes);
// Check fields of a table type: the bytes covered by the per-type check and
// where it is stored; covered == 0 when the type has none.
struct NvmCheckLayout {
    std::size_t covered = 0;
    std::size_t storedAt = 0;
    bool whole = false;  // also the whole-table check at 2044
};
NvmCheckLayout nvmCheckLayout(uint16_t type);
void nvmComputeChecks(TrackCommandContext* ctx, uint16_t type, std::span<uint8_t> table);
// The checked-read verdict of a table (camera 1 or 2), by the marking rule.
void nvmCheckTable(TrackCommandContext* ctx, uint16_t camera, uint16_t type,
                   std::span<const uint8_t> table, TcResult& result);

TcResult tcReadMemory(TrackCommandContext& ctx, uint32_t address, uint32_t& value);
TcResult tcWriteMemory(TrackCommandContext& ctx, uint32_t address, uint32_t value);
TcResult tcRunMtr(TrackCommandContext& ctx, std::span<const uint8_t> command,
                  std::span<uint8_t> resultData);
TcResult tcGetMachineFeatures(TrackCommandContext& ctx, std::span<uint8_t> resultData);
// One 4096-byte block read (opcodes 47, 20, 38) or write (48, 36, 37).
TcResult tcReadDeviceBlock(TrackCommandContext& ctx, uint8_t opcode, std::span<uint8_t> block);
TcResult tcWriteDeviceBlock(TrackCommandContext& ctx, uint8_t opcode,
                            std::span<const uint8_t> block);
TcResult tcStoreCalibrationLevels(TrackCommandContext& ctx, uint16_t camera, uint16_t type,
                                  std::span<uint8_t> table, bool backup, bool check);
TcResult tcGetCalibrationLevels(TrackCommandContext& ctx, uint16_t camera, uint16_t type,
                                bool backup, bool check, std::span<uint8_t> table);
// index -1: the two double-document values go to values (and to data when
// given); 0-7: 128 bytes; kNvmAppBlockIndex: 4040 bytes.
TcResult tcRetrieveNvmData(TrackCommandContext& ctx, int32_t index, std::span<uint8_t> data,
                           std::array<uint8_t, 2>* values);
TcResult tcStoreNvmData(TrackCommandContext& ctx, int32_t index, uint8_t a, uint8_t b,
                        std::span<const uint8_t> data);
TcResult tcGetCameraTypes(TrackCommandContext& ctx, std::span<uint8_t> resultData);
TcResult tcSetCameraLevels(TrackCommandContext& ctx, std::span<const uint8_t> command);
TcResult tcGetImageResolution(TrackCommandContext& ctx, std::span<uint8_t> resultData);
TcResult tcRawScanlineSetup(TrackCommandContext& ctx, uint16_t planes, uint16_t side,
                            uint8_t flag);
TcResult tcRawScanlineXfer(TrackCommandContext& ctx, bool first, uint16_t size,
                           std::span<uint8_t> resultData);
TcResult tcDisableNormalization(TrackCommandContext& ctx);
TcResult SendCameraNormTable(TrackCommandContext& ctx, std::span<const uint8_t> table,
                             uint16_t camera);
TcResult CheckForDoc(TrackCommandContext& ctx, uint16_t side);
TcResult tcCheckForDocument(TrackCommandContext& ctx);

// ---- Track, document and configuration ------------------------------------------
inline constexpr std::size_t kCapabilityRecordBytes = 96;
inline constexpr std::size_t kReadyBlockBytes = 64;
inline constexpr uint32_t kBoardTimerBase = 800000;
inline constexpr uint32_t kBoardTimerDivisor = 8000;
inline constexpr uint32_t kBoardTimerScale = 100;

void ReadDeviceOptions(TrackCommandContext& ctx);
TcResult tcGetMachineStatus(TrackCommandContext& ctx, std::span<uint8_t> resultData);
TcResult tcGetDocumentLength(TrackCommandContext& ctx, std::span<uint8_t> resultData);
TcResult tcSetUserLeds(TrackCommandContext& ctx, uint8_t pattern, uint8_t leds);
TcResult tcConfigureMachine(TrackCommandContext& ctx, std::span<const uint8_t> command);
TcResult tcCompensateSensors(TrackCommandContext& ctx, std::span<uint8_t> resultData);
TcResult tcGoReadyToProcess(TrackCommandContext& ctx, std::span<uint8_t> resultData);
TcResult tcSendDocumentParams(TrackCommandContext& ctx, uint32_t value, uint8_t flag);
TcResult tcRunMotors(TrackCommandContext& ctx, uint8_t mode1, uint8_t mode2);
TcResult tcDisposeDocument(TrackCommandContext& ctx, uint32_t documentId, uint8_t b8, uint8_t b9,
                           uint8_t b10);
TcResult tcGetMachineCapabilities(TrackCommandContext& ctx, std::span<uint8_t> resultData);
uint32_t doubleDocSensorWord(const std::string& ddocIni);
TcResult tcReaderSetup(TrackCommandContext& ctx, const ApplicationSettings& settings);
uint32_t boardTimer(uint32_t a, uint32_t b);
std::string_view tebErrorName(uint8_t error);

// ---- Endorser, statistics and device trace --------------------------------------
inline constexpr std::size_t kEndorsementImageOffset = 401;
inline constexpr std::size_t kEndorsementStartOffset = 392;
inline constexpr std::size_t kEndorsementSizeOffset = 393;
inline constexpr std::size_t kEndorsementSize2Offset = 397;
inline constexpr int kTraceEndorserData = 328;

TcResult tcSendEndorsement(TrackCommandContext& ctx, uint32_t documentId, uint8_t b8, uint8_t b9,
                           uint8_t b10);
TcResult tcEndorserSetup(TrackCommandContext& ctx, const ApplicationSettings& settings,
                         std::span<uint8_t> resultData);
// Builds the record from the 16 raw bytes (no device traffic).
EndorserCartridgeInfo buildCartridgeInfo(const TrackCommandContext& ctx,
                                         const std::array<uint8_t, kCartridgeRawBytes>& raw);
// Ink used as a percentage of the capacity; none for a cartridge whose ink
// type has no settings (capacity 0), which the ink accounting then skips.
std::optional<uint32_t> inkUsedPercent(const EndorserCartridgeInfo& info, uint64_t dotsUsed);
TcResult tcGetEndorserInfo(TrackCommandContext& ctx, std::span<uint8_t> resultData);
TcResult tcWriteEndorserMemory(TrackCommandContext& ctx, uint8_t byteAddress, uint8_t bit);
TcResult tcEndorserNoseBlow(TrackCommandContext& ctx, uint8_t paperCheck);

struct EndorserPrimeSettings {
    std::array<int32_t, 4> maximum{};
    std::array<int32_t, 4> minimum{};
    std::array<double, 4> multiplier{};
    std::array<std::array<int32_t, 13>, 4> gaugeAdditions{};
    int32_t overnight = 0;
    std::array<int32_t, 10> secondsSinceLastPrime{};
    std::array<int32_t, 10> primeCharacters{};
};
inline constexpr uint32_t kPrimeAllLinesMask = 0x70000000;
EndorserPrimeSettings ReadEndorserPrimeSettings(const TrackCommandContext& ctx, uint8_t inkType,
                                                uint32_t lineMask);

// The printhead's nozzle rows and the packed image the device prints from.
inline constexpr uint32_t kPrintheadRows = 320;
struct PrintheadMap {
    std::array<uint32_t, kPrintheadRows> maskA{}, wordA{}, maskB{}, wordB{};
};
const PrintheadMap& BuildScanlineMapTables();
// Bytes of a packed image whose rows are widthBits wide.
std::size_t packedPrintheadBytes(uint32_t widthBits);
// image: at least 320 rows of ((widthBits + 31) / 32) * 4 bytes, 0 bits mean ink.
std::vector<uint8_t> PackPrintheadImage(std::span<const uint8_t> image, uint32_t widthBits);
// Packs and sends a prime pattern drawn by the endorser renderer.
TcResult SendEndorserPrimePattern(TrackCommandContext& ctx, uint8_t inkType, uint32_t lineMask,
                                  std::span<const uint8_t> image, uint32_t widthBits);

inline constexpr std::string_view kTrackTraceFile = "WTRACE.ztr";
inline constexpr std::string_view kTebTraceFile = "WTRACE_TEB.ztr";
// folder: a Windows-style or Linux folder path.
void tcReadTrackTrace(TrackCommandContext& ctx, const std::string& folder);
void tcReadTebTrace(TrackCommandContext& ctx, const std::string& folder);

// The device's statistics block.
inline constexpr std::size_t kStatisticsCounterBase = 15;
inline constexpr std::size_t kStatisticsCrcOffset = 4092;
// Writes the text dump of a 4096-byte block and closes the file.
void WriteMachineStatistics(std::FILE* file, std::span<const uint8_t> block);

}  // namespace kvmgr
