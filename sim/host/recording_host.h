// Stand-in for the Kalvue scanning host: a PluginToKalvueInterface that
// records every call the plug-in makes (slot, arguments, XML, a copy of the
// image bytes, the calling thread) and answers as the plug-in relies on.
// Thread-safe: the plug-in calls it from the host's thread and from the
// interface library's event thread.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "plugin/support/kalvue_host_interface.h"

namespace simhost {

struct HostCall {
    int slot = 0;
    std::string operation;
    std::string device;
    // Logging slots: the format as received, and the text the host prints.
    std::string format;
    std::string text;
    std::string xml;
    std::vector<int64_t> numbers;
    std::vector<uint8_t> image;
    std::thread::id thread;
};

class RecordingHost : public PluginToKalvueInterface {
public:
    RecordingHost() = default;

    // What the host answers.
    void setUniqueOptionsFileName(std::string path);
    // The window GetParentWindow answers; null gives a stand-in.
    void setParentWindow(KalvueHostWindow* window);
    // GetItemNumber answers the proposed number plus this offset.
    void setItemNumberOffset(int32_t offset);

    // Called after each call is recorded, from the calling thread, without
    // the recorder's lock.
    void setResponder(std::function<void(const HostCall&)> responder);

    // The recorded calls, in order.
    std::vector<HostCall> calls() const;
    // How many calls of that operation were recorded (no copy of the record).
    std::size_t count(const std::string& operation) const;
    // The printed texts of one logging slot (5 to 8), in order.
    std::vector<std::string> texts(int slot) const;
    void clear();

    // Installs the interface library's error list under the host's local data
    // folder, as the installer does: "API Files\ErrorList.xml", and for a
    // network scanner "API Files\Ostrel\ErrorList.xml". False when the copy
    // fails.
    static bool installErrorList(const std::string& localDataFolder, bool networkScanner);
    // The shipped error list.
    static std::string errorListSource();

    KalvueHostWindow* GetParentWindow() override;
    void PluginStartupComplete(int32_t failed) override;
    void RequestDisconnect() override;
    void PassThroughEvent(std::string device, std::string eventXml) override;
    void LogCallTrace(const char* format, ...) override __attribute__((format(printf, 2, 3)));
    void LogDetail(const char* format, ...) override __attribute__((format(printf, 2, 3)));
    void LogError(const char* format, ...) override __attribute__((format(printf, 2, 3)));
    void LogInfo(const char* format, ...) override __attribute__((format(printf, 2, 3)));
    void DevicesInitialized() override;
    void DeviceConnected(std::string device) override;
    void TransportIsDead(std::string device) override;
    void ReadyToChangeOptions(std::string device) override;
    void EnablingOptions(std::string device) override;
    void DeviceIdle(std::string device) override;
    void TransportException(std::string device, std::string exceptionXml) override;
    void ExceptionHandlingFinished(std::string device) override;
    void CurrentItemEndorsementSupported(std::string device, int32_t supported) override;
    void NextItemEndorsementSupported(std::string device, int32_t supported, int32_t supportedToo) override;
    void FeedingStopped(std::string device, int32_t feedSource, int32_t stopReason) override;
    void CreateNewItem(std::string device, int32_t itemNumber) override;
    void NewImageAvailable(std::string device, const uint8_t* data, size_t size, std::string imageXml) override;
    void UpstreamDataAvailable(std::string device, std::string upstreamXml) override;
    void ItemFinished(std::string device, std::string finishedItemXml) override;
    void GetUniqueOptionsFileName(std::string& path) override;
    void GetItemNumber(std::string device, int32_t proposed, int32_t& number) override;

private:
    void record(HostCall call);
    void recordLog(int slot, const char* operation, const char* format, va_list args)
        __attribute__((format(printf, 4, 0)));

    mutable std::mutex lock_;
    std::vector<HostCall> calls_;
    std::function<void(const HostCall&)> responder_;
    std::string uniqueOptionsFileName_;
    int32_t itemNumberOffset_ = 0;
    KalvueHostWindow* parentWindow_ = nullptr;
};

}  // namespace simhost
