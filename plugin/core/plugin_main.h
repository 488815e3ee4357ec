// The plug-in object behind the Kalvue host's interfaces.
//
// PluginBase is its host-facing half: the hidden window "KalvuePluginWindow"
// that runs work on the host's thread, the device state the host sees, the
// plug-in's logging interface and the generic option readers. PluginMain is
// the one concrete object: it loads and opens Prandek through the logging
// proxy, follows the scanner through its states, applies the host's options
// to the interface library's INI files and properties and describes the
// scanner to the host.
//
// Two threads meet in the object: the host's thread runs every host slot, the
// window's messages and its timers; Prandek's event thread runs every ZQ
// callback and the handler it calls. States and flags that both touch are
// atomics; the texts, INI file objects and capability settings are guarded by
// lock_, which is never held across a call that waits for the event thread
// (closing the handle, pumping messages).
#pragma once

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "platform/kernel_objects.h"
#include "platform/message_loop.h"
#include "plugin/core/item_info.h"
#include "plugin/core/kalvue_plugin_interface.h"
#include "plugin/support/error_database.h"
#include "plugin/support/fendrix_api_logger.h"
#include "plugin/support/ini_file.h"
#include "plugin/support/plugin_logging.h"
#include "plugin/support/zq_quindle_api.h"

// Private messages of the hidden window.
inline constexpr uint32_t kMsgDeviceIsIdle = 2025;
inline constexpr uint32_t kMsgItemFinished = 3025;
inline constexpr uint32_t kMsgGotoTrivoIdle = 3026;
inline constexpr uint32_t kMsgStartFeeding = 3027;
inline constexpr uint32_t kMsgGoReadyToProcess = 3029;
inline constexpr uint32_t kMsgDocProcess = 3030;
inline constexpr uint32_t kMsgRequestDisconnect = 3032;
inline constexpr uint32_t kMsgCleanupAfterException = 3033;
inline constexpr uint32_t kMsgPowerUpFendrix = 3034;
inline constexpr uint32_t kMsgFinishedExceptionHandling = 3035;

inline constexpr uint32_t kPowerUpTimer = 1;
inline constexpr uint32_t kPowerDownTimer = 2;
inline constexpr uint32_t kFeedTimer = 3;
inline constexpr uint32_t kPowerDownTimeMs = 2000;
// How long a shutdown waits for the library to reach a state.
inline constexpr uint32_t kTargetStateWaitMs = 15000;
// How long the event thread waits for the host's ItemCreated before the
// document goes to the reject pocket without the host.
inline constexpr uint32_t kItemCreatedWaitMs = 30000;
// How long a flow start or an exception report waits for the other to let go
// of the feed/exception semaphore.
inline constexpr uint32_t kFeedSemaphoreWaitMs = 10000;
// The key of every item the plug-in keeps.
inline constexpr int32_t kItemKey = 1;

// The power-up watchdog's time for the "PowerUpTimerValue" seconds.
int32_t powerUpTimeMs(int32_t seconds);

class PluginBase : public KalvueToPluginScannerInterface, public PluginLoggingClass {
public:
    explicit PluginBase(const std::string& version);
    ~PluginBase() override;

    void LogCallTrace(const char* format, ...) override __attribute__((format(printf, 2, 3)));
    void LogDetail(const char* format, ...) override __attribute__((format(printf, 2, 3)));
    void LogError(const char* format, ...) override __attribute__((format(printf, 2, 3)));
    void LogInfo(const char* format, ...) override __attribute__((format(printf, 2, 3)));

    bool InitializePlugin(std::string request) override;
    bool EnableOptions(std::string device, std::string generic, std::string unique) override;
    bool StartFeeding(std::string device, int32_t feedSource, int32_t feedCount) override;

    void ChangeDeviceState(const std::string& device, int32_t state);
    static std::string GetDeviceStateName(int32_t state);
    void FeedingStopped(int32_t reason);

protected:
    virtual intptr_t OnMessage(uint32_t id, uintptr_t wParam, intptr_t lParam);
    virtual void OnTimer(uint32_t timerId);
    virtual void ReadEndorserOptions(const std::string& generic);
    virtual void ReadStampOptions(const std::string& generic);
    virtual void ReadImagingOptions(const std::string& generic, const std::string& unique);
    intptr_t OnDeviceIsIdle();

