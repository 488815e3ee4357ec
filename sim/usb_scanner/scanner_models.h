// What the simulated scanner's two USB functions do with each device command:
// the track controller and the endorser board ("TEB"), each a
// ScannerBehaviour over a state record that tests read and set through
// SimulatedScanner (sim/usb_scanner/simulated_scanner.h), always under the
// simulator's lock.
//
// Every request is first checked against the device opcode table as the
// device would (unknown opcode, wrong device, direction or length: the pipe
// stalls); every accepted request is answered with exactly one 129-byte
// response, the bandwidth and MTR request with its own result record after it.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "managers/controller/commands/device_payloads.h"
#include "sim/usb_scanner/camera_model.h"
#include "sim/usb_scanner/firmware_images.h"
#include "sim/usb_scanner/nvm_tables.h"
#include "sim/usb_scanner/paper_path.h"
#include "sim/usb_scanner/scanner_behaviour.h"

namespace sim {

// Result bytes the simulated device answers with besides 0. The device's own
// numbering; the manager passes any of them on as (2, 16, code).
namespace device_result {
inline constexpr uint8_t kOk = 0;
inline constexpr uint8_t kBadParameter = 16;     // an address, camera, table or size it does not have
inline constexpr uint8_t kOutOfSequence = 17;    // a follow-on record with no first one, a chunk out of order
inline constexpr uint8_t kImageFormat = 18;      // not an image of the kind the device takes
inline constexpr uint8_t kImageChecksum = 19;    // an S-record checksum or an image CRC does not match
inline constexpr uint8_t kImageLength = 20;      // an S-record or image length does not add up
inline constexpr uint8_t kImageTooLarge = 21;
inline constexpr uint8_t kNoProgram = 22;        // the bootloader runs: only loading commands are served
inline constexpr uint8_t kNoResultPending = 42;  // answer of the pending-result read when none is pending
}  // namespace device_result

// Response bytes of the logic download (opcode 14): byte 4 a status, byte 5
// the device's error code when the status is "failed".
namespace logic_status {
inline constexpr uint8_t kAccepted = 0;
inline constexpr uint8_t kLoaded = 1;
inline constexpr uint8_t kFailed = 2;
}  // namespace logic_status

// Bytes of the feature record (opcode 45) that tell of ultraviolet cameras.
namespace feature_byte {
inline constexpr std::size_t kUvFront = 2;
inline constexpr std::size_t kUvRear = 3;
inline constexpr std::size_t kUvCamera = 4;  // non-zero: the scanner has an ultraviolet camera
}  // namespace feature_byte

enum class LoadKind : uint8_t { Program, Logic, BootProgram, MotorRampTable, NormTable };

// One finished load, good or refused.
struct LoadRecord {
    LoadKind kind;
    std::size_t bytes;
    uint8_t result;  // device result byte of the load's last response
};

// What the board reports with each disposal, response bytes 4 to 79: a
// document number, seven timer pairs (the manager turns each into a time in
// units of 100 us) and four counters.
#pragma pack(push, 1)
struct BoardDisposalReport {
    uint32_t documentNumber;
    uint32_t timers[7][2];
    uint32_t counters[4];  // a non-zero first counter marks a report
};
#pragma pack(pop)
static_assert(sizeof(BoardDisposalReport) == 76);
inline constexpr std::size_t kBoardReportOffset = 4;
static_assert(kBoardReportOffset + offsetof(BoardDisposalReport, counters) ==
              kvmgr::response::kBoardPerformanceMarker);

struct TrackControllerState {
    // Identity and programs.
    firmware::ProgramVersion version{3, 2, 1, {6, 15, 24}};
    bool firstGeneration = false;  // reports rev build 0 and takes S-record programs
    uint16_t revBuild = 0x0120;
    uint8_t initResult = 0;
    uint8_t hardwareLevel = 20;
    bool inBootloader = false;        // only the loading commands are served
    uint32_t bootloaderBusyEntries = 0;  // entries still answered "busy" before the bootloader is ready
    bool logicLoaded = false;
    firmware::LogicVersion logicVersion{};
    uint16_t flashTimeUnits = 1;  // answer of the program end, units of 10 ms (0: the host waits 400 ms)
    uint32_t programLoadedNotices = 0;  // opcode 42
    std::vector<LoadRecord> loads;
    std::vector<uint8_t> bootImage;  // the last complete boot-program transfer
    std::array<std::vector<uint8_t>, 2> motorRampTables;  // feeder, track
    std::array<std::vector<uint8_t>, 2> normTables;       // camera 1, 2

    // Memory: u32 words by address; an address never written reads 0.
    std::map<uint32_t, uint32_t> memory;
    std::vector<kvmgr::MemoryWriteRequest> memoryWrites;

    // 256-byte feature record and the 4096-byte blocks.
    std::array<uint8_t, kvmgr::kFeatureRecordSize> features{};
    std::array<uint8_t, kvmgr::kDeviceBlockSize> machineStatistics{};
    std::array<uint8_t, kvmgr::kDeviceBlockSize> appStatistics{};
    std::array<uint8_t, kvmgr::kDeviceBlockSize> deviceParameters{};

