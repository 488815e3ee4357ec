// What the track-command implementations share: the transport, the trace, the
// queues, the folders, the neighbouring services, and the state the commands
// keep between commands (device options, scanner class, the kept cartridge
// record, the board's performance file). Only the track-command thread uses
// one context, so nothing in it is locked.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "managers/controller/commands/endorser_cartridge_info.h"
#include "managers/controller/commands/tc_result.h"
#include "managers/controller/commands/teb_performance_file.h"
#include "managers/controller/commands/track_transport.h"
#include "managers/controller/usb/usb_protocol.h"
#include "managers/controller/usb/wire.h"
#include "managers/shell/wc_trace.h"

namespace kvmgr {

class CBufQueMgr;
class WCTrace;
struct ApplicationSettings;
struct StopSignal;

// ---- Device options of "Device.ini" [Devices] -----------------------------------
struct DeviceOptions {
    uint32_t UCartridge = 0;           // the cartridge always reports id 4
    uint32_t NoBlow = 0;               // the nose blow does nothing
    uint32_t SwapPocketSelection = 0;  // read by the controller's disposal
    bool TebBoardExpected = false;     // the key is exactly 1
};

// ---- Scanner model ---------------------------------------------------------------
// The model data from which the capability record is filled. The controller
// sets it from what it knows of the scanner model; zero until then.
inline constexpr std::size_t kCapabilityTextBytes = 28;
struct ScannerModel {
    uint8_t modelValue = 0;  // record byte 0, widened to the u32 at result byte 7
    // Record bytes 1-7: model flag, endorser fitted, model flag, two model
    // values, rated speed, machine type.
    std::array<uint8_t, 7> modelBytes{};
    std::array<std::array<char, kCapabilityTextBytes>, 3> texts{};
};
// Index in ScannerModel::modelBytes of the machine type (record byte 7).
inline constexpr std::size_t kModelMachineTypeIndex = 6;
inline constexpr std::size_t kModelEndorserFittedIndex = 1;
inline constexpr std::size_t kModelRatedSpeedIndex = 5;  // record byte 6: documents per minute class
// The model value (the image module type) of a scanner whose hardware word
// reports the colour image module.
inline constexpr uint8_t kColourImageModule = 4;

// ---- CheckForDoc image sources ---------------------------------------------------
// What CheckForDoc needs of a side's image source.
struct RawLineSource {
    uint8_t illumination = 0x1;      // bits 0x1, 0x2, 0x4: one plane each
    uint32_t pixelsPerLine = 1296;
    uint8_t darknessThreshold = 64;  // brighter pixels count as paper
};

// ---- Neighbouring services -------------------------------------------------------
// The image library, the code-line readers and the endorser renderer run some
// commands on this thread. Each hook that is not set succeeds without action.
struct NeighbourServices {
    // Rows 5, 7, 26, 29: the command record and the result data area.
    std::function<TcResult(uint32_t id, std::span<const uint8_t> command,
                           std::span<uint8_t> resultData, const ApplicationSettings* settings)>
        imageLibrary;
    std::function<TcResult(const ApplicationSettings&)> SetupReaders;
    std::function<void(uint8_t mode, uint8_t value1, uint8_t value2)> setDoubleDocCalibration;
    std::function<void()> LoadDdocParameters;
    std::function<void(bool enable)> EnableAlternateDdoc;
    // The endorser renderer's set-up: font, then logo i (0-15), page logo as 16.
    std::function<bool(const ApplicationSettings&)> LoadEndorserFont;
    std::function<bool(const ApplicationSettings&, int logo, const std::string& outputPath)>
        ConvertEndorserLogo;
};

// ---- The context -----------------------------------------------------------------
struct TrackCommandContext {
    TrackCommandContext();
    ~TrackCommandContext();
    TrackCommandContext(const TrackCommandContext&) = delete;
    TrackCommandContext& operator=(const TrackCommandContext&) = delete;