    std::string DeviceName() const;
    void SetDeviceName(const std::string& name);
    bool PostToWindow(uint32_t id, uintptr_t wParam = 0, intptr_t lParam = 0) const;
    void SetTimer(uint32_t id, uint32_t ms) const;
    void KillTimer(uint32_t id) const;

    std::unique_ptr<platform::MessageWindow> window_;
    mutable std::recursive_mutex lock_;

    std::string localDataFolder_;
    std::atomic<int32_t> currentDeviceState_{DeviceState_Disconnected};
    std::atomic<int32_t> resumeDeviceState_{DeviceState_Disconnected};
    std::string deviceName_;
    std::atomic<int32_t> currentDriverItem_{0};
    std::atomic<bool> needFrontEndorser_{false}, needRearEndorser_{false};
    bool needFrontStamp_ = false, needRearStamp_ = false;
    std::atomic<int32_t> stopReason_{-1};
    std::atomic<bool> needImaging_{false};
    bool needFrontImage1_ = false, needFrontImage2_ = false, needFrontImage3_ = false;
    bool needRearImage1_ = false, needRearImage2_ = false, needRearImage3_ = false;
    bool frontImagingActive_ = false, rearImagingActive_ = false;
    bool frontImages1Wanted_ = false, frontImages2Wanted_ = false, frontImages3Wanted_ = false;
    bool needFrontImage4_ = false;
    std::atomic<int32_t> feedSource_{-1};
    std::atomic<int32_t> feedCount_{0};
    std::atomic<int32_t> itemsFed_{0};
    bool frontUVFitted_ = false;
    bool windowCreated_ = false;
    bool frontColorFitted_ = false, rearColorFitted_ = false;

private:
    void Log(int slot, const char* format, va_list args) __attribute__((format(printf, 3, 0)));
};

// The driver states as the plug-in tracks the interface library.
enum DriverState : int32_t {
    DriverState_PowerOff = 0,
    DriverState_PoweringUp = 1,
    DriverState_PoweringDown = 2,
    DriverState_Idle = 3,
    DriverState_Readying = 4,
    DriverState_Ready = 5,
    DriverState_GoingIdle = 6,
    DriverState_GoingReady = 7,
    DriverState_Entering = 9,
};

struct ImageMapEntry {
    int32_t kind = -1;
    int32_t compression = 0;
};

class PluginMain : public PluginBase {
public:
    explicit PluginMain(const std::string& version);
    ~PluginMain() override;

    // The one plug-in object of the process, or null.
    static PluginMain* Instance();

    void SetHostInterface(PluginToKalvueInterface* host) override;
    bool GetPluginDescription(std::string& description) override;
    bool InitializePlugin(std::string request) override;
    bool ShutdownPlugin() override;
    int32_t AreDevicesAttached() override;
    bool InitializeDevices() override;
    bool GetDeviceConfiguration(std::string device, std::string& configuration) override;
    bool GetUniqueOptionsSupported(std::string device, std::string& options) override;
    bool PrepareToChangeOptions(std::string device) override;
    bool EnableOptions(std::string device, std::string generic, std::string unique) override;
    bool EjectItems(std::string device) override;
    void ReceivePassThroughMessage(std::string device, std::string message) override;

    // Feeding and items (host's thread).
    bool StartFeeding(std::string device, int32_t feedSource, int32_t feedCount) override;
    bool StopFeeding(std::string device) override;
    bool ProcessItem(std::string device, std::string instructions) override;
    bool SuspendItem(std::string device, int32_t itemNumber) override;
    bool SetEndorseText(std::string device, int32_t side, std::string endorsement) override;
    bool ExceptionProcessed(std::string device) override;
    bool ExceptionProcessing(std::string device, int32_t& processing, std::string detail) override;
    bool ItemCreated(std::string device, int32_t itemNumber) override;
    bool ItemCompleted(std::string device, int32_t itemNumber) override;
    bool PluginHandlesImageFileSets() override;
    bool SetImageFileSetDirectory(std::string text) override;
    bool SetImageFileSetHeaderText(std::string text) override;
    bool SetImageFileSetName(std::string text) override;
    bool SetImageFileSetItemText(std::string text) override;

