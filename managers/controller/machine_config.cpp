/*
 * Turns application settings, machine facts and the track section of the device INI into the
 * parameters that configure the machine. The result of readTrackSpeedSettings goes into
 * buildConfigureMachine, which settles the cameras first, then the fast flag that depends on them,
 * then the speed words that depend on that flag, and applies the adding-machine overrides last.
 * motorOnTimeKey is separate and picks a setting name with its number from similar facts. No state
 * is kept between calls.
 */
#include "managers/controller/machine_config.h"

#include <string>

#include "managers/shell/application_settings.h"
#include "platform/ini_file.h"

namespace kvmgr {

namespace {

constexpr const char* kTrackSection = "Track";

// The two words belong together and are copied as a pair from one table row, so a and b must not
// be taken from different rows.
struct SpeedWords {
    uint32_t a;
    uint32_t b;
};

// Words by rated speed: F clear, F set, and what machine type 2 uses instead.
struct RatedSpeedRow {
    int32_t rated;
    SpeedWords slow, fast;
    // When false, type 2 uses slow and fast like the other types and the empty pairs after it are
    // not read.
    bool type2Differs;
    SpeedWords type2Slow, type2Fast;
};
constexpr RatedSpeedRow kRatedSpeedRows[] = {
    {45, {40775, 1675}, {82435, 2204}, false, {}, {}},
    {55, {27403, 1506}, {61489, 1938}, false, {}, {}},
    {60, {22389, 1442}, {53634, 1839}, false, {}, {}},
    {70, {14509, 1342}, {41291, 1682}, true, {14509, 1342}, {14509, 1342}},
    {80, {8600, 1267}, {32034, 1564}, true, {8600, 1267}, {8600, 1267}},
    {120, {8600, 1267}, {10433, 1290}, true, {14509, 1342}, {14509, 1342}},
    {155, {8600, 1267}, {1793, 1180}, false, {}, {}},
};
constexpr SpeedWords kOtherSpeedSlow{77546, 2142};
constexpr SpeedWords kOtherSpeedFast{140036, 2936};

// Throughput below the rated speed: words when fast (F and not type 2), and
// otherwise (absent: unchanged).
struct ThroughputRow {
    int32_t throughput;
    SpeedWords fast;
    bool slowApplies;
    SpeedWords slow;
};
constexpr ThroughputRow kThroughputRows[] = {
    {45, {82435, 2204}, true, {40775, 1675}},  {55, {61489, 1938}, true, {27403, 1506}},
    {60, {53634, 1839}, true, {22389, 1442}},  {65, {46988, 1754}, true, {18146, 1388}},
    {70, {41291, 1682}, true, {14509, 1342}},  {75, {36354, 1619}, true, {11358, 1302}},
    {80, {32034, 1564}, true, {8600, 1267}},   {85, {28222, 1516}, false, {}},
    {90, {24833, 1473}, false, {}},            {95, {21802, 1434}, false, {}},
    {100, {19073, 1400}, false, {}},           {105, {16605, 1368}, false, {}},
    {110, {14360, 1340}, false, {}},           {115, {12311, 1314}, false, {}},
};
// Kept out of kThroughputRows because it applies to type 3 alone, and only when fast.
constexpr int32_t kThroughputType3Only = 120;
constexpr SpeedWords kThroughput120Type3{10433, 1290};
constexpr int32_t kFastRatedMinimum = 120;
constexpr int32_t kFastThroughputAbove = 80;
constexpr uint8_t kMachineType2 = 2;
constexpr uint8_t kMachineType3 = 3;
constexpr uint8_t kMachineType4 = 4;

bool deviceRequested(const ApplicationSettings& s, int index) {
    return s.images[index].compressionType != kCompressionOff;
}

}  // namespace

// The machine type matters only for the default throughput, used when the INI has no
// ThroughputSetting.
TrackSpeedSettings readTrackSpeedSettings(std::string_view deviceIni, uint8_t machineType) {
    TrackSpeedSettings track;
    track.DisableAutoFlagOpen = platform::ini::getInt(kTrackSection, "DisableAutoFlagOpen", 0, deviceIni);
    track.RunAt25IPS = platform::ini::getInt(kTrackSection, "RunAt25IPS", 0, deviceIni);
    track.ThroughputSetting = platform::ini::getInt(
        kTrackSection, "ThroughputSetting",
        machineType == kMachineType3 ? kDefaultThroughputType3 : kDefaultThroughputOther, deviceIni);
    return track;
}

// The second front and rear images count only for kCompressionColourGreyHigh, while the first ones
// count for kCompressionColourGrey too. The other image slots are not looked at.
bool colourImagesRequested(const ApplicationSettings& s) {
    const auto type = [&](int i) { return s.images[i].compressionType; };
    return type(kFrontImage1) == kCompressionColourGrey ||
           type(kFrontImage1) == kCompressionColourGreyHigh ||
           type(kFrontImage2) == kCompressionColourGreyHigh ||
           type(kRearImage1) == kCompressionColourGrey ||
           type(kRearImage1) == kCompressionColourGreyHigh ||
           type(kRearImage2) == kCompressionColourGreyHigh;
}

ConfigureMachineParams buildConfigureMachine(const ApplicationSettings& s, const MachineFacts& facts,
                                             const TrackSpeedSettings& track) {
    // Zeroed first, so fields that the branches below skip stay 0, such as pageFrank for types
    // other than 2.
    ConfigureMachineParams p{};
    bool ocrReader = false;
    for (const ReaderSettings& reader : s.readers) ocrReader = ocrReader || isOcrReaderType(reader.type);
    // An OCR reader needs the front camera even when all front images are off.
    p.frontCamera = deviceRequested(s, kFrontImage1) || deviceRequested(s, kFrontImage2) ||
                    deviceRequested(s, kFrontImage3) || deviceRequested(s, kFrontColour) ||
                    deviceRequested(s, kFrontUv) || ocrReader;
    p.rearCamera = deviceRequested(s, kRearImage1) || deviceRequested(s, kRearImage2) || deviceRequested(s, kRearColour);

    const bool colour = colourImagesRequested(s);
    const bool type2 = facts.machineType == kMachineType2;
    const int32_t rated = facts.ratedSpeed;
    const int32_t throughput = track.ThroughputSetting;

    // The order matters, as later lines override earlier ones: type 2 is always set fast here, yet
    // colour images or an adding machine tape still clear it, and so does the feature byte test,
    // which needs the camera flags from above.
    bool fast = track.RunAt25IPS != 0;
    if (rated >= kFastRatedMinimum && throughput > kFastThroughputAbove) fast = true;
    if (type2) fast = true;
    if (colour || s.AddingMachineTape != 0) fast = false;
    if ((facts.featureByte4 == 1 || facts.featureByte4 == 2) && s.IncreasedThroughputUV == 0 &&
        (p.frontCamera || p.rearCamera))
        fast = false;

    // Stays in force for a rated speed without a row: rated 100 and not fast gives 77546 and 2142.
    SpeedWords words = fast ? kOtherSpeedFast : kOtherSpeedSlow;
    for (const RatedSpeedRow& row : kRatedSpeedRows) {
        if (row.rated != rated) continue;
        if (type2 && row.type2Differs)
            words = fast ? row.type2Fast : row.type2Slow;
        else
            words = fast ? row.fast : row.slow;
    }
    // A throughput below the rated speed replaces the words just chosen, if its row has a pair for
    // this case. Rated 155 with throughput 90 and fast goes from 1793, 1180 to 24833, 1473; when
    // not fast it keeps 8600, 1267, because that row has no slow pair.
    if (throughput < rated) {
        // Type 2 reads the slow column here even while fast is set, and p.fast still reports the
        // flag itself.
        const bool fastWords = fast && !type2;
        for (const ThroughputRow& row : kThroughputRows) {
            if (row.throughput != throughput) continue;
            if (fastWords)
                words = row.fast;
            else if (row.slowApplies)
                words = row.slow;
        }
        // Being below the rated speed, 120 is reached only with rated 155 among the listed speeds,
        // where it replaces 1793, 1180 with 10433, 1290.
        if (throughput == kThroughputType3Only && fast && facts.machineType == kMachineType3)
            words = kThroughput120Type3;
    }

    const bool type34 = facts.machineType == kMachineType3 || facts.machineType == kMachineType4;
    p.stampFitted = facts.stampFitted;
    p.endorse = facts.endorserFitted;
    p.speedA = words.a;
    p.speedB = words.b;
    p.fast = fast;
    // A tape value of 2 gives class 3 and any other nonzero value class 2, whatever the machine
    // type. Without a tape, types 2, 3 and 4 give 1 and the rest 0.
    if (s.AddingMachineTape == 2)
        p.machineClass = 3;
    else if (s.AddingMachineTape != 0)
        p.machineClass = 2;
    else
        p.machineClass = (type2 || type34) ? 1 : 0;
    if (type2) {
        p.pageFrank = s.PAGEPRESETFRANK != 0 && facts.stampFitted != 0;
        p.pageEndorse = s.PAGEPRESETENDORSEMENT != 0 && facts.endorserFitted != 0;
    } else if (type34) {
        // For types 3 and 4 a fitted endorser is not enough: something must ask for endorsement,
        // and feeding from the ID card rules it out. The result replaces the fitted value stored
        // in p.endorse above.
        const bool endorse = (s.PRESETENDORSEMENT != 0 || facts.receiptActive ||
                              (s.options & 0x4) != 0) &&
                             facts.endorserFitted != 0 && !facts.feedingFromIdCard;
        p.endorse = endorse;
        p.pageEndorse = endorse;
    }
    p.disableButtonClear = s.DISABLEBUTTONCLEAR != 0;
    p.disableAutoFlagOpen = static_cast<uint8_t>(track.DisableAutoFlagOpen);
    p.lowResolution = s.imageResolution == static_cast<int32_t>(kResolution300Dpi) && !colour && !type2;
    // Must stay after the type branches, since it clears the stamp and endorse fields that they
    // may have set.
    if (s.AddingMachineTape != 0) {
        p.stampFitted = 0;
        p.endorse = 0;
        p.pageFrank = 0;
        p.pageEndorse = 0;
        p.zero20 = 0;
    }
    return p;
}

// The order of the tests decides which arguments count: type 2 looks only at fast, a tape then
// wins over the rest, and types 3 and 4 look only at colour. Type 3 without tape or colour gives
// 1200 even when fast is false.
MotorOnTime motorOnTimeKey(uint8_t machineType, bool fast, bool addingMachineTape, bool colour) {
    if (machineType == kMachineType2)
        return fast ? MotorOnTime{"MotorOnTime_Fast_Dravel", 2100}
                    : MotorOnTime{"MotorOnTime_Slow_Dravel", 4200};
    if (addingMachineTape) return {"MotorOnTime_Slow_AddingMachineTape", 5500};
    if (machineType == kMachineType3 || machineType == kMachineType4)
        return colour ? MotorOnTime{"MotorOnTime_Color_Zentor", 3000}
                      : MotorOnTime{"MotorOnTime_Fast_OrvNol", 1200};
    return fast ? MotorOnTime{"MotorOnTime_Fast_OrvNol", 1200}
                : MotorOnTime{"MotorOnTime_Slow_OrvNol", 1800};
}

}  // namespace kvmgr
