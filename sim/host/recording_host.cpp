#include "sim/host/recording_host.h"

#include <cstdarg>
#include <filesystem>

#include "platform/debug_output.h"
#include "platform/paths.h"

namespace simhost {

namespace {
// Stands for the host's main window; the plug-in only passes it on.
struct HostWindowStandIn {
    int unused = 0;
} hostWindow;
}  // namespace

void RecordingHost::setUniqueOptionsFileName(std::string path) {
    std::lock_guard<std::mutex> guard(lock_);
    uniqueOptionsFileName_ = std::move(path);
}

void RecordingHost::setParentWindow(KalvueHostWindow* window) {
    std::lock_guard<std::mutex> guard(lock_);
    parentWindow_ = window;
}

void RecordingHost::setItemNumberOffset(int32_t offset) {
    std::lock_guard<std::mutex> guard(lock_);
    itemNumberOffset_ = offset;
}

std::vector<HostCall> RecordingHost::calls() const {
    std::lock_guard<std::mutex> guard(lock_);
    return calls_;
}

std::size_t RecordingHost::count(const std::string& operation) const {
    std::lock_guard<std::mutex> guard(lock_);
    std::size_t n = 0;
    for (const HostCall& c : calls_)
        if (c.operation == operation) ++n;
    return n;
}

std::vector<std::string> RecordingHost::texts(int slot) const {
    std::lock_guard<std::mutex> guard(lock_);
    std::vector<std::string> out;
    for (const HostCall& c : calls_)
        if (c.slot == slot) out.push_back(c.text);
    return out;
}

void RecordingHost::clear() {
    std::lock_guard<std::mutex> guard(lock_);
    calls_.clear();
}

std::string RecordingHost::errorListSource() { return ZQ_SIM_HOST_ERROR_LIST; }

bool RecordingHost::installErrorList(const std::string& localDataFolder, bool networkScanner) {
    std::string folder = localDataFolder;
    if (!folder.empty() && folder.back() != '\\' && folder.back() != '/') folder += '\\';
    folder += networkScanner ? "API Files\\Ostrel" : "API Files";
    if (!platform::createFolderPath(folder)) return false;
    std::error_code error;
    std::filesystem::copy_file(errorListSource(), platform::resolvePath(folder + "\\ErrorList.xml"),
                               std::filesystem::copy_options::overwrite_existing, error);
    return !error;
}

void RecordingHost::setResponder(std::function<void(const HostCall&)> responder) {
    std::lock_guard<std::mutex> guard(lock_);
    responder_ = std::move(responder);
}

void RecordingHost::record(HostCall call) {
    call.thread = std::this_thread::get_id();
    std::function<void(const HostCall&)> responder;
    {
        std::lock_guard<std::mutex> guard(lock_);
        calls_.push_back(call);
        responder = responder_;
    }
    if (responder) responder(call);
}

void RecordingHost::recordLog(int slot, const char* operation, const char* format, va_list args) {
    HostCall call;
    call.slot = slot;
    call.operation = operation;
    call.format = format ? format : "";
    call.text = format ? platform::formatDebugText(format, args) : "";
    record(std::move(call));
}

KalvueHostWindow* RecordingHost::GetParentWindow() {
    record({.slot = 1, .operation = "GetParentWindow"});
    std::lock_guard<std::mutex> guard(lock_);
    return parentWindow_ ? parentWindow_ : reinterpret_cast<KalvueHostWindow*>(&hostWindow);
}

void RecordingHost::PluginStartupComplete(int32_t failed) {
    record({.slot = 2, .operation = "PluginStartupComplete", .numbers = {failed}});
}

void RecordingHost::RequestDisconnect() { record({.slot = 3, .operation = "RequestDisconnect"}); }

void RecordingHost::PassThroughEvent(std::string device, std::string eventXml) {
    record({.slot = 4, .operation = "PassThroughEvent", .device = std::move(device), .xml = std::move(eventXml)});
}

#define ZQ_RECORDING_HOST_LOG(slot, operation)                 \
    void RecordingHost::operation(const char* format, ...) {   \
        va_list args;                                          \
        va_start(args, format);                                \
        recordLog(slot, #operation, format, args);             \
        va_end(args);                                          \
    }
ZQ_RECORDING_HOST_LOG(5, LogCallTrace)
ZQ_RECORDING_HOST_LOG(6, LogDetail)
ZQ_RECORDING_HOST_LOG(7, LogError)
ZQ_RECORDING_HOST_LOG(8, LogInfo)
#undef ZQ_RECORDING_HOST_LOG

void RecordingHost::DevicesInitialized() { record({.slot = 11, .operation = "DevicesInitialized"}); }

#define ZQ_RECORDING_HOST_DEVICE(number, name)                                     \
    void RecordingHost::name(std::string device) {                                   \
        record({.slot = number, .operation = #name, .device = std::move(device)});   \
    }
ZQ_RECORDING_HOST_DEVICE(12, DeviceConnected)
ZQ_RECORDING_HOST_DEVICE(13, TransportIsDead)
ZQ_RECORDING_HOST_DEVICE(14, ReadyToChangeOptions)
ZQ_RECORDING_HOST_DEVICE(15, EnablingOptions)
ZQ_RECORDING_HOST_DEVICE(16, DeviceIdle)
ZQ_RECORDING_HOST_DEVICE(19, ExceptionHandlingFinished)
#undef ZQ_RECORDING_HOST_DEVICE

void RecordingHost::TransportException(std::string device, std::string exceptionXml) {
    record({.slot = 18, .operation = "TransportException", .device = std::move(device), .xml = std::move(exceptionXml)});
}

void RecordingHost::CurrentItemEndorsementSupported(std::string device, int32_t supported) {
    record({.slot = 21, .operation = "CurrentItemEndorsementSupported", .device = std::move(device),
            .numbers = {supported}});
}

void RecordingHost::NextItemEndorsementSupported(std::string device, int32_t supported, int32_t supportedToo) {
    record({.slot = 22, .operation = "NextItemEndorsementSupported", .device = std::move(device),
            .numbers = {supported, supportedToo}});
}

void RecordingHost::FeedingStopped(std::string device, int32_t feedSource, int32_t stopReason) {
    record({.slot = 23, .operation = "FeedingStopped", .device = std::move(device), .numbers = {feedSource, stopReason}});
}

void RecordingHost::CreateNewItem(std::string device, int32_t itemNumber) {
    record({.slot = 24, .operation = "CreateNewItem", .device = std::move(device), .numbers = {itemNumber}});
}

void RecordingHost::NewImageAvailable(std::string device, const uint8_t* data, size_t size, std::string imageXml) {
    HostCall call{.slot = 25, .operation = "NewImageAvailable", .device = std::move(device), .xml = std::move(imageXml),
                  .numbers = {static_cast<int64_t>(size)}};
    if (data && size) call.image.assign(data, data + size);
    record(std::move(call));
}

void RecordingHost::UpstreamDataAvailable(std::string device, std::string upstreamXml) {
    record({.slot = 26, .operation = "UpstreamDataAvailable", .device = std::move(device), .xml = std::move(upstreamXml)});
}

void RecordingHost::ItemFinished(std::string device, std::string finishedItemXml) {
    record({.slot = 28, .operation = "ItemFinished", .device = std::move(device), .xml = std::move(finishedItemXml)});
}

void RecordingHost::GetUniqueOptionsFileName(std::string& path) {
    {
        std::lock_guard<std::mutex> guard(lock_);
        path = uniqueOptionsFileName_;
    }
    record({.slot = 29, .operation = "GetUniqueOptionsFileName", .text = path});
}

void RecordingHost::GetItemNumber(std::string device, int32_t proposed, int32_t& number) {
    {
        std::lock_guard<std::mutex> guard(lock_);
        number = proposed + itemNumberOffset_;
    }
    record({.slot = 37, .operation = "GetItemNumber", .device = std::move(device), .numbers = {proposed, number}});
}

}  // namespace simhost
