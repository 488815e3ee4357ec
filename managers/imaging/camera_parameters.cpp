// The camera parameters file: every parameter of an image source from
// "CAL.INI", with the two thresholds and the UV gain factors from "Device.ini".
// The compiled-in values are the keys' defaults, and several defaults are
// computed from keys read before them, so the order of the reads matters.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "managers/imaging/camera_kinds.h"
#include "managers/imaging/camera_parameters.h"
#include "managers/imaging/image_source.h"
#include "platform/ini_file.h"

namespace kvmgr {
namespace {

constexpr const char* kGeneral = "General Parameters";
constexpr uint32_t kTextValueBytes = 10;  // at most nine characters of a value count

std::string formatInt(long value) { return std::to_string(value); }

std::string formatDouble(double value) {
    char text[64];
    std::snprintf(text, sizeof text, "%.5f", value);
    return text;
}

std::string readText(const char* section, const char* key, const std::string& fallback, const std::string& file) {
    char buffer[kTextValueBytes] = {};
    platform::ini::getString(section, key, fallback.c_str(), buffer, sizeof buffer, file.c_str());
    return buffer;
}

bool uvColourBalance(uint32_t level) {
    const bool uvLevel = level == 4 || (level >= 30 && level <= 34) || (level >= 105 && level <= 114);
    return uvLevel || ((IsUvImageFitted(level) || IsIrImageFitted(level)) && IsUvOverlayFitted(level)) ||
           IsUvCapableLevel(level, true);
}

}  // namespace

void WriteIniByte(const std::string& file, const char* section, const char* key, uint8_t value) {
    platform::ini::writeString(section, key, formatInt(value), file);
}
void WriteIniUShort(const std::string& file, const char* section, const char* key, uint16_t value) {
    platform::ini::writeString(section, key, formatInt(value), file);
}
void WriteIniShort(const std::string& file, const char* section, const char* key, int16_t value) {
    platform::ini::writeString(section, key, formatInt(value), file);
}
void WriteIniDouble(const std::string& file, const char* section, const char* key, double value) {
    platform::ini::writeString(section, key, formatDouble(value), file);
}

void CImageSource::WriteIniValue(const char* section, const char* key, const std::string& value) {
    if (writeBack == 0 || writeBackFile.empty()) return;
    platform::ini::writeString(writeBackSection.empty() ? std::string(section) : writeBackSection, key, value,
                               writeBackFile);
}

uint8_t CImageSource::ReadIniByte(const char* section, const char* key, uint8_t fallback) {
    const auto v = static_cast<uint8_t>(platform::ini::getInt(section, key, fallback, iniFile.c_str()));
    WriteIniValue(section, key, formatInt(v));
    return v;
}

int32_t CImageSource::ReadIniInt(const char* section, const char* key, int32_t fallback) {
    const auto v = static_cast<uint16_t>(platform::ini::getInt(section, key, fallback, iniFile.c_str()));
    WriteIniValue(section, key, formatInt(v));
    return v;
}

int16_t CImageSource::ReadIniShort(const char* section, const char* key, int16_t fallback) {
    const auto v = static_cast<int16_t>(std::atoi(readText(section, key, formatInt(fallback), iniFile).c_str()));
    WriteIniValue(section, key, formatInt(v));
    return v;
}

double CImageSource::ReadIniDouble(const char* section, const char* key, double fallback) {
    const double v = ReadIniDoubleQuiet(section, key, fallback);
    WriteIniValue(section, key, formatDouble(v));
    return v;
}

double CImageSource::ReadIniDoubleQuiet(const char* section, const char* key, double fallback) {
    return std::strtod(readText(section, key, formatDouble(fallback), iniFile).c_str(), nullptr);
}

bool CImageSource::LoadParameters(const std::string& cal, const std::string& deviceIni) {
    writeBack = 0;
    iniFile = cal;
    // The write-back file: the path in upper case with the side word and "_"
    // before the file name.
    {
        std::string upper = cal;
        std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
        const std::size_t slash = upper.find_last_of("\\/");
        const std::size_t at = slash == std::string::npos ? 0 : slash + 1;
        writeBackFile = upper.substr(0, at) + SideWord() + "_" + upper.substr(at);
    }
    const std::string klass = GetClassName();
    const char* cls = klass.c_str();
    const std::string sideWord = SideWord();
    const auto sideKey = [&](const char* key) { return sideWord + key; };
    const auto u16 = [&](const char* section, const char* key, uint16_t& field) {
        writeBackSection = section;
        field = static_cast<uint16_t>(ReadIniInt(section, key, field));
    };
    const auto u8 = [&](const char* section, const char* key, uint8_t& field) {
        writeBackSection = section;
        field = ReadIniByte(section, key, field);
    };
    const auto s16 = [&](const char* section, const char* key, int16_t& field) {
        writeBackSection = section;
        field = ReadIniShort(section, key, field);
    };
    const auto dbl = [&](const char* section, const char* key, double& field) {
        writeBackSection = section;
        field = ReadIniDouble(section, key, field);
    };

    u16(kGeneral, "TopPixel", TopPixel);
    u16(kGeneral, "BottomPixel", BottomPixel);
    u16(kGeneral, "ValidEndpointTolerance", ValidEndpointTolerance);
    u16(kGeneral, "MinFieldOfView", MinFieldOfView);
    u16(kGeneral, "MaxFieldOfView", MaxFieldOfView);
    u8(kGeneral, "MaxIterations", MaxIterations);
    u8(kGeneral, "SamplesPerScan", SamplesPerScan);
    u16(kGeneral, "BorderSpan", BorderSpan);
    u8(kGeneral, "DebugLog", DebugLog);
    u8(kGeneral, "TopBottomThreshold", TopBottomThreshold);
    u8(kGeneral, "LeftRightThreshold", LeftRightThreshold);
    if (!deviceIni.empty()) {
        TopBottomThreshold = static_cast<uint8_t>(
            platform::ini::getInt("Image Parameters", "TopBottomThreshold", TopBottomThreshold, deviceIni.c_str()));
        LeftRightThreshold = static_cast<uint8_t>(
            platform::ini::getInt("Image Parameters", "LeftRightThreshold", LeftRightThreshold, deviceIni.c_str()));
    }
    u16(kGeneral, "MaximumWhiteValuePossible", MaximumWhiteValuePossible);
    u16(kGeneral, sideKey("TopFieldOfView").c_str(), TopFieldOfView);
    u16(kGeneral, sideKey("BottomFieldOfView").c_str(), BottomFieldOfView);

    u16(cls, "MinDelay", MinDelay);
    s16(cls, "MinOffset", MinOffset);
    s16(cls, "MaxOffset", MaxOffset);
    BlackDac = static_cast<int16_t>((MinOffset + MaxOffset) / 2);
    s16(cls, "BlackDac", BlackDac);
    u8(cls, "MinGain", MinGain);
    u8(cls, "MaxGain", MaxGain);
    u8(cls, "IllumAdjustGain", IllumAdjustGain);
    u16(cls, "IllumAdjustPulseWidth", IllumAdjustPulseWidth);
    u8(cls, "IllumAdjustMaxSpan", IllumAdjustMaxSpan);
    u8(cls, "IllumAdjustSpanTolerance", IllumAdjustSpanTolerance);
    IllumAdjustMinSpan = static_cast<uint8_t>(std::min<uint32_t>(
        IllumAdjustMinSpan, (100u - std::min<uint32_t>(IllumAdjustSpanTolerance, 100)) * IllumAdjustMaxSpan / 100));
    u8(cls, "IllumAdjustMinSpan", IllumAdjustMinSpan);
    u16(cls, "MaxPulseWidthGray", MaxPulseWidthGray);
    u16(cls, "MaxPulseWidthColor", MaxPulseWidthColor);
    u8(cls, "MinSpanMean", MinSpanMean);
    u8(cls, "MinSpan", MinSpan);
    u8(cls, "DesiredBlack", DesiredBlack);
    u8(cls, "BlackTolerance", BlackTolerance);
    u8(cls, "DesiredWhite", DesiredWhite);
    u8(cls, "WhiteTolerance", WhiteTolerance);
    u8(cls, "DesiredNormWhite", DesiredNormWhite);
    u8(cls, "DesiredNormBlack", DesiredNormBlack);

    const std::string balance = uvColourBalance(hardwareLevel)
                                    ? (hardwareLevel >= 85 && hardwareLevel <= 159 ? "Zentor UV CIS Parameters"
                                                                                   : "UV CIS Parameters")
                                    : klass;
    const char* bal = balance.c_str();
    u16(bal, "ColorBalanceCoefficientRed", ColorBalanceCoefficientRed);
    u16(bal, "ColorBalanceCoefficientGreen", ColorBalanceCoefficientGreen);
    u16(bal, "ColorBalanceCoefficientBlue", ColorBalanceCoefficientBlue);
    u16(bal, sideKey("ColorBalanceCoefficientRed").c_str(), ColorBalanceCoefficientRed);
    u16(bal, sideKey("ColorBalanceCoefficientGreen").c_str(), ColorBalanceCoefficientGreen);
    u16(bal, sideKey("ColorBalanceCoefficientBlue").c_str(), ColorBalanceCoefficientBlue);
    u8(cls, "LampWarmUp", LampWarmUp);
    if (BorderSpan < ValidEndpointTolerance + MinSpan) BorderSpan = static_cast<uint16_t>(ValidEndpointTolerance + MinSpan);
    u8(cls, "UseDefaultSettings", UseDefaultSettings);
    u8(cls, "UseExistingNormTables", UseExistingNormTables);

    const std::string mode = sideWord + (colourMode != 0 ? "Color" : "Gray");
    const auto modeKey = [&](const char* key) { return mode + key; };
    auto& p = iniPulseWidths;
    if (colourMode == 0) {
        p[kRedDelay] = MinDelay;
        u16(cls, modeKey("RedDelayPulseWidth").c_str(), p[kRedDelay]);
        u16(cls, modeKey("RedHighPulseWidth").c_str(), p[kRedHigh]);
        p[kGreenDelay] = static_cast<uint16_t>(p[kRedDelay] + p[kRedHigh]);
        u16(cls, modeKey("GreenDelayPulseWidth").c_str(), p[kGreenDelay]);
        u16(cls, modeKey("GreenHighPulseWidth").c_str(), p[kGreenHigh]);
        p[kBlueDelay] = static_cast<uint16_t>(p[kGreenDelay] + p[kGreenHigh]);
        u16(cls, modeKey("BlueDelayPulseWidth").c_str(), p[kBlueDelay]);
        u16(cls, modeKey("BlueHighPulseWidth").c_str(), p[kBlueHigh]);
    } else {
        p[kRedDelay] = p[kGreenDelay] = p[kBlueDelay] = MinDelay;
        u16(cls, modeKey("RedDelayPulseWidth").c_str(), p[kRedDelay]);
        u16(cls, modeKey("RedHighPulseWidth").c_str(), p[kRedHigh]);
        u16(cls, modeKey("GreenDelayPulseWidth").c_str(), p[kGreenDelay]);
        u16(cls, modeKey("GreenHighPulseWidth").c_str(), p[kGreenHigh]);
        u16(cls, modeKey("BlueDelayPulseWidth").c_str(), p[kBlueDelay]);
        u16(cls, modeKey("BlueHighPulseWidth").c_str(), p[kBlueHigh]);
    }
    for (int s = 0; s < kCameraSections; ++s) {
        const std::string key = modeKey("Gain") + std::to_string(s);
        u8(cls, key.c_str(), gains[s]);
    }
    for (int s = 0; s < kCameraSections; ++s) {
        const std::string key = modeKey("Offset") + std::to_string(s);
        s16(cls, key.c_str(), offsets[s]);
    }
    dbl(cls, "ReferenceVariation", ReferenceVariation);
    double speed = grayTrackSpeed;
    dbl(cls, "GrayscaleTrackSpeed", speed);
    SetLineSpeed(speed, false);
    speed = colourTrackSpeed;
    dbl(cls, "ColorTrackSpeed", speed);
    SetLineSpeed(speed, true);
    if (IsKindOf("CUVImageSource")) {
        dbl(cls, "UVGainFactor", UVGainFactor);
        UVGainFactorIDCard = UVGainFactor;
        if (!deviceIni.empty()) {
            const std::string section = sideWord + " Image Parameters";
            const std::string saved = iniFile;
            iniFile = deviceIni;
            UVGainFactor = ReadIniDoubleQuiet(section.c_str(), "UVGainFactor", UVGainFactor);
            UVGainFactorIDCard = ReadIniDoubleQuiet(section.c_str(), "UVGainFactorIDCard", UVGainFactorIDCard);
            iniFile = saved;
        }
    }
    // A class section overrides "General Parameters".
    u16(cls, "TopPixel", TopPixel);
    u16(cls, "BottomPixel", BottomPixel);
    u16(cls, sideKey("TopFieldOfView").c_str(), TopFieldOfView);
    u16(cls, sideKey("BottomFieldOfView").c_str(), BottomFieldOfView);
    u16(cls, "MinFieldOfView", MinFieldOfView);
    u16(cls, "MaxFieldOfView", MaxFieldOfView);
    writeBack = 0;
    return false;
}

bool LoadCalibrationParameters(CImageSource& source, uint8_t colourMode) {
    source.colourMode = colourMode;
    const std::string manager = source.device ? source.device->managerFolder() : std::string();
    const std::string root = source.device ? source.device->writeRoot() : std::string();
    return source.LoadParameters(manager + "\\HVE\\CAL.INI", root + "\\BIN\\Device.ini");
}

}  // namespace kvmgr
