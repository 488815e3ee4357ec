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
    bool PostToWindow(uint32_t id) const;
    void SetTimer(uint32_t id, uint32_t ms) const;
    void KillTimer(uint32_t id) const;

    std::unique_ptr<platform::MessageWindow> window_;
    mutable std::recursive_mutex lock_;

    std::string localDataFolder_;
    std::atomic<int32_t> currentDeviceState_{DeviceState_Disconnected};
    std::atomic<int32_t> resumeDeviceState_{DeviceState_Disconnected};
    std::string deviceName_;
    std::atomic<int32_t> currentDriverItem_{0};
    bool needFrontEndorser_ = false, needRearEndorser_ = false, needFrontStamp_ = false, needRearStamp_ = false;
    std::atomic<int32_t> stopReason_{-1};
    bool needImaging_ = false;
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

    int32_t rearSequenceStart_ = 1;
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
    bool imageFileSetOpen_ = false;
    bool imageFileSetNamed_ = false;
    std::string imageFileSetName_ = "Default";

    // Option settings.
    std::string genericText_, uniqueText_;
    int16_t feedAnyMode_ = -1;
    bool invalidEndorserFontIsException_ = false;
    int32_t mainHopperTimeout_ = 0;
    bool overrideRejectPocket_ = false;
    bool exceptionStop_ = false;
    bool clearTrackAfterException_ = false;
    bool doubleFeedDetection_ = false;
    int16_t rejectPocket_ = 1;
    bool doubleDocMode_ = false;
    bool ocrReaderNeeded_ = false;
    std::string readerIniPath_, endorserIniPath_, imageIniPath_;
    PluginIniFileReader genericReader_, uniqueReader_;

    // Image settings.
    std::array<ImageMapEntry, 8> imageMap_{};
    bool imagesNeededForPocketDecision_ = false;
    int32_t imageStorageSelection_ = 0;
    bool stripFrontGray_ = false, stripRearGray_ = false, stripFrontUV_ = false;
    bool rebuildFrontBitonal_ = false, rebuildRearBitonal_ = false;
    bool frontGray200_ = false, rearGray200_ = false;
    int32_t frontGrayResolution_ = 0, rearGrayResolution_ = 0;
    bool grayConversion_ = false;
    int32_t frontGrayFormat_ = 3, rearGrayFormat_ = 3;

    // INI files of the interface library.
    IniFile configFile_, statusFile_, readerIni_, endorserIni_, pocketIni_, imageIni_, deviceIni_, ddocIni_;
    bool configFileSet_ = false;

    // Capabilities.
    int32_t devicesFitted_ = 0;
    int32_t productLine_ = 0;
    bool zentorLine_ = false;
    bool startStopButtonModel_ = false;
    std::string doubleDocSensors_ = "false";
    bool singleItemHopper_ = false;
    std::string firmwareVersion_;
    int32_t ocrReaderCount_ = 0;
    bool frontGrayBmpFitted_ = false, rearGrayBmpFitted_ = false;
    int32_t frontEndorserLines_ = 0, rearEndorserLines_ = 0;
    bool rearStampByEndorser_ = false;
    int32_t maxEndorseLineLength_ = 0;
};
