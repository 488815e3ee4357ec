/*
 * Derives the record of what the scanner has fitted from its reported inputs, then writes that
 * record out as text keys. Building comes first and also changes its inputs: automatic settings
 * are replaced by resolved ones, and the 300 dpi grey flag may be overridden. Writing only reads
 * the record, though a few keys are constants or are worked out from the product line on the way
 * out.
 */
#include "managers/controller/fitted_configuration.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "platform/ini_file.h"

namespace kvmgr {

namespace {

constexpr const char* kSection = "ACTUAL";

// A run of firmware builds, both ends included.
struct BuildRange {
    uint16_t first, last;
};
// The two lists do not overlap, so the order in which they are tried does not matter. Keep it so
// when adding builds.
constexpr BuildRange kUvBuildsOne[] = {{4, 4}, {30, 34}, {105, 114}};
constexpr BuildRange kUvBuildsTwo[] = {{7, 7}, {35, 39}, {115, 124}};

bool inRanges(uint16_t build, const BuildRange* ranges, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i)
        if (build >= ranges[i].first && build <= ranges[i].last) return true;
    return false;
}

// A UV or IR setting as the fitted record shows it: 1 as it is, 2 only with
// the colour image module.
uint8_t shownSetting(int8_t setting, uint32_t imageModuleType) {
    // A setting of 2 without the colour module shows as 0, not as 1; so does an automatic -1 that
    // was never resolved.
    if (setting == 1) return 1;
    if (setting == 2 && imageModuleType == kImageModuleColour) return 2;
    return 0;
}

// Endorsement modes by machine type: check batch, check current dynamic,
// check one ahead, page batch, page current dynamic, page one ahead.
std::array<uint8_t, 6> endorsementModes(uint8_t machineType) {
    // A machine type not listed gets all zeros, so no endorsement mode is offered.
    switch (machineType) {
    case 0: case 1: return {1, 1, 1, 0, 0, 0};
    case 2: return {1, 1, 0, 1, 0, 0};
    case 3: case 4: return {1, 0, 1, 0, 0, 0};
    default: return {};
    }
}

}  // namespace

// Build 33 gives 1, build 36 gives 2, and a build in neither list, such as 20, gives 0.
int8_t uvSettingForBuild(uint16_t build) {
    if (inRanges(build, kUvBuildsOne, std::size(kUvBuildsOne))) return 1;
    if (inRanges(build, kUvBuildsTwo, std::size(kUvBuildsTwo))) return 2;
    return 0;
}

