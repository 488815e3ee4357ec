// What the scanner can do, as the host learns it: the device configuration
// and the description of the plug-in's own options.
#include <bitset>

#include "plugin/core/plugin_main.h"
#include "plugin/support/call_logger.h"

namespace {

constexpr int32_t kFittedFrontStamp = 0x10;
constexpr int32_t kFittedEndorsers = 0x20 | 0x40;
constexpr int32_t kFittedImaging = 0x100;
constexpr int32_t kFittedMicr = 0x4000;
constexpr int32_t kFittedOcr1 = 0x8000;
constexpr int32_t kFittedOcr2 = 0x10000;
constexpr int32_t kMaxEndorseLineLength = 56;

const char* modelName(int32_t productLine) {
    switch (productLine) {
    case 0: return "Quindle Nolvan Series";
    case 2: return "Quindle Dravel Series";
    case 3: return "Quindle Zentor Series";
    case 21: return "Quindle Ostrel";
    case 23: return "Quindle Ostrel Zentor";
    default: return "Quindle Kelmaris Series";
    }
}

void add(XmlFileInfo& document, const std::string& path, const char* name, const std::string& value) {
    XmlFileInfo::AddValue(document, path, name, "%s", value.c_str());
}

std::string element(XmlFileInfo& document, const std::string& root, const char* name) {
    std::string path;
    document.AddElement(root + "/" + name, path);
    return path;
}

}  // namespace

int32_t PluginMain::Actual(const char* key, int32_t defaultValue) { return configFile_.GetInt("ACTUAL", key, defaultValue); }

void PluginMain::SetIniPaths() {
    const std::string& d = localDataFolder_;
    configFile_.SetFileName((d + "API Files\\Quindle\\HVE\\quindlecfg.ini").c_str());
    configFileSet_ = true;
    statusFile_.SetFileName((d + "\\API Files\\Quindle\\LatestEvents.ini").c_str());
    readerIni_.SetFileName((d + "API Files\\TrivoReaderQuindle.ini").c_str());
    endorserIni_.SetFileName((d + "API Files\\TrivoEndorseQuindle.ini").c_str());
    pocketIni_.SetFileName((d + "API Files\\TrivoPocket.ini").c_str());
    imageIni_.SetFileName((d + "API Files\\TrivoImage.ini").c_str());
    deviceIni_.SetFileName((d + "API Files\\BIN\\device.ini").c_str());
    ddocIni_.SetFileName((d + "API Files\\BIN\\DDoc.ini").c_str());
}

