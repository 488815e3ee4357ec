// A scanner exception turned into the host's transport exception, held off
// from a concurrent flow start, and the clean-up once both the scanner and the
// host are done with it.
#include <strings.h>

#include <algorithm>

#include "plugin/core/plugin_main.h"
#include "plugin/support/call_logger.h"

namespace {

const char* const kKindNames[] = {
    "TransportExceptionNone",
    "TransportExceptionJam",
    "TransportExceptionLatePocket",
    "TransportExceptionInternalSoftwareError",
    "TransportExceptionPocketFull",
    "TransportExceptionTransportOffLine",
    "TransportExceptionImageSubsystemDead",
    "TransportExceptionInitializationError",
    "TransportExceptionItemsInTrack",
    "TransportExceptionDeviceError",
    "TransportExceptionFeedError",
    "TransportExceptionPrinterError",
    "TransportExceptionFeedButtonPressed",
    "TransportExceptionWaitingForFeedButton",
    "TransportExceptionEndOfMicrofilm",
    "TransportExceptionMisfeed",
    "TransportExceptionDogEar",
    "TransportExceptionMediaEmpty",
    "TransportExceptionPrinterInkCartridgeMissing",
    "TransportExceptionPrinterInkOut",
    "TransportExceptionPrinterInkLow",
    "TransportExceptionEndorserInkCartridgeMissing",
    "TransportExceptionEndorserInkOut",
    "TransportExceptionEndorserInkLow",
    "TransportExceptionCoverOpen",
    "TransportExceptionEndorserError",
    "TransportExceptionDoubleFeed",
    "TransportExceptionEndorsementTooLong",
};

const char* const kDeviceNames[] = {
    "TransportExceptionDeviceNone",
    "TransportExceptionDeviceTransport",
    "TransportExceptionDeviceMainHopper",
    "TransportExceptionDeviceMergeHopper",
    "TransportExceptionDeviceManualDrop",
    "TransportExceptionDeviceMicrReader",
    "TransportExceptionDeviceOcrReader",
    "TransportExceptionDeviceIcrReader",
    "TransportExceptionDeviceViewWindow",
    "TransportExceptionDeviceMicrEncoder",
    "TransportExceptionDeviceMicrVerifier",
    "TransportExceptionDeviceFrontEndorser",
    "TransportExceptionDeviceRearEndorser",
    "TransportExceptionDeviceFrontStamp",
    "TransportExceptionDeviceRearStamp",
    "TransportExceptionDeviceMicrofilmer",
    "TransportExceptionDeviceFrontImageCamera",
    "TransportExceptionDeviceRearImageCamera",
    "TransportExceptionDeviceJournalPrinter",
    "TransportExceptionDevicePocketPrinter",
    "TransportExceptionDeviceImageFileSet",
    "TransportExceptionDeviceImageCameraController",
    "TransportExceptionDevicePocket",
};

constexpr int32_t kTransportBit = 0x20000;
constexpr const char* kInvalidFontCode = "0001610005";
// The kind of a type-5 code that the plug-in handles before the table.
constexpr int32_t kInvalidFontKind = -2;

bool sameNoCase(const std::string& a, const char* b) { return strcasecmp(a.c_str(), b) == 0; }
bool usbLost(const std::string& code) { return sameNoCase(code, "0001600002") || sameNoCase(code, "0001600001"); }

}  // namespace

const char* PluginMain::TransportExceptionKindName(int32_t kind) {
    if (kind >= 0 && kind < static_cast<int32_t>(std::size(kKindNames))) return kKindNames[kind];
    return "TransportExceptionUnknown";
}

const char* PluginMain::TransportExceptionDeviceName(int32_t device) {
    if (device >= 0 && device < static_cast<int32_t>(std::size(kDeviceNames))) return kDeviceNames[device];
    return "TransportExceptionDeviceUnknown";
}

int32_t PluginMain::ExceptionKindOf(const ExceptionInputs& in) {
    const std::string& code = in.code;
    int32_t kind = -1;
    switch (in.type) {
    case 0:
    case 12: kind = 0; break;
    case 1: kind = 9; break;
    case 2: kind = 10; break;
    case 4: kind = 11; break;
    case 7: kind = 2; break;
    case 8: kind = 12; break;
    case 9: kind = 13; break;
    case 10: kind = 4; break;
    case 3: kind = sameNoCase(code, "000163001b") ? 31 : 7; break;
    case 5:
        if ((in.deviceBits & kTransportBit) != 0)
            kind = in.flowState == 1 || usbLost(code) ? 5 : 1;
        else if (code == kInvalidFontCode)
            kind = kInvalidFontKind;
        else if (sameNoCase(code, "0000960000"))
            kind = 21;
        else if (sameNoCase(code, "0001620001"))
            kind = 1;
        else
            kind = 9;
        break;
    case 6: kind = code == "0000830000" ? 26 : code == "0000800344" ? 10 : 1; break;
    default: kind = -1; break;
    }
    if (sameNoCase(code, "0000800600") || sameNoCase(code, "0000800602")) kind = 0;
    return kind;
}