// Callers get the resolved settings back through in, so a second call with the same inputs no
// longer sees the automatic values.
FittedConfiguration BuildFittedConfiguration(FittedInputs& in) {
    // Zeroes the whole record; fields not assigned below, such as encoderFitted and carType, are
    // therefore written as 0.
    FittedConfiguration c{};
    const uint32_t imt = in.imageModuleType;
    const bool colour = imt == kImageModuleColour;
    // Kept before the automatic value is replaced, because frontUvBmp below goes by what was
    // reported: -1 with build 30 gives frontUv 1 but frontUvBmp 0.
    const int8_t reportedUvFront = in.uvFront;
    // Automatic rear settings become 0 whatever the build; the front ones are looked up by
    // firmware build. This must come before the shownSetting calls, which do not know -1.
    if (in.uvRear == kAutomaticSetting) in.uvRear = 0;
    if (in.irRear == kAutomaticSetting) in.irRear = 0;
    if (in.uvFront == kAutomaticSetting) in.uvFront = uvSettingForBuild(in.firmwareBuild);
    if (in.irFront == kAutomaticSetting) in.irFront = uvSettingForBuild(in.firmwareBuild);

    c.scannerNumber = in.sorterId;
    c.releaseLevels[0] = kReleaseMajor;
    c.releaseLevels[1] = kReleaseMinor;
    c.releaseLevels[2] = kReleasePatch;
    c.releaseLevels[3] = kReleaseBuild;
    c.feederFitted = 1;
    c.readerFitted = 1;
    // Only the value 1 counts as fitted. It decides the flag, the type and whether the modes are
    // filled in; without an endorser the modes stay 0.
    const bool endorser = in.endorserCapability == 1;
    c.endorserFlagB = endorser ? 1 : 0;
    c.frontStampFitted = in.stampCapability == 1 ? 1 : 0;
    c.imageModuleFitted = imt != 0 ? 1 : 0;
    c.fullHeightOcrFitted = in.fullHeightOcr != 0 ? 1 : 0;
    // Machine types 0 and 4 are the ones recorded without these sensors.
    c.doubleDocSensorsFitted = (in.machineType == 0 || in.machineType == 4) ? 0 : 1;
    c.stackerPockets = in.stackerPockets;
    c.endorserType = endorser ? kEndorserTypeFitted : kEndorserTypeNone;
    if (endorser) {
        const auto modes = endorsementModes(in.machineType);
        std::memcpy(c.endorsementModes, modes.data(), modes.size());
    }
    c.encoderType = kEncoderTypeFixed;
    c.imageModuleType = imt != 0 ? kImageModuleTypeFitted : 0;
    // Front and rear get the same list: 2, 3, 5, 8 with the colour module, and 2, 3, 5, 0 with
    // another.
    constexpr uint32_t kImageTypes[4] = {2, 3, 5, 8};
    for (int i = 0; i < 4; ++i) {
        const uint32_t type = (i < 3 || colour) ? kImageTypes[i] : 0;
        c.frontImageTypes[i] = type;
        c.rearImageTypes[i] = type;
    }
    c.numberOfRearImages = 2;
    c.readerIds[0] = kReaderMicr;
    // Full-height OCR fills both remaining reader slots with the same id, or leaves both 0.
    c.readerIds[1] = c.fullHeightOcrFitted ? kReaderFullHeightOcr : 0;
    c.readerIds[2] = c.fullHeightOcrFitted ? kReaderFullHeightOcr : 0;
    std::memcpy(c.controlWareRevision, in.revision.data(), 3);
    c.maxDocsPerMinute = in.maxDocsPerMinute;
    c.frontColourImage = colour ? kColourImageType : 0;
    c.rearColourImage = c.frontColourImage;
    c.frontUv = shownSetting(in.uvFront, imt);
    c.rearUv = shownSetting(in.uvRear, imt);
    c.frontIr = shownSetting(in.irFront, imt);
    c.rearIr = shownSetting(in.irRear, imt);
    // Goes by the resolved setting, and only 1 counts; a front UV setting of 2 gives no overlay.
    c.uvOverlay = in.uvFront == 1 ? 1 : 0;
    c.frontGreyBmp = kGreyBmpImage;
    c.rearGreyBmp = kGreyBmpImage;
    c.frontUvBmp = (reportedUvFront == 1 || (reportedUvFront == 2 && colour)) ? kGreyBmpImage : 0;
    c.hopperCapacity = in.hopperCapacity;
    c.productLine = in.machineType;
    // The order matters: machine type 2 turns the flag on, then a shown front UV turns it off, so
    // UV wins. Type 2 with front UV 1 ends at 0; with front UV 2 and no colour module, frontUv is
    // 0 and the flag stays 1.
    if (in.machineType == 2) in.grey300Dpi = 1;
    if (c.frontUv != 0) in.grey300Dpi = 0;
    c.grey300Dpi = in.grey300Dpi;
    // Copies all 28 bytes and adds no terminator, so a text that fills the field has none.
    std::memcpy(c.mainBoardSerial, in.mainBoardSerial.data(), kFittedTextBytes);
    return c;
}