void PluginMain::SetupSorterInfoTrackVariables(XmlFileInfo& document, const std::string& root) {
    PluginCallLogger logger("PluginMain::SetupSorterInfoTrackVariables()");
    std::lock_guard<std::recursive_mutex> guard(lock_);
    SetIniPaths();
    const bool loaded = proxyExists_;
    std::string model;
    if (loaded) {
        devicesFitted_ = proxy_->GetCfgDevicesFitted();
        doubleDocSensors_ = Actual("DoubleDocumentSensorsFitted", 0) == 1 ? "true" : "false";
        productLine_ = Actual("ProductLine", 0);
        zentorLine_ = productLine_ == 3 || productLine_ == 23;
        if (productLine_ != 0 && productLine_ != 3 && productLine_ != 23) startStopButtonModel_ = true;
        model = modelName(productLine_);
    }
    const std::string serial = statusFile_.GetString("Quindle0", "SerialNumber", "12345");
    SetDeviceName(serial);
    const char* keys[3] = {"FlashMajorVersion", "FlashMinorVersion", "FlashPatchVersion"};
    if (networkScanner_) {
        keys[0] = "TrackControlwareMajorVersion";
        keys[1] = "TrackControlwareMinorVersion";
        keys[2] = "TrackControlwarePatchVersion";
    }
    firmwareVersion_ = std::to_string(statusFile_.GetInt("Quindle0", keys[0], 0)) + "." +
                       std::to_string(statusFile_.GetInt("Quindle0", keys[1], 0)) + "." +
                       std::to_string(statusFile_.GetInt("Quindle0", keys[2], 0));
    LogInfo("Firmware Version: %s", firmwareVersion_.c_str());
    if (loaded) {
        const std::string general = element(document, root, "General");
        add(document, general, "Make", "Olvenic");
        add(document, general, "Model", model);
        add(document, general, "SerialNumber", serial);
        add(document, general, "FirmwareVersion", firmwareVersion_);
        GetApiVersion();
        add(document, general, "NativeAPI", "Fendrix");
        add(document, general, "NativeAPIVersion", apiVersionText_);
        add(document, general, "PocketCount", std::to_string(static_cast<int16_t>(proxy_->GetCfgNumPockets())));
        add(document, general, "HardwareRejectPocket", "1");
        if (!zentorLine_) add(document, general, "CanSuspendItems", "true");
        add(document, general, "MainHopperPresent", "true");
        add(document, general, "DropStationPresent", "true");
        if (productLine_ != 23 && Actual("IDCardEntryFitted", 0) != 0) {
            add(document, general, "CardScannerPresent", "true");
            add(document, general, "CardScannerImagerPresent", "true");
        }
        add(document, general, "DoubleDocDetectionPresent", doubleDocSensors_);
    }
    singleItemHopper_ = Actual("HopperCapacity", 0) == 1;
    WriteIni(readerIni_, "PAPERHANDLING", "DISABLEFEEDEREMPTYDETECT", singleItemHopper_ ? 1 : 0);
    if (loaded) {
        const char* hopper = singleItemHopper_ ? "SingleItem" : "MultipleItems";
        add(document, element(document, root, "MainHopper"), "HopperType", hopper);
        add(document, element(document, root, "ManualDrop"), "HopperType", hopper);
    }
}

