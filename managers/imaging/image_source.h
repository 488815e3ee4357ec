// The camera of one side: a contact image sensor line read in sections, each
// with its gain and offset, lit by three LEDs whose pulse widths set the
// exposure. This is the base the camera kinds (camera_kinds.h) build on. The
// slot order below is final.
//
// Where the operations live: the parameter file in camera_parameters.cpp, the
// calibration run in camera_calibration.cpp, the normalisation tables in
// norm_tables.cpp, the calibration kept in the scanner in
// stored_calibration.cpp, the factory and the track commands in
// camera_commands.cpp.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "managers/controller/commands/tc_result.h"
#include "managers/imaging/camera_device.h"
#include "managers/imaging/doc_image.h"

namespace kvmgr {

inline constexpr int kCameraSections = 3;
inline constexpr int kCameraColumns = 4;  // red, green, blue, gray
inline constexpr int kCameraRows = 6;     // black, white, span, capture, second and third sample
inline constexpr int kColourGray = 3;
inline constexpr uint32_t kCaptureLines = 256;
inline constexpr std::size_t kGainBiasBytes = 2592;
inline constexpr std::size_t kLevelsRecordBytes = 6;
inline constexpr std::size_t kStoredLevelsBytes = 14;
inline constexpr std::size_t kStoredBlockBytes = 2044;  // a table without its closing checksum
inline constexpr uint32_t kStoredLineBytes = 2592;
inline constexpr uint16_t kCalibrationSampleLines = 32;

enum CameraRow { kRowBlack = 0, kRowWhite = 1, kRowSpan = 2, kRowCapture = 3, kRowSample2 = 4, kRowSample3 = 5 };
enum PulseIndex { kRedDelay = 0, kRedHigh = 1, kGreenDelay = 2, kGreenHigh = 3, kBlueDelay = 4, kBlueHigh = 5 };

// The process-wide hardware level (byte 92 of the machine capability record);
// the machine-capabilities command stores it.
void SetCameraHardwareLevel(uint32_t level);
uint32_t CameraHardwareLevel();

// A normalisation table's entry: the output level of input `level` for a pixel
// with black reference `black` and span `span` (1 to 255), stretched by
// `scale` (-64770 to 255) and `gain` above `base`; at most 255, and `base` at or
// below the black.
int NormTableLevel(int level, int black, int scale, int span, int base, double gain);

class CImageSource {
public:
    CImageSource();
    CImageSource(const CImageSource&) = delete;
    CImageSource& operator=(const CImageSource&) = delete;

    // ---- The 34 operations, in slot order --------------------------------------------
    virtual uint8_t ComputeWhiteBalance(bool firstPass, uint8_t* out);                      // 0
    virtual uint8_t ComputeColorBalance(bool firstPass);                                    // 1
    virtual uint8_t AdjustIllumination(bool firstPass);                                     // 2
    virtual bool GetLevelsFlag();                                                           // 3
    virtual void PrintGainOffset(std::FILE* file);                                          // 4
    virtual void GetGainsOffsets(uint8_t* record, bool swap);                               // 5
    virtual uint32_t GetCaptureBufferSize();                                                // 6
    virtual void SetHardwareLevel(uint32_t level);                                          // 7
    virtual bool IsKindOf(std::string_view name);                                           // 8
    virtual uint16_t PulseWidthForSpeed(double speed, bool colour);                         // 9
    virtual uint32_t GetLineBytes();                                                        // 10
    virtual std::unique_ptr<CDocImage> NewDocImage(bool front, bool mirror, int32_t horizontal, int32_t grey,
                                                   bool colour, uint8_t keptFlag, int32_t vertical);  // 11
    virtual std::unique_ptr<CDocImage> NewDocImageFromBuffer(const uint8_t* raw, int32_t lines, int32_t lineLength,
                                                             bool front, bool mirror, int32_t horizontal,
                                                             int32_t grey, bool colour, int32_t vertical,
                                                             bool* success);                // 12
    virtual ~CImageSource();                                                                // 13
    virtual TcResult GetLastResult();                                                       // 14
    virtual bool GenerateNormTable(int colourIndex);                                        // 15
    virtual std::string GetClassName();                                                     // 16
    virtual bool LoadParameters(const std::string& calIni, const std::string& deviceIni);   // 17
    virtual bool SetSide(uint32_t newSide);                                                 // 18
    virtual void CalibrateLevels(TcResult* out, bool useIni, bool noLevels, uint8_t mode);  // 19
    virtual uint8_t AdjustGain(bool firstPass);                                             // 20
    virtual CDocImage* CreateWorkImage();                                                   // 21
    virtual double ReadIniDouble(const char* section, const char* key, double fallback);    // 22
    virtual int16_t ReadIniShort(const char* section, const char* key, int16_t fallback);   // 23
    virtual int32_t ReadIniInt(const char* section, const char* key, int32_t fallback);     // 24
    virtual uint8_t ReadIniByte(const char* section, const char* key, uint8_t fallback);    // 25
    virtual double ReadIniDoubleQuiet(const char* section, const char* key, double fallback);  // 26
    virtual void SetLevelsFlag(uint8_t value);                                              // 27
    virtual void SetOffsets(const uint8_t* record, bool swap);                              // 28
    virtual void SetGains(const uint8_t* record, bool swap);                                // 29
    virtual bool IncrementOffset(int section);                                              // 30
    virtual bool DecrementOffset(int section);                                              // 31
    virtual void CopyWorkBuffers();                                                         // 32
    virtual void SetLineSpeed(double speed, bool colour);                                   // 33

