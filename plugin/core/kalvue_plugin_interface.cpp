#include "plugin/core/kalvue_plugin_interface.h"

#include <algorithm>

void KalvueToPluginInterface::SetHostInterface(PluginToKalvueInterface* host) { host_ = host; }
bool KalvueToPluginInterface::GetPluginDescription(std::string&) { return true; }
bool KalvueToPluginInterface::InitializePlugin(std::string) { return true; }
bool KalvueToPluginInterface::ShutdownPlugin() { return true; }
bool KalvueToPluginInterface::Reserved5(std::string) { return false; }
void KalvueToPluginInterface::ReceivePassThroughMessage(std::string, std::string) {}
int32_t KalvueToPluginInterface::AreDevicesAttached() { return -1; }
bool KalvueToPluginInterface::InitializeDevices() { return true; }
bool KalvueToPluginInterface::Reserved9() { return true; }

bool KalvueToPluginDeviceInterface::CheckState(const char* slot, const std::string& device,
                                               std::initializer_list<int32_t> allowed, bool asError) {
    if (std::find(allowed.begin(), allowed.end(), deviceState_) != allowed.end()) return true;
    if (host_ != nullptr) {
        // The device name comes from the host and may hold "%".
        std::string name;
        for (char c : device) name += c == '%' ? std::string("%%") : std::string(1, c);
        const std::string format = std::string(slot) + " called while device(" + name + ") is in wrong state(%d).";
        if (asError)
            host_->LogError(format.c_str(), deviceState_);
        else
            host_->LogInfo(format.c_str(), deviceState_);
    }
    return false;
}

int32_t KalvueToPluginDeviceInterface::GetDeviceState(std::string) { return deviceState_; }
bool KalvueToPluginDeviceInterface::GetDeviceConfiguration(std::string, std::string&) { return true; }
bool KalvueToPluginDeviceInterface::GetUniqueOptionsSupported(std::string, std::string&) { return true; }

bool KalvueToPluginDeviceInterface::PrepareToChangeOptions(std::string device) {
    CheckState("PrepareToChangeOptions", device, {DeviceState_Connected, DeviceState_Idle});
    deviceState_ = DeviceState_PreparingToChangeOptions;
    return true;
}

bool KalvueToPluginDeviceInterface::EnableOptions(std::string device, std::string, std::string) {
    CheckState("EnableOptions", device, {DeviceState_ReadyToChangeOptions});
    deviceState_ = DeviceState_EnablingOptions;
    return true;
}

void KalvueToPluginDeviceInterface::SetDeviceState(const std::string&, int32_t state) { deviceState_ = state; }

bool KalvueToPluginScannerInterface::StartFeeding(std::string device, int32_t, int32_t) {
    CheckState("StartFeeding", device, {DeviceState_Idle});
    deviceState_ = DeviceState_Feeding;
    return true;
}

bool KalvueToPluginScannerInterface::StopFeeding(std::string device) {
    CheckState("StopFeeding", device, {DeviceState_Feeding});
    return true;
}

bool KalvueToPluginScannerInterface::ProcessItem(std::string device, std::string) {
    CheckState("ProcessItem", device, {DeviceState_Feeding, DeviceState_HandlingException});
    return true;
}

bool KalvueToPluginScannerInterface::SuspendItem(std::string device, int32_t) {
    CheckState("SuspendItem", device, {DeviceState_Feeding});
    return true;
}

bool KalvueToPluginScannerInterface::SetEndorseText(std::string device, int32_t, std::string) {
    if (deviceState_ == DeviceState_Feeding) return true;
    CheckState("SetEndorseText", device, {DeviceState_Idle});
    return true;
}

bool KalvueToPluginScannerInterface::EjectItems(std::string device) {
    CheckState("EjectItems", device,
               {DeviceState_Connected, DeviceState_Idle, DeviceState_Feeding, DeviceState_HandlingException});
    return true;
}

bool KalvueToPluginScannerInterface::ExceptionProcessed(std::string device) {
    CheckState("ExceptionProcessed", device, {DeviceState_HandlingException});
    return true;
}

bool KalvueToPluginScannerInterface::ExceptionProcessing(std::string device, int32_t& processing, std::string) {
    processing = 1;
    CheckState("ExceptionProcessing", device, {DeviceState_HandlingException});
    return true;
}

bool KalvueToPluginScannerInterface::ItemCreated(std::string device, int32_t) {
    if (deviceState_ == DeviceState_Feeding) return true;
    CheckState("ItemCreated", device, {DeviceState_HandlingException});
    return true;
}

bool KalvueToPluginScannerInterface::ItemCompleted(std::string device, int32_t) {
    if (deviceState_ == DeviceState_Feeding) return true;
    CheckState("ItemCompleted", device, {DeviceState_HandlingException}, true);
    return true;
}

bool KalvueToPluginScannerInterface::PluginHandlesImageFileSets() { return false; }
bool KalvueToPluginScannerInterface::SetImageFileSetDirectory(std::string) { return false; }
bool KalvueToPluginScannerInterface::SetImageFileSetHeaderText(std::string) { return false; }
bool KalvueToPluginScannerInterface::SetImageFileSetName(std::string) { return false; }
bool KalvueToPluginScannerInterface::SetImageFileSetItemText(std::string) { return false; }
bool KalvueToPluginScannerInterface::Reserved30(std::string) { return false; }
bool KalvueToPluginScannerInterface::Reserved31(std::string) { return false; }
bool KalvueToPluginScannerInterface::Reserved32(std::string) { return false; }