void PluginMain::SetupSorterInfoReaderVariables(XmlFileInfo& document, const std::string& root) {
    PluginCallLogger logger("PluginMain::SetupSorterInfoReaderVariables()");
    std::lock_guard<std::recursive_mutex> guard(lock_);
    const std::string general = root + "/General[1]";
    if (devicesFitted_ & kFittedMicr) {
        add(document, general, "MicrReaderCount", "1");
        add(document, element(document, root, "MicrReader1"), "Fonts", "MicrAutoDetect");
    }
    ocrReaderCount_ = 0;
    if (Actual("FullHeightOCRFitted", 0) == 1) {
        ocrReaderCount_ = static_cast<int32_t>(std::bitset<32>(devicesFitted_ & (kFittedOcr1 | kFittedOcr2)).count());
        add(document, general, "OcrReaderCount", std::to_string(ocrReaderCount_));
        const std::string fonts = networkScanner_
                                      ? "E13B,OCRA Numeric,OCRA,OCRB Numeric,OCRB,Loadable"
                                      : "E13B,OCRA Numeric,OCRA,OCRB Numeric,OCRB,Loadable,Barcode Code39,"
                                        "Barcode 1D Code 39,Barcode 1D Interleaved 2 of 5,Barcode 1D UPCA";
        if (devicesFitted_ & kFittedOcr1) add(document, element(document, root, "OcrReader1"), "Fonts", fonts);
        if (devicesFitted_ & kFittedOcr2) add(document, element(document, root, "OcrReader2"), "Fonts", fonts);
    }
    if (!(devicesFitted_ & kFittedImaging)) return;
    add(document, general, "ImagesAvailableDuringPocketEvent", "true");
    if (!zentorLine_) add(document, general, "ImagesAvailableDuringOutputEvent", "MustEnable");
    // The manager writes counts of renditions, not flags: any count is fitted.
    frontUVFitted_ = Actual("Front_UV_ImageFitted", 0) != 0;
    frontGrayBmpFitted_ = Actual("OIMFrontGrayBMPImageFitted", 0) != 0;
    rearGrayBmpFitted_ = Actual("OIMRearGrayBMPImageFitted", 0) != 0;
    if (frontGrayBmpFitted_) LogInfo("Front Grayscale BMP supported.");
    if (rearGrayBmpFitted_) LogInfo("Rear Grayscale BMP supported.");
    frontColorFitted_ = proxy_ && Actual("FrontColorImageFitted", 0) != 0 && proxy_->HasFrontColorImage();
    rearColorFitted_ = proxy_ && Actual("RearColorImageFitted", 0) != 0 && proxy_->HasRearColorImage();
    const int frontCount = 2 + (frontUVFitted_ ? 1 : 0) + (frontColorFitted_ ? 1 : 0);
    add(document, general, "FrontImageCount", std::to_string(frontCount));
    add(document, general, "RearImageCount", rearColorFitted_ ? "3" : "2");
    add(document, general, "FrontImagesPerDoc", "2");
    add(document, general, "RearImagesPerDoc", "2");
    const int32_t speed = Actual("MaxDocsPerMinute", 0);
    add(document, general, "TransportSpeed", std::to_string(speed >= 2 && speed <= 6 ? speed * 100 : speed));
    if (doubleDocSensors_ == "true")
        add(document, element(document, root, "DoubleDocDetection"), "InfraredDoubleDocDetectionPresent", "true");
    const bool dpi300 = Actual("300DPICompressedGrayFitted", 0) == 1;
    auto locations = [&](const std::string& path) {
        if (zentorLine_) {
            add(document, path, "Location", "Downstream");
        } else {
            add(document, path, "FrontLocations", "Upstream");
            add(document, path, "RearLocations", "Downstream");
        }
    };
    std::string path = element(document, root, "BitonalImages");
    locations(path);
    add(document, path, "Resolutions", dpi300 ? "200,240,300" : "200,240");
    add(document, path, "Formats", "TIFF-G4");
    path = element(document, root, "GrayscaleImages");
    locations(path);
    add(document, path, "Resolutions", dpi300 ? "100,120,200,240,300" : "100,120,200,240");
    add(document, path, "Formats", "TIFF-JPEG");
    if (frontColorFitted_ || rearColorFitted_) {
        path = element(document, root, "ColorImages");
        if (frontColorFitted_) add(document, path, "FrontLocations", "Upstream");
        if (rearColorFitted_) add(document, path, "RearLocations", "Downstream");
        add(document, path, "Resolutions", "200,240,300");
        add(document, path, "Formats", "BMP,TIFF-JPEG");
    }
    if (frontUVFitted_) {
        path = element(document, root, "UltravioletImages");
        add(document, path, "FrontLocations", "Downstream");
        add(document, path, "Resolutions", "100,120,200,240");
        add(document, path, "Formats", "TIFF-G4,TIFF-JPEG");
    }
}