    // ---- Not virtual -------------------------------------------------------------------
    void AppendReport(std::string_view text);
    // Appends a report line and records the error code when none is recorded.
    void ReportError(std::string_view text, uint32_t code);
    // The console text of the calibration (the device's console, else the debug sink).
    void Print(std::string_view text);
    // Captures n lines per colour and averages them into out (one line in gray,
    // red, green and blue lines one after another in colour).
    void CaptureLines(uint8_t* out, TcResult& result, uint8_t* captureBuffer, uint16_t n);
    static void AverageLines(uint32_t n, const uint8_t* lines, uint32_t lineBytes, uint8_t* out);
    uint8_t MeanSpan(const uint8_t* span) const;
    void MeasureNormWhite();
    // The pixel range BottomPixel..TopPixel kept inside the line; empty when
    // the bounds cross.
    uint32_t FirstPixel() const;
    uint32_t LastPixel() const;  // one past the last
    uint8_t* captureBuffer() { return captureBuffer_.get(); }
    uint8_t* gainBias() { return gainBias_.get(); }

    // Normalisation tables (norm_tables.cpp).
    int GenerateNormTables(int mode);
    bool FindReferenceEdges(int colourIndex);
    void ReportSpanError(uint32_t pixel);
    int WriteNormTable(const std::string& path);
    int WriteGainBiasTable(const std::string& path);

    // The calibration run (camera_calibration.cpp).
    uint32_t CalibrationStep();
    uint8_t AdjustOffset();
    uint8_t VerifyReference();
    uint8_t SequencePulseWidths(std::array<uint16_t, 6>& pulses);
    int WriteCalibrationLog(const std::string& ini, const std::string& log, bool echo);
    int WriteCalibrationResults(const std::string& ini);
    std::string SideWord() const { return side == 2 ? "Rear" : "Front"; }

    // ---- Ours ---------------------------------------------------------------------------
    CameraDevice* device = nullptr;
    std::array<uint8_t, kStoredBlockBytes> storedLevels{};
    std::array<std::array<uint8_t, kStoredLineBytes>, 8> storedLines{};  // black r g b gray, white r g b gray
    std::string iniFile;          // the file LoadParameters reads
    std::string writeBackFile;    // where a read value is written back with the write-back flag
    std::string writeBackSection;
    // Per-section maxima of the line from BottomPixel to TopPixel; the overall one.
    uint8_t SectionMaxima(const uint8_t* line, uint8_t* sectionMaxima) const;
    uint8_t SectionMinima(const uint8_t* line, uint8_t* sectionMinima) const;
    void ComputeSpanLine(int colourIndex);
    uint8_t* line(int row, int column) { return lines_[row][column].get(); }