    // Borrowed; they outlive the context.
    TrackTransport* transport = nullptr;
    WCTrace* trace = nullptr;       // null: no traces
    CBufQueMgr* queues = nullptr;
    const StopSignal* stop = nullptr;  // ends the queue retries at shutdown

    // trkBaseWrite, Windows-style, without a separator at its end. Settings
    // and shipped files lie under it; run-time files under its "\Quindle\".
    std::string writeRoot;
    void setWriteRoot(std::string root);

    // Seams: waits and the console texts (the debug output unless replaced).
    std::function<void(uint32_t ms)> sleep;
    std::function<void(std::string_view)> print;
    NeighbourServices services;
    // Copies the current configuration into the snapshot (rows 26 to 28).
    std::function<void(ApplicationSettings&)> copyCurrentSettings;

    // Kept between commands.
    DeviceOptions options;
    ScannerModel model;
    uint8_t machineType = 0;       // scanner class 0 to 4
    uint8_t hardwareRevision = 0;  // top byte of the hardware word
    bool configureByte16Set = false;
    EndorserCartridgeInfo keptCartridge{};
    std::array<RawLineSource, 2> rawLineSources{};  // front, rear
    uint8_t doubleDocMode = 0;
    std::array<uint8_t, 2> doubleDocCalibration{};
    TebPerformanceFile performanceFile;
    std::unique_ptr<ApplicationSettings> settingsSnapshot;

    // Helpers.
    void printf(const char* format, ...) const __attribute__((format(printf, 2, 3)));
    void traceEvent(int id, uint32_t d1 = 0, uint32_t d2 = 0, uint32_t d3 = 0) const;
    void traceText(const std::string& text, int id, uint32_t d1 = 0, uint32_t d2 = 0,
                   uint32_t d3 = 0) const;
    void traceBuffer(const void* bytes, int length, int id, bool text, uint32_t d1 = 0,
                     uint32_t d2 = 0, uint32_t d3 = 0) const;
    void wait(uint32_t ms) const {
        if (sleep) sleep(ms);
    }
    bool tebAvailable() const { return options.TebBoardExpected && transport->tebAttached(); }

    // Windows-style paths of the files the commands read and write.
    std::string binPath(std::string_view name) const;   // write root "\BIN\" name
    std::string runtimeRoot() const;                    // write root "\Quindle\"
    std::string deviceIni() const { return binPath("Device.ini"); }
};

// ---- Device steps ----------------------------------------------------------------
enum class StepOutcome : uint8_t {
    Ok,
    RequestFailed,   // the setup packet could not be sent
    DeviceError,     // the device answered with a non-zero result byte
    ResponseFailed,  // no answer could be read
};

struct StepResult {
    StepOutcome outcome = StepOutcome::Ok;
    usb::Ep0Response response{};
    bool ok() const { return outcome == StepOutcome::Ok; }
};

// One request and its response. send/receive: the data stage (at most one
// of them); receiveLength makes it a reading request.
StepResult deviceStep(TrackCommandContext& ctx, TrackDevice device, usb::Ep0SetupPacket setup,
                      const void* send, uint32_t sendLength, void* receive = nullptr,
                      uint32_t receiveLength = 0, bool trace = true);

// The standard mapping of a step's outcome into result (marking rule).
void mapStandard(TcResult& result, const StepResult& step);

// deviceStep followed by the standard mapping; true when the step succeeded.
bool standardStep(TrackCommandContext& ctx, TcResult& result, TrackDevice device,
                  usb::Ep0SetupPacket setup, const void* send, uint32_t sendLength,
                  void* receive = nullptr, uint32_t receiveLength = 0, bool trace = true,
                  usb::Ep0Response* response = nullptr);

// The pending-result read after a block transfer (opcode 44): 0 and 42 are
// success.
TcResult tcReadResult(TrackCommandContext& ctx, bool trace);

}  // namespace kvmgr
