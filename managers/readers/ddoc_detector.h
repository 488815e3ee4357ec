// Double-document detection from the detector's readings: two LED and sensor
// pairs (lower, upper) facing the document, each LED cycled through eight
// drive settings. Per document the detector picks, per sensor, the setting
// whose readings lie nearest an optimum (compensation), takes a single-sheet
// reference and thresholds from the first readings, and looks for a stretch
// where both sensors leave the single-sheet band together while their
// readings change. The alternate algorithms compare with single-sheet levels
// learned from earlier documents.
//
// One instance serves the double-document thread; the parameters are loaded
// at reader set-up, before documents flow, so nothing here is locked.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace kvmgr {
class WCTrace;
}

namespace kvmgr::readers {

// Return status bits.
inline constexpr uint8_t kDdocDouble = 0x01;
inline constexpr uint8_t kDdocUpperReferenceFailed = 0x02;
inline constexpr uint8_t kDdocLowerReferenceFailed = 0x04;
inline constexpr uint8_t kDdocUpperExhausted = 0x08;
inline constexpr uint8_t kDdocLowerExhausted = 0x10;
inline constexpr uint8_t kDdocBothLow = 0x20;
inline constexpr uint8_t kDdocBothHigh = 0x40;
inline constexpr uint8_t kDdocNoData = 0x80;

inline constexpr std::size_t kDdocDetailBytes = 512;
inline constexpr int kDdocDetailReadings = 254;
inline constexpr int kDdocSettings = 8;
inline constexpr uint8_t kDdocNotChosen = 255;

// Compensation modes of the track controller's double-document set-up.
inline constexpr int kDdocCompensationNone = 0;
inline constexpr int kDdocCompensationPerDocument = 1;
inline constexpr int kDdocCompensationCalibrated = 2;
inline constexpr int kDdocCompensationFailed = 3;

// "DDOC.ini" [DoubleDocument], defaults those of the shipped file.
struct DdocParameters {
    int OffsetToNextValidData = 20;
    int NumCompensationSamples = 3;
    int ADCOptimum = 200;
    int CalibrationADCOptimum = 128;
    int MaxDeltaFromOptimumToStep = 21;
    int MaxCompensationRetries = 1;
    int NumSetDDocReferenceSamples = 3;
    int SetDocRefTestValue = 27;
    int Max1stConvReCompAttemptsBeforeBad = 2;
    int UpperHIThreshOffset = 110;
    int LowerHIThreshOffset = 110;
    int SloSensorUpOffsetDenom = 3;
    int MaxAdjSloSensorUpOffset = 5;
    int UpperLowThreshOffset = 0;
    int LowerLowThreshOffset = 0;
    int UpperHIThreshSlopeNumerator = 9;
    int LowerHiThreshSlopeNumerator = 9;
    int UpperLowThreshSlopeNumerator = 3;
    int LowerLowThreshSlopeNumerator = 3;
    int UpperHiThreshSlopeDenom = 16;
    int LowerHiThreshSlopeDenom = 16;
    int UpperLowThreshSlopeDenom = 4;
    int LowerLowThreshSlopeDenom = 4;
    int EdgeDetectTimeOut = 13;
    int EdgeDetectTimeOutBoth = 6;
    int SkipLastNSamples = 6;
    int NumEventsToDDoc = 12;
    int NumEventsToDDocBoth = 5;
    int adcDiffThreshold = 5;
    int QtailStartPostion = 1;
    int adcSlidingWindowSize = 6;
    int ThreeInchSamples = 39;
    int DetectFromStart = 1;
    int MinNumSampleSetsOrError = 39;
    int MinSamplesToConcludeEnvelope = 114;
    int OffsetToConcludeNotEnvelope = 7;
    int MaxSamplesToConcludeNotEnvelope = 121;
    int MinDocLenSamples = 55;
    int MinDocLenRemain = 55;
    int HistogramOverlap = 24;
    int PerfectOverlapAddition = 11;
    int PerfectOverlapSubtraction = 0;
    int OverlapConfirmation = 20;
    int Version = 2;
    int TraceIt = 0;
    int algorithm = 0;  // "Device.ini" [DoubleDocumentParameters] "DoubleDocumentAlgorithm"
};

// Per-document statistics.
struct DdocStatistics {
    int start = 0, end = 0;
    int lowerMin = 0, lowerMaxOfMin5 = 0;
    int upperMin = 0, upperMaxOfMin5 = 0;
};

class DdocDetector {
public:
    void setTrace(WCTrace* trace) { trace_ = trace; }