    // Non-volatile tables by copy (wValue 1 to 4) and type.
    std::array<std::array<nvm::Table, nvm::kTableTypes>, nvm::kCopies> nvm{};
    struct NvmWrite {
        uint16_t copy;
        uint16_t type;
    };
    std::vector<NvmWrite> nvmWrites;

    // Cameras.
    std::array<uint8_t, 4> cameraTypes{1, 2, 1, 2};  // front type, version, rear type, version
    std::array<std::optional<kvmgr::SetCameraLevelsRequest>, 2> cameraLevels;
    // A test's own scan lines (front, rear): when set they answer opcode 11
    // in place of the camera model's capture.
    std::array<std::vector<uint8_t>, 2> rawScanLines;
    // The cameras (front, rear) and what lies in the track in front of them.
    std::array<CameraModel, 2> cameras;
    TrackTarget trackTarget;
    // A test's colour cameras (front, rear; bit 0 red, bit 1 green, bit 2
    // blue lit for every line; 0 grey) and the paper tint they see: any
    // colour camera is the colour image module. The host's levels, once
    // sent, choose the planes; any colour plane lit makes both cameras
    // deliver raw 300 dpi lines.
    std::array<uint8_t, 2> colourPlanes{};
    std::array<double, 3> paperTint{0.84, 0.90, 0.98};
    // A fed document's camera lines come at the track's pace (LinePacing)
    // rather than all at once. Off for tests that drive the scanner
    // themselves; the kit's start takes it from the settings (on unless
    // "SimulatorLinePacing" is 0).
    bool paceCameraLines = false;
    std::array<std::vector<uint8_t>, 2> capturedLines;  // the last capture of each side
    std::array<uint32_t, 2> capturesSinceLevels{};
    std::array<uint32_t, 2> captures{};  // captures taken by each side
    // Dark captures since the last lit one, counted up to 3 (3: none lit lately).
    std::array<uint32_t, 2> darkCapturesSinceLit{3, 3};
    std::array<uint32_t, 2> litToDarkSwitches{};
    std::optional<kvmgr::RawScanlineSetupRequest> scanSetup;
    uint16_t scanSide = 0;

    // Paper path. The machine status (opcode 21) and the entry bytes of the
    // ready answer (opcode 27) show the paper path's entries; the rest of the
    // ready answer is readyAnswer.
    PaperPath paper;
    // A test's own answers to opcode 22 (the answer's bytes from its docId
    // on), each given once and before the paper path's own.
    std::deque<std::array<uint8_t, 7>> documentLengthAnswers;
    std::array<uint8_t, 3> compensation{};
    std::array<uint8_t, 9> readyAnswer{};
    std::optional<kvmgr::UserLedsRequest> leds;
    std::optional<kvmgr::ConfigureMachineRequest> configuration;
    std::optional<std::array<uint8_t, 64>> readyBlock;
    std::vector<kvmgr::DocumentParamsRequest> documentParams;
    std::vector<kvmgr::RunMotorsRequest> motorRuns;
    std::vector<kvmgr::DisposeDocumentRequest> disposals;  // the pockets, in order

    // Endorser.
    std::array<uint8_t, kvmgr::kEndorserRawInfoSize> cartridge{};
    std::vector<kvmgr::WriteEndorserMemoryRequest> cartridgeWrites;
    std::vector<Endorsement> endorsements;
    std::vector<std::vector<uint8_t>> primePatterns;
    std::vector<uint16_t> noseBlows;  // prime steps of each
    std::array<uint8_t, 8> noseBlowAnswer{};
    std::vector<std::vector<uint8_t>> unexpectedBulkOut;

    // MTR requests and the device's own result record.
    std::vector<kvmgr::MtrRequest> mtrRequests;
    std::array<uint8_t, kvmgr::response::kMtrResultBytes> mtrResult{};

