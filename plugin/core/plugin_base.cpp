#include <cstdarg>
#include <strings.h>

#include "platform/debug_output.h"
#include "plugin/core/plugin_main.h"
#include "plugin/support/call_logger.h"

namespace {

constexpr const char* kWindowName = "KalvuePluginWindow";

const char* const kDeviceStateNames[] = {
    "DeviceState_Unknown",         "DeviceState_Disconnected",        "DeviceState_Connected",
    "DeviceState_PreparingToChangeOptions", "DeviceState_ReadyToChangeOptions", "DeviceState_EnablingOptions",
    "DeviceState_Idle",            "DeviceState_Feeding",             "DeviceState_HandlingException",
};

bool isTrue(const std::string& value) { return strcasecmp(value.c_str(), "True") == 0; }

}  // namespace

PluginBase::PluginBase(const std::string& version) : KalvueToPluginScannerInterface(version) {}

PluginBase::~PluginBase() = default;

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-security"
void PluginBase::Log(int slot, const char* format, va_list args) {
    PluginToKalvueInterface* host = host_;
    if (host == nullptr) return;
    // The host treats every text it is given as a format.
    const std::string text = doublePercents(platform::formatDebugText(format, args));
    switch (slot) {
    case 5: host->LogCallTrace(text.c_str()); break;
    case 6: host->LogDetail(text.c_str()); break;
    case 7: host->LogError(text.c_str()); break;
    default: host->LogInfo(text.c_str()); break;
    }
}
#pragma GCC diagnostic pop

#define ZQ_PLUGIN_LOG(operation, slot)              \
    void PluginBase::operation(const char* format, ...) { \
        va_list args;                               \
        va_start(args, format);                     \
        Log(slot, format, args);                    \
        va_end(args);                               \
    }
ZQ_PLUGIN_LOG(LogCallTrace, 5)
ZQ_PLUGIN_LOG(LogDetail, 6)
ZQ_PLUGIN_LOG(LogError, 7)
ZQ_PLUGIN_LOG(LogInfo, 8)
#undef ZQ_PLUGIN_LOG

std::string PluginBase::GetDeviceStateName(int32_t state) {
    if (state >= 0 && state <= DeviceState_HandlingException) return kDeviceStateNames[state];
    return "Device state Unknown(" + std::to_string(state) + ")";
}

void PluginBase::ChangeDeviceState(const std::string& device, int32_t state) {
    LogInfo("Changing device(%s) state from %s to %s", device.c_str(),
            GetDeviceStateName(currentDeviceState_).c_str(), GetDeviceStateName(state).c_str());
    deviceState_ = state;
    currentDeviceState_ = state;
    if (state != DeviceState_HandlingException) resumeDeviceState_ = state;
}

std::string PluginBase::DeviceName() const {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    return deviceName_;
}

void PluginBase::SetDeviceName(const std::string& name) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    deviceName_ = name;
}

bool PluginBase::PostToWindow(uint32_t id, uintptr_t wParam, intptr_t lParam) const {
    return window_ && window_->post(id, wParam, lParam);
}
void PluginBase::SetTimer(uint32_t id, uint32_t ms) const {
    if (window_) window_->setTimer(id, ms);
}
void PluginBase::KillTimer(uint32_t id) const {
    if (window_) window_->killTimer(id);
}

void PluginBase::FeedingStopped(int32_t reason) {
    stopReason_ = reason;
    if (host_) host_->FeedingStopped(DeviceName(), feedSource_, reason);
    feedSource_ = -1;
    PostToWindow(kMsgDeviceIsIdle);
}

intptr_t PluginBase::OnDeviceIsIdle() {
    const std::string device = DeviceName();
    ChangeDeviceState(device, DeviceState_Idle);
    if (host_) host_->DeviceIdle(device);
    return 0;
}

intptr_t PluginBase::OnMessage(uint32_t id, uintptr_t, intptr_t) {
    if (id == kMsgDeviceIsIdle) return OnDeviceIsIdle();
    if (id == platform::kWmTimer) return 0;
    return 0;
}

void PluginBase::OnTimer(uint32_t) {}

bool PluginBase::InitializePlugin(std::string request) {
    KalvueToPluginScannerInterface::InitializePlugin(request);
    if (host_ == nullptr) return false;
    if (!window_) {
        // The host's window lives on the host's thread, the one calling here.
        const auto* parent = reinterpret_cast<const platform::MessageWindow*>(host_->GetParentWindow());
        window_ = std::make_unique<platform::MessageWindow>(
            kWindowName, parent, [this](uint32_t id, uintptr_t wParam, intptr_t lParam) {
                if (id == platform::kWmTimer) {
                    OnTimer(static_cast<uint32_t>(wParam));
                    return intptr_t{0};
                }
                return OnMessage(id, wParam, lParam);
            });
        windowCreated_ = true;
    }
    XmlFileInfo document;
    document.Parse(request);
    std::lock_guard<std::recursive_mutex> guard(lock_);
    localDataFolder_ = document.GetValue("/InitializePlugin/LocalDataDirectory", true);
    return true;
}