    // The host's code-line text and font of a code line of the library.
    static void TranslateDriverToKalvueCodeLine(const std::string& codeLine, std::string& text, std::string& font);
    // A number argument of a pass-through message.
    static uint32_t ParseNumber(const std::string& text);

    struct FlowModeInputs {
        int32_t feedSource = 0;
        int32_t countArgument = 0;
        int32_t feedCount = 0;
        int16_t feedAnyMode = -1;
        int16_t nextFlowMode = -1;
        int32_t productLine = 0;
        bool zentorLine = false;
        bool ocrReaderNeeded = false;
    };
    struct FlowModeChoice {
        int16_t mode = 0;
        bool singleItemFlow = false;
        bool feedCountOne = false;
    };
    static FlowModeChoice ChooseFlowMode(const FlowModeInputs& in);
    // The host's transport exception kind of a library exception; -1 for a
    // type without one. Kind 0 means no report.
    struct ExceptionInputs {
        int32_t type = 0;
        int32_t deviceBits = 0;
        std::string code;
        int32_t flowState = 0;
    };
    static int32_t ExceptionKindOf(const ExceptionInputs& in);
    static const char* TransportExceptionKindName(int32_t kind);
    static const char* TransportExceptionDeviceName(int32_t device);
    int32_t MapExceptionDeviceBits(int32_t bits) const;

    static std::string DriverStateName(int32_t state);
    int32_t DriverStateNow() const { return driverState_; }
    const std::array<ImageMapEntry, 8>& ImageMap() const { return imageMap_; }
    int16_t RejectPocket() const { return rejectPocket_; }

    // Handlers of the ZQ callbacks, on the interface library's event thread.
    void OnTrivoConnected();
    void OnTrivoDisconnected();
    void OnTrivoPoweringUp();
    void OnTrivoPoweredUpEvent();
    void OnTrivoPoweredUp();
    void OnTrivoPoweredDown();
    void OnTrivoMachineDead();
    void OnTrivoIdle();
    void OnTrivoReadyToProcess();
    void OnTrivoMakeReadyToFlowComplete();
    void OnTrivoDocReadComplete();
    void OnTrivoDocImageComplete();
    void OnTrivoDocImageSnippetComplete();
    void OnTrivoDocComplete();
    void OnTrivoFlowStopped(bool fromEvent);
    void OnTrivoHopperEmpty();
    void OnTrivoExceptionInProgress();
    void OnTrivoExceptionComplete();
    void StateException(const std::string& state, const std::string& method, const std::string& message);
    void FirePassthoughEvent(const char* name, const std::string& arguments = {});
    bool Quiet() const { return quiet_; }
    bool WaitForIdleOnShutdown() const { return waitForIdleOnShutdown_; }

protected:
    intptr_t OnMessage(uint32_t id, uintptr_t wParam, intptr_t lParam) override;
    void OnTimer(uint32_t timerId) override;

private:
    void SetDriverState(int32_t state);
    bool RunMessagePumpUntilTargetState(int32_t target, bool& quit);
    bool DestroyTrivoControl();
    void GetApiVersion();
    bool GetTrivoBaseDir();
    void FillCallbackTable();
    void SetNameFromStatusFile();

    // Items.
    void ClearTrivoOutputValues();
    void GetDriverUpstreamData(int32_t itemNumber);
    void DoEndOfUpstream(int32_t itemNumber);
    void ReleaseDocOutput(int32_t itemNumber);
    void DoItemFinished(int32_t itemState, int32_t itemNumber);
    void SetupEndorsement(int32_t itemNumber);
    void SetStampNumber(int32_t side, int32_t number, int32_t position);
    bool SetTrivoEndorseLine(int32_t side, int32_t line, const std::string& text);
    void SetItemImageOptions();
    void RejectWithoutHost(int32_t itemNumber);

