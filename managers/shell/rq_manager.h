// Method handling: every method that the link thread takes from the
// application reaches `RQManager`, which does the manager's own share of it
// (properties block, configuration, image storage, state flags) and passes it
// to the track controller or discards it. `SendEventToApp` is the gate
// through which the controller's threads and the method handling report to
// the application.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "managers/shell/application_settings.h"
#include "managers/shell/config_readers.h"
#include "managers/shell/controller_interface.h"
#include "managers/shell/hexwick_proxy.h"
#include "managers/shell/ocx_comms.h"
#include "managers/shell/rq_event.h"
#include "managers/shell/status_monitor.h"
#include "managers/shell/storage_bridge.h"
#include "platform/kernel_objects.h"

namespace kvmgr {

class WCTrace;

// Trace numbers of the method handling.
namespace rqtrace {
inline constexpr int kNotConnected = 214;
inline constexpr int kDiscarded = 213;
inline constexpr int kStopProcessing = 249;
inline constexpr int kReadIniStart = 487;
inline constexpr int kReadIniEnd = 488;
inline constexpr int kBadReaderType = 330;
inline constexpr int kCombinedMicrSelected = 332;
inline constexpr int kNoReaderForCombinedMicr = 333;
inline constexpr int kBothRearSnippets = 435;
}  // namespace rqtrace

// Application states (printed by the diagnostic report).
enum AppStates : int {
    kAppUnknown = 0,
    kAppDisconnected = 1,
    kAppConnected = 2,
    kAppIdle = 3,
    kAppReady = 4,
    kAppFlowing = 5,
    kAppPoweredDown = 6,
    kAppPoweringDown = 7,
};

inline constexpr int16_t kWarningDiskFull = 25;
inline constexpr uint32_t kScannerAll = 255;
inline constexpr uint32_t kRequestedDevicesError = 0x1610003;
inline constexpr int32_t kRequestedDevicesExceptionType = 5;
inline constexpr int32_t kRequestedDevicesExceptionDevice = 0x20000;
inline constexpr uint8_t kRequestedDevicesExceptionCode[kRqExceptionCodeBytes] = {0, 1, 0x61, 0, 3};
inline constexpr int kDocumentParameterBytes = 400;
inline constexpr size_t kStartFlowParameterOffset = 8;
inline constexpr size_t kProcessDocParameterOffset = 2585;

// Auto-feed time-out limits (ms).
inline constexpr int32_t kAutoFeedTimeoutMax = 5000;
inline constexpr int32_t kAutoFeedTimeoutMinSmall = 10;   // machine types 0 and 4
inline constexpr int32_t kAutoFeedTimeoutMinMid = 100;    // machine types 1 and 3
inline constexpr int32_t kAutoFeedTimeoutMinLarge = 300;  // machine type 2
inline constexpr int16_t kDoubleDocLengthMax = 120;
inline constexpr int16_t kDoubleDocLengthMaxLarge = 160;

// Requested-devices bits.
namespace requestedBits {
inline constexpr uint32_t kMicr = 0x1;
inline constexpr uint32_t kOcr = 0x2;
inline constexpr uint32_t kFront1 = 0x4;
inline constexpr uint32_t kFront2 = 0x8;
inline constexpr uint32_t kFront3 = 0x10;
inline constexpr uint32_t kRear1 = 0x20;
inline constexpr uint32_t kRear2 = 0x40;
inline constexpr uint32_t kDoubleDoc = 0x80;
inline constexpr uint32_t kAddingMachineTape = 0x100;
inline constexpr uint32_t kFront1Alt = 0x200;
inline constexpr uint32_t kFront2Alt = 0x400;
inline constexpr uint32_t kRear1Alt = 0x800;
inline constexpr uint32_t kRear2Alt = 0x1000;
inline constexpr uint32_t kFrontBmp = 0x2000;
inline constexpr uint32_t kFrontUvBmp = 0x4000;
inline constexpr uint32_t kRearBmp = 0x8000;
}  // namespace requestedBits

// The effective values the controller reads, kept at every M_READYTOPROCESS.
struct EffectiveValues {
    int32_t autoFeedTimeout = 0;
    int16_t reportDoubleDocBasedOnLen = 0;
    int32_t disableStartButton = 0;
    int32_t disableDoubleDocDetect = 0;
    int32_t enableDoubleDocCalibrate = 0;
    bool flipRotateEnabled = false;
    int32_t enableHopperEmptyEvent = 0;
    int32_t disableFeederEmptyDetect = 0;
};

int32_t GetAutoFeedTimeout(const ApplicationSettings& settings, int32_t machineType);
int16_t GetReportDoubleDocBasedOnLen(const ApplicationSettings& settings, int32_t machineType);
int32_t GetDisableStartButton(const ApplicationSettings& settings, int32_t machineType);
int32_t GetEnableDoubleDocCalibrate(const ApplicationSettings& settings, int32_t machineType);
int32_t GetDisableDoubleDocDetect(const ApplicationSettings& settings, int32_t machineType);
bool IsFlipRotateEnabled(const ApplicationSettings& settings, int32_t frontUvSetting);

// Rewrites the preset endorsement lines of settings ("%n..." sequence
// fields, date and time tokens) and gives the controller their token tables
// and its sequence limit.
void ParsePresetEndorsementLines(ApplicationSettings& settings, ControllerInterface& controller);

// Adjusts the settings to what the connected scanner can do.
void ReconcileSettingsWithScanner(ApplicationSettings& settings, ControllerInterface& controller,
                                  WCTrace* trace);
bool SelectCombinedMicrReader(ApplicationSettings& settings, WCTrace* trace);
// The requested-devices bit set of the settings.
uint32_t RequestedDevices(const ApplicationSettings& settings, ControllerInterface& controller, WCTrace* trace);

struct RqManagerOptions {
    std::string writeRoot;
    WCTrace* trace = nullptr;
    // All borrowed; they outlive the method handling.
    std::vector<std::unique_ptr<ControllerInterface>>* controllers = nullptr;
    CDownstreamImager* storage = nullptr;
    COcxComms* link = nullptr;
    ConfigReaderContext* config = nullptr;
    ManagerSwitches* switches = nullptr;
    MonitorRegulator* monitor = nullptr;   // may be null: no exception-handler program
    HexwickProxy* statistics = nullptr;    // may be null: statistics client off
    // Sets up the per-flow image queues (argument: machine type 2); true
    // when none is given.
    std::function<bool(bool)> setupImageQueues;
};

class RQManager {
public:
    explicit RQManager(RqManagerOptions options);
    RQManager(const RQManager&) = delete;
    RQManager& operator=(const RQManager&) = delete;
    ~RQManager();

