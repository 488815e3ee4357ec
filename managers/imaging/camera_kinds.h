// The other cameras of the scanner family, adapted from the standard one:
// the page camera (a 2592-pixel line), the ultraviolet camera, the Zentor
// camera (one section, one gain, a signed offset and a clamp level) and the
// Zentor camera with an ultraviolet colour balance; and the predicates about
// the hardware level and the fitted devices that the camera code consults.
#pragma once

#include <cstdint>
#include <string>

#include "managers/imaging/image_source.h"

namespace kvmgr {

inline constexpr int16_t kZentorClampStep = 153;  // offset counts worth one clamp level

class CPageImageSource : public virtual CImageSource {
public:
    CPageImageSource();
    bool IsKindOf(std::string_view name) override;
    std::string GetClassName() override;
    std::unique_ptr<CDocImage> NewDocImage(bool front, bool mirror, int32_t horizontal, int32_t grey, bool colour,
                                           uint8_t keptFlag, int32_t vertical) override;
    std::unique_ptr<CDocImage> NewDocImageFromBuffer(const uint8_t* raw, int32_t lines, int32_t lineLength, bool front,
                                                     bool mirror, int32_t horizontal, int32_t grey, bool colour,
                                                     int32_t vertical, bool* success) override;
};

class CUVImageSource : public virtual CImageSource {
public:
    CUVImageSource();
    uint8_t ComputeWhiteBalance(bool firstPass, uint8_t* out) override;
    bool IsKindOf(std::string_view name) override;
    std::string GetClassName() override;
};

class CZentorImageSource : public virtual CImageSource {
public:
    CZentorImageSource();
    // Its own operations, in slot order.
    virtual double GainFactor(uint8_t gain);
    virtual uint8_t GetClampLevel();
    virtual uint16_t GetOffsetCode(int section);
    virtual uint16_t GetGain(int section);
    virtual void SetClampLevel(uint8_t level);

    bool GetLevelsFlag() override;
    void PrintGainOffset(std::FILE* file) override;
    void GetGainsOffsets(uint8_t* record, bool swap) override;
    bool IsKindOf(std::string_view name) override;
    bool GenerateNormTable(int colourIndex) override;
    std::string GetClassName() override;
    uint8_t AdjustGain(bool firstPass) override;
    void SetLevelsFlag(uint8_t value) override;
    void SetOffsets(const uint8_t* record, bool swap) override;
    void SetGains(const uint8_t* record, bool swap) override;
    bool IncrementOffset(int section) override;
    bool DecrementOffset(int section) override;

    uint8_t maximumClampLevel = 15;
    uint8_t minimumClampLevel = 0;
    uint8_t clampRegister = 178;
    uint8_t controlRegister = 66;
};

class CZentorUVImageSource : public CZentorImageSource, public CUVImageSource {
public:
    CZentorUVImageSource();
    uint8_t ComputeColorBalance(bool firstPass) override;
    bool IsKindOf(std::string_view name) override;
    uint16_t PulseWidthForSpeed(double speed, bool colour) override;
    std::string GetClassName() override;
};

// The searches' one step: 0 inside the window, 1 moved, 2 and 3 at the low
// and high bound.
int GainSearchStep(int32_t measured, int32_t lower, int32_t upper, uint8_t& gain, uint8_t& low, uint8_t& high);
int SpanSearchStep(int32_t target, int32_t tolerance, uint16_t& pulse, int32_t measured, uint16_t& low,
                   uint16_t& high);

// True when the raw lines of the current hardware level arrive in plane order in this mode.
bool IsLineInterleavedColour(bool colour);
bool IsUvCapableLevel(uint32_t level, bool checkFitted);
// What the fitted-configuration file of the manager folder reports.
bool IsUvImageFitted(uint32_t level);
bool IsIrImageFitted(uint32_t level);
bool IsUvOverlayFitted(uint32_t level);
// The manager folder (the write base folder followed by "\Quindle\").
void SetCameraManagerFolder(std::string folder);

}  // namespace kvmgr