    // Feeding.
    intptr_t OnStartFeeding(int32_t feedSource, int32_t countArgument);
    void FeedNextItemOrStop(bool issueFlowStop);
    void OnFlowStopped(int32_t reason);

    // Images.
    void SaveImageInfo(int32_t itemNumber);
    void ProvideImages(int32_t itemNumber, int32_t side, int entry, const uint8_t* data, int32_t size);
    void ConvertImage(int32_t code, ImageBuffer& out, const uint8_t* data, int32_t size);
    std::string CreateNewImageXmlString(const std::string& itemNumber, int32_t side, int32_t colorType) const;

    // Exceptions.
    void ReportFendrixError(ErrorEntry& result, const std::string& code);
    void DoCleanupAfterExceptionHandling();
    void DoFinishedExceptionHandling();

    // Pass-through.
    int32_t ProcessPassThroughMessage(const std::string& method, const void* request, std::string& answer,
                                      bool& answered);

    // Options.
    void TranslateGenericOptions();
    void SetupPocketParameters();
    void ReadDoubleDocMode();
    void ReadShutdownDelay();
    void EnableImageOptions();
    void SetupTrivoIniAndImageMap();
    bool ApplyImageOverrides();
    void SetupCodeLineParameters();
    void CopyDriverOptions();
    void CopyUniqueOption(IniFile& file, const char* uniqueSection, const char* section, const char* key,
                          const char* defaultValue, bool font = false);
    void ApplyRawIniOptions();
    void WriteIni(IniFile& file, const char* section, const char* key, const std::string& value);
    void WriteIni(IniFile& file, const char* section, const char* key, int32_t value);

    // Device information.
    void SetupSorterInfoTrackVariables(XmlFileInfo& document, const std::string& root);
    void SetupSorterInfoReaderVariables(XmlFileInfo& document, const std::string& root);
    void SetupSorterInfoPrinterVariables(XmlFileInfo& document, const std::string& root);
    void SetIniPaths();
    int32_t Actual(const char* key, int32_t defaultValue);

    std::atomic<int32_t> rearSequenceStart_{1};
    platform::Handle guardEvent_;
    std::string programFolder_;
    std::string uniqueOptionsFileName_;
    std::atomic<bool> openFailed_{false};
    std::atomic<bool> poweredUp_{false};
    std::atomic<bool> requestDisconnectAfterException_{false};
    IniFile zqConfigFile_;
    ErrorDatabase errorList_;
    std::string errorListPath_;
    bool errorListLoaded_ = false;
    std::string apiFilesFolder_;
    std::atomic<int32_t> flowState_{1};
    std::atomic<bool> startupPending_{false}, connected_{false}, changeOptionsPending_{false};
    std::atomic<bool> exceptionInProgress_{false}, libraryLoaded_{false};
    std::atomic<bool> quiet_{true};
    std::unique_ptr<FendrixApiLogger> proxy_;
    std::atomic<bool> proxyExists_{false};
    CZQQuindleAPI binding_;
    ZQCallbackTable callbacks_{};
    std::atomic<int32_t> driverState_{DriverState_PowerOff};
    std::atomic<int32_t> savedDriverState_{0};
    bool networkScanner_ = false;
    int32_t powerUpTime_ = 20000;
    std::atomic<bool> poweredUpSeen_{false}, connectedSeen_{false};
    std::atomic<bool> waitForIdleOnShutdown_{true};
    platform::Handle itemCreatedEvent_;
    platform::Handle feedSemaphore_;
    std::atomic<bool> reconnectExpected_{false};
    std::atomic<bool> devicesInitialisedBeforePowerUp_{false};
    std::atomic<bool> startupTimeoutEnforced_{true};
    int32_t apiMajor_ = 0, apiMinor_ = 0, apiPatch_ = 0;
    std::string apiVersionText_;
    int32_t nextSorterId_ = 1;
    std::atomic<bool> imageFileSetOpen_{false};
    std::atomic<bool> imageFileSetNamed_{false};
    std::atomic<bool> newFileSetNamePending_{false};
    std::string imageFileSetName_ = "Default";