    // Handles one method under the manager lock.
    void handle(ApplicationSettings& settings, const MethodRecord& method);
    bool SendEventToApp(const RqEvent& event, void* record, size_t length);
    void ReportStorageReadyError(int code);

    std::recursive_mutex& managerLock() { return lock_; }

    // State, for the diagnostic report and the tests.
    struct Flags {
        bool powerUpReceived = false, poweredUp = false, readyRequested = false, ready = false,
             flowing = false, flowStopped = false, idle = false;
    };
    Flags flags() const;
    int appState() const;
    uint32_t requestedDevices() const;
    // The document parameter area: the next document's endorsement block of
    // the last M_STARTFLOW or M_PROCESSDOC, and whether M_STARTFLOW gave it.
    void documentParameters(uint8_t (&out)[kDocumentParameterBytes], bool& fromStartFlow) const;
    EffectiveValues effective() const;
    ApplicationSettings currentConfiguration() const;
    bool propertiesBlockOpen() const;
    // The last M_READYTOPROCESS record as received; empty before the first.
    std::vector<uint8_t> readyRecord() const;
    int flowStoppedCount() const;

private:
    void readyToProcess(ApplicationSettings& settings, const MethodRecord& method);
    void passToAll(const MethodRecord& method, bool connectedOnly, bool reportNotConnected);
    void sendException(uint32_t sorter, int32_t type, int32_t device, const uint8_t (&code)[kRqExceptionCodeBytes]);
    void sendExceptionComplete(uint32_t sorter);
    ControllerInterface* controller0() const;
    bool receiptMode() const;
    void trace(int id, uint32_t d1 = 0, uint32_t d2 = 0, uint32_t d3 = 0) const;
    void traceText(const std::string& text) const;
    void openPropertiesBlock();
    void closePropertiesBlock();

    RqManagerOptions options_;
    mutable std::recursive_mutex lock_;
    Flags flags_;
    int appState_ = kAppPoweredDown;
    uint32_t requestedDevices_ = 0;
    EffectiveValues effective_;
    std::unique_ptr<ApplicationSettings> current_;
    std::vector<uint8_t> readyRecord_;
    uint8_t documentParameters_[kDocumentParameterBytes] = {};
    bool documentParametersFromStartFlow_ = false;
    bool storageFolderSet_ = false;
    int flowStoppedCount_ = 0;

    platform::Handle propertiesMapping_;
    platform::MappedView propertiesView_;
    platform::Handle propertiesNotBusy_;
};

}  // namespace kvmgr