int32_t PluginMain::MapExceptionDeviceBits(int32_t bits) const {
    if (bits & 0x1) return feedSource_ == 1 ? 3 : 2;
    if (bits & 0x2) return 4;
    if (bits & 0x8) return 14;
    if (bits & 0x10) return 13;
    if (bits & 0x20) return 12;
    if (bits & 0x40) return 11;
    if (bits & 0x100) return 21;
    if (bits & 0x4000) return 5;
    if (bits & (0x8000 | 0x10000)) return 6;
    if (bits & 0x20000) return 1;
    if (bits & 0x40000) return 22;
    return 1;
}

void PluginMain::ReportFendrixError(ErrorEntry& result, const std::string& code) {
    {
        std::lock_guard<std::recursive_mutex> guard(lock_);
        errorList_.Lookup(code, result, !exceptionStop_);
    }
    LogError("Fendrix Error (%s)%s: %s", code.c_str(), result.name.c_str(), result.description.c_str());
}

void PluginMain::OnTrivoExceptionInProgress() {
    if (!startupPending_ && !connected_) return;
    exceptionInProgress_ = true;
    FirePassthoughEvent("ExceptionInProgress");
    LogInfo("Waiting for Feed/Exception Semaphore");
    // A report that could not get the semaphore is still made; it then has
    // nothing to release.
    const bool acquired =
        platform::waitAny({&feedSemaphore_, &shutdownEvent_}, kFeedSemaphoreWaitMs) == platform::kWaitObject0;
    if (acquired)
        LogInfo("Aquired for Feed/Exception Semaphore");
    else
        LogError("Gave up waiting for the Feed/Exception Semaphore after %u ms; the exception is reported anyway.",
                 kFeedSemaphoreWaitMs);
    auto release = [&] {
        LogInfo("Releasing Feed/Exception Semaphore");
        if (acquired) platform::releaseSemaphore(feedSemaphore_);
    };
    if (!proxy_) {
        release();
        return;
    }
    const std::string code = proxy_->GetEpExceptionCode(false);
    const int32_t bits = proxy_->GetEpExceptionDevice();
    ExceptionInputs in;
    in.type = proxy_->GetEpExceptionType();
    in.deviceBits = bits;
    in.code = code;
    in.flowState = flowState_;
    int32_t kind = ExceptionKindOf(in);
    if (in.type == 5 && (bits & kTransportBit) != 0 && flowState_ != 1 && usbLost(code))
        LogInfo(reconnectExpected_ ? "Scanner Disconnected. Expecting reconnect."
                                   : "Scanner Disconnected. TransportIsDead should be fired shortly.");
    if (kind == kInvalidFontKind) {
        if (!invalidEndorserFontIsException_) {
            LogInfo("Consuming invalid font filename exception. Font will revert to default.");
            release();
            return;
        }
        if (flowState_ == 5 && exceptionStop_) {
            LogInfo("Stopping flow because because of an invalid endorser font. Font will revert to default.");
            feedStopAfterException_ = true;
            proxy_->FlowStop();
        }
        kind = 25;
    }
    if (sameNoCase(code, "0000800600") || sameNoCase(code, "0000800602")) {
        if (feedSource_ == 0) {
            stopReason_ = 1;
            FeedNextItemOrStop(true);
        }
    }
    exceptionKind_ = kind;
    if (kind == 0) {
        release();
        return;
    }
    if (flowState_ != 6) previousFlowState_ = flowState_.load();
    ErrorEntry error;
    ReportFendrixError(error, code);
    const int32_t device = MapExceptionDeviceBits(bits);
    exceptionDevice_ = device;
    flowState_ = 6;
    int32_t severity = std::max(10 - error.severity, 1);
    if (!reconnectExpected_ && usbLost(code)) severity = 9;

    XmlFileInfo document;
    std::string root;
    document.AddElement("/Exception", root);
    XmlFileInfo::AddValue(document, root, "Severity", "%d", severity);
    XmlFileInfo::AddValue(document, root, "Type", "%s", TransportExceptionKindName(kind));
    XmlFileInfo::AddValue(document, root, "Type#", "%d", kind);
    XmlFileInfo::AddValue(document, root, "Device", "%s", TransportExceptionDeviceName(device));
    XmlFileInfo::AddValue(document, root, "Device#", "%d", device);
    XmlFileInfo::AddValue(document, root, "Description", "%s", error.name.c_str());
    XmlFileInfo::AddValue(document, root, "Instructions", "%s", error.description.c_str());
    std::string oem;
    document.AddElement(root + "/OEM_Error", oem);
    XmlFileInfo::AddValue(document, oem, "Name", "%s", error.name.c_str());
    XmlFileInfo::AddValue(document, oem, "Number", "%s", code.c_str());
    std::string xml;
    document.GetXml(xml);

    if (startupTimeoutEnforced_ && previousFlowState_ == 1) {
        LogInfo("Fendrix exception %s started. Ignoring while starting up.", code.c_str());
        release();
        return;
    }
    items_.ForEach([](ItemInfo& item) { item.completedDuringException = true; });
    resumeDeviceState_ = currentDeviceState_.load();
    const std::string name = DeviceName();
    ChangeDeviceState(name, DeviceState_HandlingException);
    hostHandlingPending_ = true;
    if (host_) host_->TransportException(name, xml);
    if (severity > 8) requestDisconnectAfterException_ = true;
    if (!reconnectExpected_ && usbLost(code)) LogInfo("Fendrix reported: USB error");
    release();
}

