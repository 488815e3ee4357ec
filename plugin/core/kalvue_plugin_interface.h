// The interfaces through which the Kalvue scanning host drives a scanner
// plug-in: the host loads the plug-in library, asks its one export for the
// plug-in object and calls these slots on it. The slot order is the host's;
// the bodies given here are the defaults a plug-in keeps where it has nothing
// of its own: some check the device state, write a warning through the host's
// information log when it is not an allowed one, and carry on.
#pragma once

#include <cstdint>
#include <string>

#include "plugin/support/kalvue_host_interface.h"
#include "plugin/support/xml_element_info.h"

// The host's device states.
enum DeviceState : int32_t {
    DeviceState_Unknown = 0,
    DeviceState_Disconnected = 1,
    DeviceState_Connected = 2,
    DeviceState_PreparingToChangeOptions = 3,
    DeviceState_ReadyToChangeOptions = 4,
    DeviceState_EnablingOptions = 5,
    DeviceState_Idle = 6,
    DeviceState_Feeding = 7,
    DeviceState_HandlingException = 8,
};

class APIVersion {
public:
    explicit APIVersion(const std::string& version) : versionText_(version + " - 2.5.0") {}
    virtual ~APIVersion() = default;
    APIVersion(const APIVersion&) = delete;
    APIVersion& operator=(const APIVersion&) = delete;

    const std::string& VersionText() const { return versionText_; }

protected:
    std::string versionText_;
    XmlFileInfo unsupportedCommands_;
    int32_t readPosition_ = 0;
};

class KalvueToPluginInterface : public APIVersion {
public:
    using APIVersion::APIVersion;

    /* 1 */ virtual void SetHostInterface(PluginToKalvueInterface* host);
    /* 2 */ virtual bool GetPluginDescription(std::string& description);
    /* 3 */ virtual bool InitializePlugin(std::string request);
    /* 4 */ virtual bool ShutdownPlugin();
    /* 5 */ virtual bool Reserved5(std::string text);
    /* 6 */ virtual void ReceivePassThroughMessage(std::string device, std::string message);
    /* 7 */ virtual int32_t AreDevicesAttached();
    /* 8 */ virtual bool InitializeDevices();
    /* 9 */ virtual bool Reserved9();

protected:
    // Borrowed: the host outlives the plug-in.
    PluginToKalvueInterface* host_ = nullptr;
};

class KalvueToPluginDeviceInterface : public KalvueToPluginInterface {
public:
    using KalvueToPluginInterface::KalvueToPluginInterface;

    /* 10 */ virtual int32_t GetDeviceState(std::string device);
    /* 11 */ virtual bool GetDeviceConfiguration(std::string device, std::string& configuration);
    /* 12 */ virtual bool GetUniqueOptionsSupported(std::string device, std::string& options);
    /* 13 */ virtual bool PrepareToChangeOptions(std::string device);
    /* 14 */ virtual bool EnableOptions(std::string device, std::string generic, std::string unique);

    void SetDeviceState(const std::string& device, int32_t state);

protected:
    // Writes the wrong-state text through the host's information log (error
    // log when asked) unless state is one of allowed.
    bool CheckState(const char* slot, const std::string& device, std::initializer_list<int32_t> allowed,
                    bool asError = false);

    int32_t deviceState_ = DeviceState_Disconnected;
};

class KalvueToPluginScannerInterface : public KalvueToPluginDeviceInterface {
public:
    using KalvueToPluginDeviceInterface::KalvueToPluginDeviceInterface;

    /* 15 */ virtual bool StartFeeding(std::string device, int32_t feedSource, int32_t feedCount);
    /* 16 */ virtual bool StopFeeding(std::string device);
    /* 17 */ virtual bool ProcessItem(std::string device, std::string instructions);
    /* 18 */ virtual bool SuspendItem(std::string device, int32_t itemNumber);
    /* 19 */ virtual bool SetEndorseText(std::string device, int32_t side, std::string endorsement);
    /* 20 */ virtual bool EjectItems(std::string device);
    /* 21 */ virtual bool ExceptionProcessed(std::string device);
    /* 22 */ virtual bool ExceptionProcessing(std::string device, int32_t& processing, std::string detail);
    /* 23 */ virtual bool ItemCreated(std::string device, int32_t itemNumber);
    /* 24 */ virtual bool ItemCompleted(std::string device, int32_t itemNumber);
    /* 25 */ virtual bool PluginHandlesImageFileSets();
    /* 26 */ virtual bool SetImageFileSetDirectory(std::string text);
    /* 27 */ virtual bool SetImageFileSetHeaderText(std::string text);
    /* 28 */ virtual bool SetImageFileSetName(std::string text);
    /* 29 */ virtual bool SetImageFileSetItemText(std::string text);
    /* 30 */ virtual bool Reserved30(std::string text);
    /* 31 */ virtual bool Reserved31(std::string text);
    /* 32 */ virtual bool Reserved32(std::string text);
};

// The plug-in library's one export: the plug-in object, or null when none
// exists.
extern "C" KalvueToPluginScannerInterface* KalvueScannerPlugin();
using KalvueScannerPluginFunction = KalvueToPluginScannerInterface* (*)();