    // Device-trace memory ("WTRACE.ztr" is a copy of it).
    std::vector<uint8_t> traceMemory;
};

struct EndorserBoardState {
    firmware::ProgramVersion version{1, 3, 0, {6, 15, 24}};
    uint8_t initResult = 0;
    bool inBootloader = false;
    uint32_t bootloaderBusyEntries = 0;
    std::vector<LoadRecord> loads;
    uint32_t goIdles = 0;
    std::optional<kvmgr::UserLedsRequest> leds;
    std::array<uint8_t, 3> compensation{};
    std::array<uint8_t, 9> readyAnswer{};
    std::optional<std::array<uint8_t, 64>> readyBlock;
    std::vector<kvmgr::DisposeDocumentRequest> disposals;
    // The report of the next disposal; unset: one is made up from the
    // document id, so every disposal carries timings.
    std::optional<BoardDisposalReport> nextReport;
    bool reportTimings = true;
    std::vector<uint8_t> traceMemory;  // "WTRACE_TEB.ztr" is a copy of it
};

// Power-on contents: sealed non-volatile tables (12 to 15 erased), a valid
// double-document calibration, a cartridge of standard ink, statistics blocks
// with their header, the hardware word and a little trace memory.
TrackControllerState defaultTrackControllerState();

// The serial number a scanner reports unless its settings give another.
inline constexpr const char* kDefaultSerialNumber = "QN20-0417-0042";
// Puts a serial number (at most 28 characters) where the scanner's memory
// holds it.
void setSerialNumber(TrackControllerState& state, std::string_view serial);

// The hardware level the scanner reports, in its state and in the top byte
// of its hardware word.
void setHardwareLevel(TrackControllerState& state, uint8_t level);

// Fills calibration tables 0 to 8 of both cameras (both copies, sealed) with
// what a calibration of the model over a white reference would store: the
// levels and the black and white reference lines, noise-free.
void storeModelCalibration(TrackControllerState& state);
// Colour cameras (front, rear; the planes each lights for every line, 0
// grey): the hardware word reports the colour image module when either is
// colour, as a colour scanner reports it.
void fitColourCameras(TrackControllerState& state, std::array<uint8_t, 2> planes);
EndorserBoardState defaultEndorserBoardState();

// The track controller's statistics block with its header and CRC (zlib
// crc32 of bytes 0-4091 at 4092); counters stay as given.
void sealStatisticsBlock(std::array<uint8_t, kvmgr::kDeviceBlockSize>& block);

// What the cameras deliver: 300 dpi raw lines of 1296 pixels when the last
// machine configuration (opcode 25) set its byte 24 or a camera lights colour
// planes, else 240 dpi normalised grey lines of 1032 pixels. A colour camera
// lights the planes of the host's last levels (opcode 19: its colour flag and
// the planes its colour mode byte leaves unmasked), before any levels those
// of colourPlanes.
CameraMode cameraMode(const TrackControllerState& state);
// The cameras the last machine configuration (opcode 25) switched on by its
// bytes 4 (front) and 5 (rear); both before the first configuration.
CamerasInUse camerasInUse(const TrackControllerState& state);
// The pace of a document fed now: lines per second of the track's speed (the
// machine configuration's fast byte) at the camera's resolution; none when
// the state does not pace its lines.
LinePacing linePacing(const TrackControllerState& state, const CameraMode& mode);

// The board's made-up report for a document.
BoardDisposalReport madeUpBoardReport(uint32_t documentId);

// State of a multi-record transfer that both functions keep between requests.
struct RecordTransfer {
    bool started = false;
    std::vector<uint8_t> data;
    uint16_t nextChunk = 0;
};

class TrackControllerModel final : public ScannerBehaviour {
public:
    TrackControllerModel() : state(defaultTrackControllerState()) {}
    bool control(const kvmgr::usb::Ep0SetupPacket& setup, std::span<const uint8_t> out,
                 std::vector<uint8_t>& in, ScannerPipes& pipes) override;
    void bulkOut(std::span<const uint8_t> data, ScannerPipes& pipes) override;

    TrackControllerState state;

private:
    void answer(const kvmgr::usb::Ep0SetupPacket& setup, std::span<const uint8_t> out,
                std::vector<uint8_t>& in, kvmgr::usb::Ep0Response& r, ScannerPipes& pipes);
    uint8_t finishProgram();
    uint8_t takeLogicPacket(const kvmgr::usb::Ep0SetupPacket& setup, std::span<const uint8_t> out,
                            kvmgr::usb::Ep0Response& r);
    void readBlock(std::span<const uint8_t> block, uint16_t length, std::vector<uint8_t>& in);
    void feedDocument(const kvmgr::DocumentParamsRequest& request, ScannerPipes& pipes);
    void disposeDocument(const kvmgr::DisposeDocumentRequest& request, ScannerPipes& pipes);
    void answerDocumentLength(kvmgr::usb::Ep0Response& r);

    RecordTransfer program_;
    RecordTransfer logic_;
    RecordTransfer boot_;
    std::size_t traceOffset_ = 0;
    std::size_t scanOffset_ = 0;
    bool resultPending_ = false;
    // A bulk write the device expects next: an endorsement image or the prime pattern.
    enum class Expect : uint8_t { Nothing, Endorsement, PrimePattern } expect_ = Expect::Nothing;
    uint32_t expectBytes_ = 0;
};

// Sends one machine-status event when the status bytes differ from the ones
// last sent (or the button was pressed) and remembers them.
void reportMachineStatus(PaperPath& paper, ScannerPipes& pipes, bool buttonPressed = false);

class EndorserBoardModel final : public ScannerBehaviour {
public:
    EndorserBoardModel() : state(defaultEndorserBoardState()) {}
    bool control(const kvmgr::usb::Ep0SetupPacket& setup, std::span<const uint8_t> out,
                 std::vector<uint8_t>& in, ScannerPipes& pipes) override;
    void bulkOut(std::span<const uint8_t> data, ScannerPipes& pipes) override;

    EndorserBoardState state;

private:
    RecordTransfer program_;
    std::size_t traceOffset_ = 0;
};

}  // namespace sim
