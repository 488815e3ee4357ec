// The callback interface of the Kalvue scanning host, as the plug-in calls it.
//
// The host hands the plug-in a pointer to it and the plug-in calls it on the
// host's thread (and, inside the interface library's callbacks, on the
// library's event thread). The slot numbers are the host's own; the slots the
// plug-in never calls are left out. The four logging slots take a printf-style
// format: the host treats the text it is given as a format, so a caller that
// passes a finished text doubles its "%" first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// The host's window under which the plug-in creates its hidden child window.
struct KalvueHostWindow;

class PluginToKalvueInterface {
public:
    virtual ~PluginToKalvueInterface() = default;

    /* 1 */ virtual KalvueHostWindow* GetParentWindow() = 0;
    // 1 failed, 0 succeeded.
    /* 2 */ virtual void PluginStartupComplete(int32_t failed) = 0;
    /* 3 */ virtual void RequestDisconnect() = 0;
    /* 4 */ virtual void PassThroughEvent(std::string device, std::string eventXml) = 0;
    /* 5 */ virtual void LogCallTrace(const char* format, ...) __attribute__((format(printf, 2, 3))) = 0;
    /* 6 */ virtual void LogDetail(const char* format, ...) __attribute__((format(printf, 2, 3))) = 0;
    /* 7 */ virtual void LogError(const char* format, ...) __attribute__((format(printf, 2, 3))) = 0;
    /* 8 */ virtual void LogInfo(const char* format, ...) __attribute__((format(printf, 2, 3))) = 0;
    /* 11 */ virtual void DevicesInitialized() = 0;
    /* 12 */ virtual void DeviceConnected(std::string device) = 0;
    /* 13 */ virtual void TransportIsDead(std::string device) = 0;
    /* 14 */ virtual void ReadyToChangeOptions(std::string device) = 0;
    /* 15 */ virtual void EnablingOptions(std::string device) = 0;
    /* 16 */ virtual void DeviceIdle(std::string device) = 0;
    /* 18 */ virtual void TransportException(std::string device, std::string exceptionXml) = 0;
    /* 19 */ virtual void ExceptionHandlingFinished(std::string device) = 0;
    /* 21 */ virtual void CurrentItemEndorsementSupported(std::string device, int32_t supported) = 0;
    /* 22 */ virtual void NextItemEndorsementSupported(std::string device, int32_t supported,
                                                       int32_t supportedToo) = 0;
    /* 23 */ virtual void FeedingStopped(std::string device, int32_t feedSource, int32_t stopReason) = 0;
    // The host answers later through the plug-in's ItemCreated.
    /* 24 */ virtual void CreateNewItem(std::string device, int32_t itemNumber) = 0;
    // The bytes are read during the call only.
    /* 25 */ virtual void NewImageAvailable(std::string device, const uint8_t* data, size_t size,
                                            std::string imageXml) = 0;
    /* 26 */ virtual void UpstreamDataAvailable(std::string device, std::string upstreamXml) = 0;
    /* 28 */ virtual void ItemFinished(std::string device, std::string finishedItemXml) = 0;
    // Fills the path of the unique-options INI file.
    /* 29 */ virtual void GetUniqueOptionsFileName(std::string& path) = 0;
    // Fills the number under which the host knows the item; the caller sets it
    // to the proposed number first.
    /* 37 */ virtual void GetItemNumber(std::string device, int32_t proposed, int32_t& number) = 0;
};