void PluginMain::SetupSorterInfoPrinterVariables(XmlFileInfo& document, const std::string& root) {
    PluginCallLogger logger("PluginMain::SetupSorterInfoPrinterVariables()");
    std::lock_guard<std::recursive_mutex> guard(lock_);
    frontEndorserLines_ = rearEndorserLines_ = 0;
    rearStampByEndorser_ = false;
    if (devicesFitted_ & kFittedEndorsers) {
        const int32_t type = Actual("EndorserType", 0);
        switch (type) {
        case 0: frontEndorserLines_ = 2; break;
        case 1: rearEndorserLines_ = 2; break;
        case 2: frontEndorserLines_ = 1; break;
        case 3: rearEndorserLines_ = 1; break;
        case 4: frontEndorserLines_ = 4; break;
        case 5: rearEndorserLines_ = 4; rearStampByEndorser_ = true; break;
        case 6: frontEndorserLines_ = rearEndorserLines_ = 4; rearStampByEndorser_ = true; break;
        case 15: break;
        default: LogError("Unexpected EndorserType (%d)", type); break;
        }
    }
    const std::string general = root + "/General[1]";
    if (frontEndorserLines_ != 0) {
        add(document, general, "UsesFixedEndorsement", "true");
        add(document, general, "FrontEndorserPresent", "true");
        const std::string path = element(document, root, "FrontEndorser");
        add(document, path, "MaxLines", std::to_string(frontEndorserLines_));
        add(document, path, "MaxLineLength", std::to_string(kMaxEndorseLineLength));
        maxEndorseLineLength_ = kMaxEndorseLineLength;
    }
    if (rearEndorserLines_ != 0) {
        add(document, general, "UsesFixedEndorsement", "true");
        add(document, general, "RearEndorserPresent", "true");
        const std::string path = element(document, root, "RearEndorser");
        add(document, path, "MaxLines", std::to_string(rearEndorserLines_));
        add(document, path, "MaxLineLength", std::to_string(kMaxEndorseLineLength));
        add(document, path, "SupportsTrailEdgePositioning", "true");
        add(document, path, "PhysicalPrinterPresent", "true");
        if (configFile_.GetInt("Actual", "CheckCurrentDocDynamicEndorsement", 0) != 0) {
            add(document, path, "CurrentItemModeCapable", "true");
        } else {
            add(document, path, "NextItemModeCapable", "true");
            add(document, path, "BatchModeIncrement", "UserDefined");
            add(document, path, "CsnNotationSupported", "true");
        }
        maxEndorseLineLength_ = kMaxEndorseLineLength;
        if (productLine_ != 23) {
            add(document, general, "RearStampPresent", "true");
            const std::string stamp = element(document, root, "RearStamp");
            add(document, stamp, "StampType", "Programmable");
            add(document, stamp, "PositionType", "Dynamic");
        }
    }
    if (devicesFitted_ & kFittedFrontStamp) {
        add(document, general, "FrontStampPresent", "true");
        const std::string stamp = element(document, root, "FrontStamp");
        add(document, stamp, "StampType", "Roll On");
        add(document, stamp, "PositionType", "Static");
    }
}

void PluginMain::GetApiVersion() {
    apiMajor_ = Actual("MajorReleaseLevel", 0);
    apiMinor_ = Actual("MinorReleaseLevel", 0);
    apiPatch_ = Actual("PatchReleaseLevel", 0);
    const int32_t build = Actual("BuildLevel", 0);
    apiVersionText_ = std::to_string(apiMajor_) + "." + std::to_string(apiMinor_) + "." + std::to_string(apiPatch_);
    LogInfo("Fendrix Version: %s (build %d)", apiVersionText_.c_str(), build);
}

bool PluginMain::GetDeviceConfiguration(std::string device, std::string& configuration) {
    PluginCallLogger logger("PluginMain::GetDeviceConfiguration(\"%s\", ...)", DeviceName().c_str());
    if (!PluginBase::GetDeviceConfiguration(device, configuration)) return false;
    std::lock_guard<std::recursive_mutex> guard(lock_);
    XmlFileInfo document;
    std::string root;
    document.AddElement("/DeviceConfiguration", root);
    SetupSorterInfoTrackVariables(document, root);
    if (proxyExists_) {
        SetupSorterInfoReaderVariables(document, root);
        SetupSorterInfoPrinterVariables(document, root);
    }
    document.GetXml(configuration);
    return true;
}

namespace {

struct UniqueOption {
    const char* group;
    const char* option;
    const char* displayName;
    const char* valueType;
    const char* values;
    const char* defaultValue;
    const char* help;
};

}  // namespace