    // ---- Fields ---------------------------------------------------------------------------
    uint32_t weakestColour = 0;
    uint32_t colourStep = 0;
    uint32_t calibrationState = 0;
    uint8_t DesiredWhite = 233, DesiredBlack = 6, DesiredNormWhite = 233, DesiredNormBlack = 6;
    uint8_t BlackTolerance = 3, WhiteTolerance = 5;
    uint16_t pixelsPerSection = 432;
    uint8_t sections = 3;
    uint16_t TopFieldOfView = 1285, BottomFieldOfView = 10, TopPixel = 1285, BottomPixel = 10;
    uint32_t CalibrationErrorCode = 0;
    uint16_t MinFieldOfView = 1240, MaxFieldOfView = 1276, BorderSpan = 25, ValidEndpointTolerance = 2;
    uint8_t LampWarmUp = 5, MaxIterations = 9;
    uint32_t stepCounter = 0;
    uint8_t MinSpan = 113, SamplesPerScan = 32, DebugLog = 0;
    int16_t BlackDac = 100;
    uint16_t MinDelay = 79;
    int16_t MinOffset = 0, MaxOffset = 255;
    uint8_t MinGain = 0, MaxGain = 255, IllumAdjustGain = 0;
    uint16_t IllumAdjustPulseWidth = 200;
    uint8_t IllumAdjustMaxSpan = 110, IllumAdjustSpanTolerance = 5, IllumAdjustMinSpan = 104, MinSpanMean = 20;
    uint16_t ColorBalanceCoefficientRed = 333, ColorBalanceCoefficientGreen = 333, ColorBalanceCoefficientBlue = 333;
    uint8_t TopBottomThreshold = 76, LeftRightThreshold = 76;
    uint16_t MaximumWhiteValuePossible = 255;
    std::string CalibrationReport;
    std::array<uint16_t, 6> iniPulseWidths{};
    std::array<uint8_t, kCameraSections> gains{};
    std::array<int16_t, kCameraSections> offsets{};
    uint8_t UseDefaultSettings = 0, UseExistingNormTables = 0;
    std::array<uint16_t, 6> calibratedPulseWidths{};
    uint16_t pulseCeiling = 1023;
    uint16_t illuminationPulseWidth = 0;
    uint16_t delayMask = 1023;
    uint8_t writeBack = 0;
    uint8_t levelsFlag = 1;
    uint32_t captureBufferSize = 0;
    uint16_t pulseOverhead = 83;
    uint32_t resolution = 300;
    double tick = 1.2727272727272726e-07;
    uint32_t edgeThresholdPercent = 50;
    uint32_t hardwareLevel = 0;
    double colourTrackSpeed = 16.4127, grayTrackSpeed = 25.7133;
    uint32_t lineBytes = 1296;
    double ReferenceVariation = 100.0;
    std::array<uint16_t, 6> workingPulseWidths{};
    uint8_t colourMode = 0;
    uint32_t side = 0;
    std::unique_ptr<CDocImage> workImage;
    uint8_t referenceSpan = 0;
    uint32_t stepOutcome = 3;
    uint16_t MaxPulseWidthColor = 447, MaxPulseWidthGray = 934;
    uint8_t runtimeIniFromFlash = 0;
    double UVGainFactor = 4.0, UVGainFactorIDCard = 4.0;

protected:
    // Allocates the 24 lines, the capture buffer and the gain/bias table at the
    // current line length.
    void allocateLines();
    void allocateCaptureAndGainBias(std::size_t gainBiasBytes);
    // Sequences the working pulses.
    uint8_t SequencePulseWidths();
    void WriteIniValue(const char* section, const char* key, const std::string& value);

    std::array<std::array<std::unique_ptr<uint8_t[]>, kCameraColumns>, kCameraRows> lines_;
    std::unique_ptr<uint8_t[]> captureBuffer_;
    std::unique_ptr<uint8_t[]> gainBias_;
    TcResult lastResult_{};
};

// "Red", "Green", "Blue", "White" ... as for the planes.
inline const char* ColourName(int index) { return IlluminationName(index); }

}  // namespace kvmgr