bool PluginBase::EnableOptions(std::string device, std::string generic, std::string unique) {
    if (!KalvueToPluginScannerInterface::EnableOptions(device, generic, unique)) return false;
    ReadEndorserOptions(generic);
    ReadStampOptions(generic);
    ReadImagingOptions(generic, unique);
    return true;
}

bool PluginBase::StartFeeding(std::string device, int32_t feedSource, int32_t feedCount) {
    if (!KalvueToPluginScannerInterface::StartFeeding(device, feedSource, feedCount)) return false;
    feedSource_ = feedSource;
    feedCount_ = feedCount;
    itemsFed_ = 0;
    stopReason_ = -1;
    return true;
}

void PluginBase::ReadEndorserOptions(const std::string& generic) {
    XmlFileInfo document;
    document.Parse(generic);
    needRearEndorser_ = isTrue(document.GetValue("/GenericOptions/OptionalDevices/NeedRearEndorser", true));
    needFrontEndorser_ = isTrue(document.GetValue("/GenericOptions/OptionalDevices/NeedFrontEndorser", true));
}

void PluginBase::ReadStampOptions(const std::string& generic) {
    XmlFileInfo document;
    document.Parse(generic);
    needFrontStamp_ = isTrue(document.GetValue("/GenericOptions/OptionalDevices/NeedFrontStamp", true));
    needRearStamp_ = isTrue(document.GetValue("/GenericOptions/OptionalDevices/NeedRearStamp", true));
}

void PluginBase::ReadImagingOptions(const std::string& generic, const std::string& unique) {
    XmlFileInfo g;
    g.Parse(generic);
    XmlFileInfo u;
    u.Parse(unique);
    auto need = [&](const char* name) {
        return isTrue(g.GetValue(std::string("/GenericOptions/OptionalDevices/") + name, true));
    };
    needImaging_ = need("NeedImaging");
    const std::string c1 = u.GetValue("/UniqueOptions/Image.OIMFRONTIMG3/COMPRESSIONTYPE", true);
    const std::string c2 = u.GetValue("/UniqueOptions/Trivo INI/IMAGE.OIMFRONTIMG3.COMPRESSIONTYPE", true);
    const std::string c3 = u.GetValue("/UniqueOptions/Trivo INI/IMAGE.FRONTSNIP1.COMPRESSIONTYPE", true);
    auto highUV = [](const std::string& v) { return v == "5" || v == "15" || v == "16"; };
    const bool extraFront = highUV(c1) || c3 == "5" || highUV(c2);
    if (extraFront) needImaging_ = true;
    frontImagingActive_ = rearImagingActive_ = false;
    frontImages1Wanted_ = frontImages2Wanted_ = frontImages3Wanted_ = false;
    if (!needImaging_) {
        needFrontImage1_ = needFrontImage2_ = needFrontImage3_ = needFrontImage4_ = false;
        needRearImage1_ = needRearImage2_ = needRearImage3_ = false;
        return;
    }
    needFrontImage1_ = need("NeedFrontImage1");
    needFrontImage2_ = need("NeedFrontImage2");
    needFrontImage3_ = false;
    needFrontImage4_ = false;
    if (frontColorFitted_) {
        needFrontImage3_ = need("NeedFrontImage3");
        if (frontUVFitted_) needFrontImage4_ = need("NeedFrontImage4");
    } else if (frontUVFitted_) {
        needFrontImage4_ = need("NeedFrontImage3");
    }
    needRearImage1_ = need("NeedRearImage1");
    needRearImage2_ = need("NeedRearImage2");
    needRearImage3_ = rearColorFitted_ && need("NeedRearImage3");
    frontImages1Wanted_ = needFrontImage1_ || needRearImage1_;
    frontImages2Wanted_ = needFrontImage2_ || needRearImage2_;
    if (!frontImages2Wanted_) frontImages3Wanted_ = needFrontImage3_ || needRearImage3_;
    frontImagingActive_ = needFrontImage1_ || needFrontImage2_ || needFrontImage3_ || needFrontImage4_ || extraFront;
    rearImagingActive_ = needRearImage1_ || needRearImage2_ || needRearImage3_;
    if (!frontImagingActive_ && !rearImagingActive_) needImaging_ = false;
}