bool PluginMain::GetUniqueOptionsSupported(std::string device, std::string& options) {
    PluginCallLogger logger("PluginMain::GetUniqueOptionsSupported(\"%s\", ...)", DeviceName().c_str());
    if (!PluginBase::GetUniqueOptionsSupported(device, options)) return false;
    std::lock_guard<std::recursive_mutex> guard(lock_);
    const bool dpi300 = Actual("300DPICompressedGrayFitted", 0) == 1;
    const bool frontBmp = Actual("OIMFrontGrayBMPImageFitted", 0) != 0;
    const std::string resolutions = dpi300 ? "200,240,300" : "200,240";
    const std::string frontGray = frontBmp ? "3,20,21" : "3";
    const std::string rearGray = frontBmp ? "3,5,20,21" : "3,5";
    const std::vector<UniqueOption> table = {
        {"MicrOcrBestRead", "EnableBestRead", "Micr Best Read", "Boolean", nullptr, "false",
         "Enabling best read slows the transport"},
        {"General", "ScannerIpAddress", "Scanner IP Address", "Text", nullptr, "", "Enables IP access to Scanner"},
        {"General", "HostIpAddress", "Host IP Address", "Text", nullptr, "", "Enables IP access to Scanner"},
        {"General", "ScannerBasePortNumber", "Base Port Number", "Text", nullptr, "",
         "Changes Base Port number range for IP access to scanner - Must be 9 contiguous port numbers"},
        {"Feeding", "FeedAnyMode", "Feed Any Mode", "List", "None, Auto, Single", "None",
         "Feed any mode for feed source detection"},
        {"Feeding", "UseStartStopButton", "Use Start/Stop Button", "Boolean", nullptr, "false",
         "Allows control of feeding via button."},
        {"Feeding", "MainHopperTimeout", "Main Hopper Emulation Timeout(seconds)", "Text", nullptr, "10",
         "Changes the main hopper timeout for scanners with no hopper"},
        {"Image.GENERAL", "200DPI", "Image Resolution", "List", resolutions.c_str(), "240",
         "Resolution for images in dots per inch."},
        {"Image.GENERAL", "JpegTiffWrapped", "Jpeg Tiff Wrapped", "Boolean", nullptr, "true",
         "Determines if Grayscale JPEGs are TIFF wrapped"},
        {"Image.FRONTIMG2", "JPEGQUALITY", "Front Grayscale Image Quality", "Range", "1-100,1", "47",
         "Front Grayscale Image Quality."},
        {"Image.REARIMG2", "JPEGQUALITY", "Rear Grayscale Image Quality", "Range", "1-100,1", "47",
         "Rear Grayscale Image Quality."},
        {"Image.OIMFRONTIMG3", "COMPRESSIONTYPE", "Front Image 3 Compression Type", "List", "0,5,15,16", "0",
         "Front Image 3 Compression Type"},
        {"Image.OIMFRONTIMG3", "TREATSNIPPETASIMAGE", "Use Snippet as Images", "Range", "0-1,1", "0",
         "Use Snippet as Images"},
        {"Image.FrontGrayscale", "COMPRESSIONTYPE", "Front grayscale image type", "List", frontGray.c_str(), "3",
         "3 - grayscale tiff-jpeg\n20- bitmap\n21- png"},
        {"Image.RearGrayscale", "COMPRESSIONTYPE", "Rear grayscale image type", "List", rearGray.c_str(), "3",
         "3 - grayscale tiff-jpeg\n5 - full res grayscale tiff-jpeg\n20- bitmap\n21- png"},
    };
    XmlFileInfo document;
    std::string root;
    document.AddElement("/UniqueOptions", root);
    std::vector<std::pair<std::string, std::string>> groups;
    for (const UniqueOption& o : table) {
        const std::string option = o.option;
        if (option == "UseStartStopButton" && !startStopButtonModel_) continue;
        if (option == "MainHopperTimeout" && !singleItemHopper_) continue;
        std::string groupPath;
        for (const auto& [name, path] : groups)
            if (name == o.group) groupPath = path;
        if (groupPath.empty()) {
            document.AddElement(root + "/" + o.group, groupPath);
            groups.emplace_back(o.group, groupPath);
        }
        std::string path;
        document.AddElement(groupPath + "/" + option, path);
        add(document, path, "DisplayName", o.displayName);
        add(document, path, "ValueType", o.valueType);
        if (o.values) add(document, path, "Values", o.values);
        add(document, path, "DefaultValue", o.defaultValue);
        add(document, path, "Help", o.help);
    }
    document.GetXml(options);
    return true;
}
