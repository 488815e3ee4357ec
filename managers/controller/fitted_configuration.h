// What the scanner can do, as the controller learns it at every power-up:
// built from the capability, feature and revision replies kept in the
// controller and written to "QuindleCfg.ini" section "ACTUAL" in the runtime
// "HVE" folder, where the manager, the demo program and the plug-in read it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace kvmgr {

#pragma pack(push, 1)
struct FittedConfiguration {
    uint32_t reserved;
    uint32_t scannerNumber;
    uint8_t releaseLevels[4];  // major, minor, patch, build
    uint8_t feederFitted;
    uint8_t manualDrop;
    uint8_t readerFitted;
    uint8_t encoderFitted;
    uint8_t endorserFlagA;
    uint8_t endorserFlagB;
    uint8_t frontStampFitted;
    uint8_t rearStampFitted;
    uint8_t imageModuleFitted;
    uint8_t masterPrinterFitted;
    uint8_t blackBandFitted;
    uint8_t docSeatedSensorFitted;
    uint8_t cliFitted;
    uint8_t spare25;
    uint8_t microfilmerFitted;
    uint8_t hsemFitted;
    uint8_t carFitted;
    uint8_t secondaryFeederFitted;
    uint8_t fullHeightOcrFitted;
    uint8_t doubleDocSensorsFitted;
    uint32_t stackerPockets;
    uint32_t endorserType;
    uint8_t endorsementModes[6];
    uint32_t encoderType;
    uint32_t imageModuleType;
    uint32_t carType;
    uint32_t frontImageTypes[4];
    uint32_t rearImageTypes[4];
    uint32_t numberOfRearImages;
    uint32_t readerIds[3];
    uint32_t imageBuildLevel;
    uint8_t controlWareRevision[3];
    uint8_t spare113;
    uint8_t maxDocsPerMinute;
    uint32_t frontColourImage;
    uint32_t rearColourImage;
    uint8_t frontUv;
    uint8_t rearUv;
    uint8_t frontIr;
    uint8_t rearIr;
    uint8_t uvOverlay;
    uint32_t frontGreyBmp;
    uint32_t rearGreyBmp;
    uint32_t frontUvBmp;
    uint32_t hopperCapacity;
    uint32_t productLine;
    uint8_t grey300Dpi;
    uint8_t spare149;
    char mainBoardSerial[28];
};
#pragma pack(pop)
static_assert(sizeof(FittedConfiguration) == 178);
static_assert(offsetof(FittedConfiguration, stackerPockets) == 32);
static_assert(offsetof(FittedConfiguration, endorsementModes) == 40);
static_assert(offsetof(FittedConfiguration, encoderType) == 46);
static_assert(offsetof(FittedConfiguration, frontImageTypes) == 58);
static_assert(offsetof(FittedConfiguration, readerIds) == 94);
static_assert(offsetof(FittedConfiguration, controlWareRevision) == 110);
static_assert(offsetof(FittedConfiguration, maxDocsPerMinute) == 114);
static_assert(offsetof(FittedConfiguration, frontUv) == 123);
static_assert(offsetof(FittedConfiguration, frontGreyBmp) == 128);
static_assert(offsetof(FittedConfiguration, hopperCapacity) == 140);
static_assert(offsetof(FittedConfiguration, grey300Dpi) == 148);
static_assert(offsetof(FittedConfiguration, mainBoardSerial) == 150);

inline constexpr uint8_t kReleaseMajor = 9;
inline constexpr uint8_t kReleaseMinor = 3;
inline constexpr uint8_t kReleasePatch = 3;
inline constexpr uint8_t kReleaseBuild = 1;
inline constexpr uint32_t kEndorserTypeFitted = 5;
inline constexpr uint32_t kEndorserTypeNone = 15;
inline constexpr uint32_t kEncoderTypeFixed = 4;
inline constexpr uint32_t kImageModuleTypeFitted = 3;
inline constexpr uint32_t kImageModuleColour = 4;  // the module type that adds colour and UV
inline constexpr uint32_t kGreyBmpImage = 20;
inline constexpr uint32_t kColourImageType = 7;
inline constexpr uint32_t kReaderMicr = 7;
inline constexpr uint32_t kReaderFullHeightOcr = 2;
inline constexpr int8_t kAutomaticSetting = -1;
inline constexpr std::size_t kFittedTextBytes = 28;

// Where the builder finds its inputs in the replies the controller keeps.
// The capability reply (bytes from reply byte 7): a u32 model value that is
// the image module type, the endorser and stamp bytes, the rated speed in
// documents per minute, the machine type, then the serial, main-board serial
// and base-plate texts and the hardware word. The feature record carries the
// rest of what the scanner reports of itself.
namespace fitted {
inline constexpr std::size_t kCapImageModuleType = 0;  // u32
inline constexpr std::size_t kCapEndorser = 5;
inline constexpr std::size_t kCapStamp = 6;
inline constexpr std::size_t kCapRatedSpeed = 9;
inline constexpr std::size_t kCapMachineType = 10;
inline constexpr std::size_t kCapSerial = 11;
inline constexpr std::size_t kCapMainBoardSerial = 39;
inline constexpr std::size_t kCapBasePlate = 67;
// \todo Feature-record positions follow the simulated scanner's record; the
// firmware's own layout of these bytes is to be confirmed on real devices.
inline constexpr std::size_t kFeatStackerPockets = 0;
inline constexpr std::size_t kFeatHopperCapacity = 1;
inline constexpr std::size_t kFeatUvFront = 2;
inline constexpr std::size_t kFeatUvRear = 3;
inline constexpr std::size_t kFeatIrFront = 5;
inline constexpr std::size_t kFeatIrRear = 6;
inline constexpr std::size_t kFeatFullHeightOcr = 7;
inline constexpr std::size_t kFeatGrey300Dpi = 8;
}  // namespace fitted

// What the builder reads; the settings it resolves are written back.
struct FittedInputs {
    uint32_t sorterId = 0;
    uint8_t machineType = 0;
    uint8_t stackerPockets = 0;
    uint8_t hopperCapacity = 0;
    uint8_t endorserCapability = 0;
    uint8_t stampCapability = 0;
    uint8_t fullHeightOcr = 0;
    uint32_t imageModuleType = 0;
    uint8_t maxDocsPerMinute = 0;
    int8_t uvFront = 0, uvRear = 0, irFront = 0, irRear = 0;  // -1: automatic
    uint8_t grey300Dpi = 0;
    uint16_t firmwareBuild = 0;
    std::array<uint8_t, 3> revision{};
    std::array<char, kFittedTextBytes> serialNumber{};
    std::array<char, kFittedTextBytes> mainBoardSerial{};
};

// Resolves the automatic settings in inputs and builds the record.
FittedConfiguration BuildFittedConfiguration(FittedInputs& inputs);
// The UV front setting an automatic one resolves to for a firmware build.
int8_t uvSettingForBuild(uint16_t build);
// Writes section "ACTUAL" of file (a Windows-style path) in the fixed key
// order and flushes the profile cache; false when a write failed.
bool WriteFittedConfiguration(const FittedConfiguration& config, const std::string& file);

}  // namespace kvmgr