bool PluginMain::ExceptionProcessing(std::string device, int32_t& processing, std::string detail) {
    PluginCallLogger logger("PluginMain::ExceptionProcessing(\"%s\", ...)", device.c_str());
    if (!PluginBase::ExceptionProcessing(device, processing, detail)) return false;
    KillTimer(kFeedTimer);
    processing = 1;
    return true;
}

bool PluginMain::ExceptionProcessed(std::string device) {
    PluginCallLogger logger("PluginMain::ExceptionProcessed(\"%s\")", device.c_str());
    if (!PluginBase::ExceptionProcessed(device)) return true;
    hostHandlingPending_ = false;
    if (!exceptionInProgress_) {
        LogInfo("Posting message to cleanup after exception.");
        PostToWindow(kMsgCleanupAfterException);
    }
    return true;
}

void PluginMain::OnTrivoExceptionComplete() {
    if (!startupPending_ && !connected_) return;
    FirePassthoughEvent("ExceptionComplete");
    exceptionInProgress_ = false;
    if (exceptionKind_ == 0) return;
    if (startupTimeoutEnforced_ && previousFlowState_ == 1) {
        LogInfo("Fendrix exception complete. Ignoring while starting up.");
        return;
    }
    PostToWindow(kMsgFinishedExceptionHandling);
    if (!hostHandlingPending_) {
        LogInfo("Posting message to cleanup after exception.");
        PostToWindow(kMsgCleanupAfterException);
    }
}

void PluginMain::DoFinishedExceptionHandling() {
    if (host_) host_->ExceptionHandlingFinished(DeviceName());
}

void PluginMain::DoCleanupAfterExceptionHandling() {
    if (requestDisconnectAfterException_ && host_) host_->RequestDisconnect();
    const int32_t previous = previousFlowState_;
    flowState_ = previous;
    LogInfo("Previous state %d", previous);
    const std::string name = DeviceName();
    if (feedStopAfterException_) {
        LogInfo("Returning to TransportReadyToFeed.");
        feedStopAfterException_ = false;
        stopReason_ = 8;
        ChangeDeviceState(name, DeviceState_Idle);
        OnTrivoFlowStopped(false);
        SetDriverState(DriverState_Ready);
        return;
    }
    if (previous == 4) ChangeDeviceState(name, resumeDeviceState_);
    if (previous != 5) return;
    ChangeDeviceState(name, resumeDeviceState_);
    std::vector<int32_t> interrupted;
    items_.ForEach([&](ItemInfo& item) {
        if (item.completedDuringException) interrupted.push_back(item.itemNumber);
    });
    for (int32_t item : interrupted) DoItemFinished(4, item);
    LogInfo("Checking for feed stop after exception.");
    if (exceptionStop_) {
        LogInfo("Feeding stopping due to exception.");
        stopReason_ = 8;
        FeedNextItemOrStop(true);
    }
    if (clearTrackAfterException_) {
        LogInfo("Clearing Track due to exception.");
        if (proxy_) proxy_->ClearTrack();
    }
}

void PluginMain::StateException(const std::string& state, const std::string& method, const std::string& message) {
    const std::string text =
        "sState= \"" + state + "\",sMethod= \"" + method + "\", sMessage= \"" + message + "\"";
    LogInfo("PluginMain::StateException(%s)", text.c_str());
    FirePassthoughEvent("StateException", text);
    if (state == "BAD STATE" && sameNoCase(method, "M_POWERUP")) {
        LogInfo("Fendrix Startup program may not be running");
        KillTimer(kPowerUpTimer);
        KillTimer(kFeedTimer);
        SetDriverState(DriverState_PowerOff);
        PostToWindow(kMsgRequestDisconnect);
    }
}