    // Reads "DDOC.ini" and "Device.ini" (Windows-style paths).
    void LoadDdocParameters(const std::string& ddocIni, const std::string& deviceIni);
    void setParameters(const DdocParameters& p) { p_ = p; }
    const DdocParameters& parameters() const { return p_; }
    void EnableAlternateDdoc();
    void disableAlternate() { alternate_ = false; }
    bool alternate() const { return alternate_; }

    void setCompensationMode(int mode) { compensationMode_ = mode; }
    int compensationMode() const { return compensationMode_; }
    // Flow start: nothing chosen yet; the learned single-sheet levels.
    void resetChosenSettings() { chosenLower_ = chosenUpper_ = kDdocNotChosen; }
    void setLearnedLevels(uint8_t lower, uint8_t upper) {
        learnedLower_ = lower;
        learnedUpper_ = upper;
    }

    // Evaluates one document; lower and upper: the LED levels (in for the
    // calibrated mode, out for per-document compensation).
    uint8_t ParseAndRun(std::span<const uint8_t> data, std::span<uint8_t, kDdocDetailBytes> detail, uint8_t& lower,
                        uint8_t& upper);

    const DdocStatistics& statistics() const { return stats_; }
    uint8_t chosenLower() const { return chosenLower_; }
    uint8_t chosenUpper() const { return chosenUpper_; }
    int setCount() const { return sets_; }
    // Reading of setting s (0-7), sensor 0 lower / 1 upper, set i; 0 outside.
    int reading(int s, int sensor, int i) const;
    int ledValue(int s) const { return s >= 0 && s < kDdocSettings ? led_[static_cast<std::size_t>(s)] : 0; }

private:
    struct Sensor {
        int step = 2, bestDiff = 255, level = 4, mean = 0, high = 0, low = 0;
        bool edge = false, exhausted = false, active = true, failed = false;
        int attempts = 0, best = 255, limit = 1, previousBest = 0, compensatedLed = 0, meanAtBest = 0;
        int workingHigh = 0;
        bool halved = false;
    };

    int& cell(int s, int sensor, int i);
    int at(int s, int sensor, int i) const;
    void boundsError(const char* format, int value);
    uint8_t runDdocCode(int mode);
    void doCompensate(int mode);
    void setSensorLevels();
    void updateSensor(int sensor);
    void adjustSampleData(int sensor);
    void calibratedPreparation(int sensor, int value);
    void firstConversion(uint8_t& status);
    void setReference(int sensor);
    int stateOf(int x) const;
    void windowDetection(uint8_t& status, int algorithm, int timeout, int events);
    void doDetection(uint8_t& status, int algorithm);
    bool alternateAlgorithm(uint8_t& status, int algorithm, bool afterRun);
    int lowerOrUpperMin(int sensor) const { return sensor == 0 ? stats_.lowerMin : stats_.upperMin; }

    DdocParameters p_;
    WCTrace* trace_ = nullptr;
    bool alternate_ = false;
    int compensationMode_ = 0;
    uint8_t chosenLower_ = kDdocNotChosen, chosenUpper_ = kDdocNotChosen;
    uint8_t learnedLower_ = 255, learnedUpper_ = 255;
    uint8_t calibratedLower_ = 0, calibratedUpper_ = 0;

    // Per document: series [setting 0-8][sensor][set], N + 1 each.
    int sets_ = 0;
    std::vector<int> series_;
    std::array<int, kDdocSettings> led_{};
    std::array<std::array<int, 2>, 9> rise_{};
    std::array<Sensor, 2> sensor_{};
    std::vector<uint8_t> edgeFlags_[2];
    int optimum_ = 200;
    int recordedX_ = -1, recordedState_ = 0;
    int compensation_[2] = {0, 0};  // lower, upper
    DdocStatistics stats_;
};

}  // namespace kvmgr::readers