// Gathers all keys first and hands them over in one call.
bool WriteFittedConfiguration(const FittedConfiguration& c, const std::string& file) {
    // A vector rather than a map, since the keys must keep the order in which they are added.
    std::vector<std::pair<std::string, std::string>> keys;
    const auto n = [&](const char* key, uint32_t value) { keys.emplace_back(key, std::to_string(value)); };
    // The longest text, with each level at 255, takes 21 characters and the terminator, so 48
    // bytes are enough. The present levels give "9.3.3 Build 1".
    char version[48];
    std::snprintf(version, sizeof version, "%d.%d.%d Build %d", c.releaseLevels[0], c.releaseLevels[1],
                  c.releaseLevels[2], c.releaseLevels[3]);
    keys.emplace_back("TrackControlVersion", version);
    n("MajorReleaseLevel", c.releaseLevels[0]);
    n("MinorReleaseLevel", c.releaseLevels[1]);
    n("PatchReleaseLevel", c.releaseLevels[2]);
    n("BuildLevel", c.releaseLevels[3]);
    n("FeederFitted", c.feederFitted);
    n("ReaderFitted", c.readerFitted);
    n("EncoderFitted", c.encoderFitted);
    // Either flag is enough; the builder above sets only endorserFlagB.
    n("EndorserFitted", (c.endorserFlagA | c.endorserFlagB) != 0 ? 1 : 0);
    n("FrontStampFitted", c.frontStampFitted);
    n("RearStampFitted", c.rearStampFitted);
    n("ICMFitted", c.imageModuleFitted);
    n("UpstreamImageFitted", c.imageModuleFitted);
    n("MasterPrinterFitted", c.masterPrinterFitted);
    n("BlackBandFitted", c.blackBandFitted);
    n("DocSeatedSensorFitted", c.docSeatedSensorFitted);
    n("CLIFitted", c.cliFitted);
    n("ZezizFilmerFitted", c.microfilmerFitted);
    n("HSEMFitted", c.hsemFitted);
    n("CARFitted", c.carFitted);
    n("SecondaryFeederFitted", c.secondaryFeederFitted);
    n("IDCardEntryFitted", (c.productLine == 3 || c.productLine == 4) ? 1 : 0);
    n("FullHeightOCRFitted", c.fullHeightOcrFitted);
    n("DoubleDocumentSensorsFitted", c.doubleDocSensorsFitted);
    n("StackerPockets", c.stackerPockets);
    n("EndorserType", c.endorserType);
    n("CheckBatchModeEndorsement", c.endorsementModes[0]);
    n("CheckCurrentDocDynamicEndorsement", c.endorsementModes[1]);
    n("CheckOneDocAheadDynamicEndorsement", c.endorsementModes[2]);
    n("PageBatchModeEndorsement", c.endorsementModes[3]);
    n("PageCurrentDocDynamicEndorsement", c.endorsementModes[4]);
    n("PageOneDocAheadEndorsement", c.endorsementModes[5]);
    n("EncoderType", c.encoderType);
    n("ImageModuleType", c.imageModuleType);
    n("CARType", c.carType);
    n("FrontImageType", c.frontImageTypes[0]);
    n("Front2ImageType", c.frontImageTypes[1]);
    n("Front3ImageType", c.frontImageTypes[2]);
    n("Front4ImageType", c.frontImageTypes[3]);
    n("RearImageType", c.rearImageTypes[0]);
    n("Rear2ImageType", c.rearImageTypes[1]);
    n("Rear3ImageType", c.rearImageTypes[2]);
    n("Rear4ImageType", c.rearImageTypes[3]);
    // The U keys repeat the values of the plain image type keys, so both sets come from the same
    // arrays.
    n("FrontUImageType", c.frontImageTypes[0]);
    n("Front2UImageType", c.frontImageTypes[1]);
    // A constant placed between the Front2U and Front3U keys; moving it would change the key
    // order.
    keys.emplace_back("DownstreamImageEmulation", "1");
    n("Front3UImageType", c.frontImageTypes[2]);
    n("Front4UImageType", c.frontImageTypes[3]);
    n("RearUImageType", c.rearImageTypes[0]);
    n("Rear2UImageType", c.rearImageTypes[1]);
    n("Rear3UImageType", c.rearImageTypes[2]);
    n("Rear4UImageType", c.rearImageTypes[3]);
    n("NumberOfRearImages", c.numberOfRearImages);
    n("FrontColorImageFitted", c.frontColourImage);
    n("RearColorImageFitted", c.rearColourImage);
    n("OIMFrontColorImageFitted", c.frontColourImage);
    n("OIMRearColorImageFitted", c.rearColourImage);
    n("FrontGrayBMPImageFitted", c.frontGreyBmp);
    n("RearGrayBMPImageFitted", c.rearGreyBmp);
    n("FrontUvBMPImageFitted", c.frontUvBmp);
    n("OIMFrontGrayBMPImageFitted", c.frontGreyBmp);
    n("OIMRearGrayBMPImageFitted", c.rearGreyBmp);
    n("OIMFrontUvBMPImageFitted", c.frontUvBmp);
    n("Front_UV_ImageFitted", c.frontUv);
    n("Rear_UV_ImageFitted", c.rearUv);
    n("UV_OverlayFitted", c.uvOverlay);
    n("Front_IR_ImageFitted", c.frontIr);
    n("Rear_IR_ImageFitted", c.rearIr);
    n("Reader1ID", c.readerIds[0]);
    n("Reader2ID", c.readerIds[1]);
    n("Reader3ID", c.readerIds[2]);
    n("ImgBuildLevel", c.imageBuildLevel);
    n("MaxDocsPerMinute", c.maxDocsPerMinute);
    n("HopperCapacity", c.hopperCapacity);
    n("300DPICompressedGrayFitted", c.grey300Dpi);
    n("300DPIGrayBMPFitted", c.grey300Dpi);
    n("ProductLine", c.productLine == 4 ? 3 : c.productLine);
    // A constant, not the machineType the builder received, which is stored as productLine.
    keys.emplace_back("MachineType", "7");

    // The result is held so that the flush runs after a failed write too; the flush does not
    // affect what is returned.
    const bool ok = platform::ini::writeStrings(kSection, keys, file);
    platform::ini::flush(file.c_str());
    return ok;
}

}  // namespace kvmgr