    // Option settings.
    std::string genericText_, uniqueText_;
    std::atomic<int16_t> feedAnyMode_{-1};
    std::atomic<bool> invalidEndorserFontIsException_{false};
    std::atomic<int32_t> mainHopperTimeout_{0};
    bool overrideRejectPocket_ = false;
    std::atomic<bool> exceptionStop_{false};
    std::atomic<bool> clearTrackAfterException_{false};
    std::atomic<bool> doubleFeedDetection_{false};
    std::atomic<int16_t> rejectPocket_{1};
    std::atomic<bool> doubleDocMode_{false};
    std::atomic<bool> ocrReaderNeeded_{false};
    std::string readerIniPath_, endorserIniPath_, imageIniPath_;
    PluginIniFileReader genericReader_, uniqueReader_;

    // Image settings.
    std::array<ImageMapEntry, 8> imageMap_{};
    // Capturing upstream images: the images come before the host's pocket
    // decision.
    std::atomic<bool> imagesNeededForPocketDecision_{false};
    std::atomic<int32_t> imageResolutionCode_{1};
    std::atomic<int32_t> imageOptionsValue_{0};
    std::atomic<bool> imageEventInProgress_{false};
    std::atomic<int32_t> imageStorageSelection_{0};
    std::atomic<bool> stripFrontGray_{false}, stripRearGray_{false}, stripFrontUV_{false};
    std::atomic<bool> rebuildFrontBitonal_{false}, rebuildRearBitonal_{false};
    std::atomic<bool> frontGray200_{false}, rearGray200_{false};
    std::atomic<int32_t> frontGrayResolution_{0}, rearGrayResolution_{0};
    std::atomic<bool> grayConversion_{false};
    std::atomic<int32_t> frontGrayFormat_{3}, rearGrayFormat_{3};

    // INI files of the interface library.
    IniFile configFile_, statusFile_, readerIni_, endorserIni_, pocketIni_, imageIni_, deviceIni_, ddocIni_;
    bool configFileSet_ = false;

    // Items and feeding.
    ItemInfoList items_;
    std::array<std::array<std::string, 4>, 2> pendingEndorseLines_;
    std::atomic<bool> numberFromPassThrough_{false}, docAcceptIssued_{false};
    std::atomic<bool> stopRequested_{false}, singleItemFlow_{false}, flowStoppedSeen_{false}, feedEnded_{false};
    std::atomic<bool> stopAfterPending_{false}, feedStopAfterException_{false}, nextToLastStopIssued_{false};
    std::atomic<int16_t> nextFlowMode_{-1};
    std::atomic<bool> feedTimerOn_{false};
    std::atomic<bool> flowStartPending_{false};
    // Set when a shutdown begins: ends every wait of the event thread and of
    // the host's thread on the other.
    platform::Handle shutdownEvent_;

    // Exceptions.
    std::atomic<bool> hostHandlingPending_{false};
    std::atomic<int32_t> exceptionKind_{0}, exceptionDevice_{0}, previousFlowState_{0};

    // Pass-through.
    std::atomic<bool> docCompleteEventsOff_{false}, docReadCompleteEventsOff_{false};

    // Capabilities.
    int32_t devicesFitted_ = 0;
    std::atomic<int32_t> productLine_{0};
    std::atomic<bool> zentorLine_{false};
    bool startStopButtonModel_ = false;
    std::string doubleDocSensors_ = "false";
    std::atomic<bool> singleItemHopper_{false};
    std::string firmwareVersion_;
    std::atomic<int32_t> ocrReaderCount_{0};
    bool frontGrayBmpFitted_ = false, rearGrayBmpFitted_ = false;
    std::atomic<int32_t> frontEndorserLines_{0}, rearEndorserLines_{0};
    std::atomic<bool> rearStampByEndorser_{false};
    std::atomic<int32_t> maxEndorseLineLength_{0};
};
