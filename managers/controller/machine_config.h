// The track set-up that TC_CONFIGURE_MACHINE sends before a flow (cameras,
// printing devices, the two speed words and the higher-speed flag), and the
// motor-on time of the timed motor run that carries documents out of the
// track. Both are pure functions of the settings, the scanner's capabilities
// and "Device.ini", so they are checked as tables.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "managers/controller/usb/wire.h"

namespace kvmgr {

struct ApplicationSettings;

inline constexpr uint32_t kResolution300Dpi = 300;

// Command bytes 4 to 24 of TC_CONFIGURE_MACHINE.
#pragma pack(push, 1)
struct ConfigureMachineParams {
    uint8_t frontCamera;        // 4
    uint8_t rearCamera;         // 5
    uint8_t stampFitted;        // 6
    uint8_t endorse;            // 7
    uint32_t speedA;            // 8
    uint32_t speedB;            // 12
    uint8_t fast;               // 16
    uint8_t machineClass;       // 17
    uint8_t pageFrank;          // 18
    uint8_t pageEndorse;        // 19
    uint8_t zero20;             // 20
    uint8_t disableButtonClear; // 21
    uint8_t disableAutoFlagOpen;// 22
    uint8_t zero23;             // 23
    uint8_t lowResolution;      // 24
};
#pragma pack(pop)
inline constexpr std::size_t kConfigureMachineParamOffset = 4;
static_assert(sizeof(ConfigureMachineParams) == 21);
static_assert(offsetof(ConfigureMachineParams, speedA) == 8 - kConfigureMachineParamOffset);
static_assert(offsetof(ConfigureMachineParams, speedB) == 12 - kConfigureMachineParamOffset);
static_assert(offsetof(ConfigureMachineParams, fast) == 16 - kConfigureMachineParamOffset);
static_assert(offsetof(ConfigureMachineParams, lowResolution) == 24 - kConfigureMachineParamOffset);
static_assert(wire::kIsWireRecord<ConfigureMachineParams>);

// What ConfigureMachine reads besides the settings.
struct MachineFacts {
    uint8_t endorserFitted = 0;  // capability reply 12
    uint8_t stampFitted = 0;     // capability reply 13
    uint8_t ratedSpeed = 0;      // capability reply 16: 45, 55, 60, 70, 80, 120, 155
    uint8_t machineType = 0;     // capability reply 17
    uint8_t featureByte4 = 0;    // feature record byte 4
    bool receiptActive = false;
    bool feedingFromIdCard = false;
};

// "Device.ini" [Track] keys of the configuration.
struct TrackSpeedSettings {
    int32_t DisableAutoFlagOpen = 0;
    int32_t RunAt25IPS = 0;
    int32_t ThroughputSetting = 0;  // 155 on machine type 3, else 120, when the key is missing
};
inline constexpr int32_t kDefaultThroughputType3 = 155;
inline constexpr int32_t kDefaultThroughputOther = 120;

// Reads the three keys from the file (Windows-style path).
TrackSpeedSettings readTrackSpeedSettings(std::string_view deviceIni, uint8_t machineType);

// Colour images: front 1 of type 7 or 8, front 2 of 8, rear 1 of 7 or 8, rear 2 of 8.
bool colourImagesRequested(const ApplicationSettings& settings);

ConfigureMachineParams buildConfigureMachine(const ApplicationSettings& settings,
                                             const MachineFacts& facts,
                                             const TrackSpeedSettings& track);

struct MotorOnTime {
    std::string_view key;
    uint32_t defaultMs;
};
MotorOnTime motorOnTimeKey(uint8_t machineType, bool fast, bool addingMachineTape, bool colour);

inline constexpr uint32_t kMotorRunLeadInMs = 400;
inline constexpr uint32_t kMotorRunSettleMs = 100;

}  // namespace kvmgr
