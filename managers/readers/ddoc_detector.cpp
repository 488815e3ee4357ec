#include "managers/readers/ddoc_detector.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "managers/shell/wc_trace.h"
#include "platform/ini_file.h"

namespace kvmgr::readers {

namespace {

constexpr int kTraceUpdateEnter = 407, kTraceUpdateLeave = 408, kTraceFound = 412, kTraceFirstConversion = 419;
constexpr int kTraceRunEnter = 422, kTraceRunLeave = 423, kTraceParseEnter = 424, kTraceSeries = 425;
constexpr int kTraceParseLeave = 426, kTraceAdjust = 427, kTraceBounds = 428;
constexpr int kAlternateAlgorithmBase = 1234;
constexpr int kAdjusted = 8;  // the series index of the adjusted readings
constexpr int kRiseRecordBytes = 20;
constexpr int kLongRun = 40;
constexpr int kState0 = 0, kStateBothLow = 5, kStateBothHigh = 10;

bool validAlgorithm(int a) { return (a >= 0 && a <= 2) || (a >= 6 && a <= 8) || (a >= 1234 && a <= 1236); }

int roundedDiv(double v) { return static_cast<int>(std::lround(v)); }

}  // namespace

void DdocDetector::LoadDdocParameters(const std::string& ddocIni, const std::string& deviceIni) {
    DdocParameters d;
    const auto get = [&](const char* key, int fallback) {
        return platform::ini::getInt("DoubleDocument", key, fallback, ddocIni.c_str());
    };
#define ZQ_DDOC_KEY(name) d.name = get(#name, d.name)
    ZQ_DDOC_KEY(OffsetToNextValidData);
    ZQ_DDOC_KEY(NumCompensationSamples);
    ZQ_DDOC_KEY(ADCOptimum);
    ZQ_DDOC_KEY(CalibrationADCOptimum);
    ZQ_DDOC_KEY(MaxDeltaFromOptimumToStep);
    ZQ_DDOC_KEY(MaxCompensationRetries);
    ZQ_DDOC_KEY(NumSetDDocReferenceSamples);
    ZQ_DDOC_KEY(SetDocRefTestValue);
    ZQ_DDOC_KEY(Max1stConvReCompAttemptsBeforeBad);
    ZQ_DDOC_KEY(UpperHIThreshOffset);
    ZQ_DDOC_KEY(LowerHIThreshOffset);
    ZQ_DDOC_KEY(SloSensorUpOffsetDenom);
    ZQ_DDOC_KEY(MaxAdjSloSensorUpOffset);
    ZQ_DDOC_KEY(UpperLowThreshOffset);
    ZQ_DDOC_KEY(LowerLowThreshOffset);
    ZQ_DDOC_KEY(UpperHIThreshSlopeNumerator);
    ZQ_DDOC_KEY(LowerHiThreshSlopeNumerator);
    ZQ_DDOC_KEY(UpperLowThreshSlopeNumerator);
    ZQ_DDOC_KEY(LowerLowThreshSlopeNumerator);
    ZQ_DDOC_KEY(UpperHiThreshSlopeDenom);
    ZQ_DDOC_KEY(LowerHiThreshSlopeDenom);
    ZQ_DDOC_KEY(UpperLowThreshSlopeDenom);
    ZQ_DDOC_KEY(LowerLowThreshSlopeDenom);
    ZQ_DDOC_KEY(EdgeDetectTimeOut);
    ZQ_DDOC_KEY(EdgeDetectTimeOutBoth);
    ZQ_DDOC_KEY(SkipLastNSamples);
    ZQ_DDOC_KEY(NumEventsToDDoc);
    ZQ_DDOC_KEY(NumEventsToDDocBoth);
    ZQ_DDOC_KEY(adcDiffThreshold);
    ZQ_DDOC_KEY(QtailStartPostion);
    ZQ_DDOC_KEY(adcSlidingWindowSize);
    ZQ_DDOC_KEY(ThreeInchSamples);
    ZQ_DDOC_KEY(DetectFromStart);
    ZQ_DDOC_KEY(MinNumSampleSetsOrError);
    ZQ_DDOC_KEY(MinSamplesToConcludeEnvelope);
    ZQ_DDOC_KEY(OffsetToConcludeNotEnvelope);
    ZQ_DDOC_KEY(MaxSamplesToConcludeNotEnvelope);
    ZQ_DDOC_KEY(MinDocLenSamples);
    ZQ_DDOC_KEY(MinDocLenRemain);
    ZQ_DDOC_KEY(HistogramOverlap);
    ZQ_DDOC_KEY(PerfectOverlapAddition);
    ZQ_DDOC_KEY(PerfectOverlapSubtraction);
    ZQ_DDOC_KEY(OverlapConfirmation);
    ZQ_DDOC_KEY(Version);
    ZQ_DDOC_KEY(TraceIt);
#undef ZQ_DDOC_KEY
    // A record shorter than its four reading bytes would read before it;
    // 0 would divide by zero.
    if (d.OffsetToNextValidData < 4) {
        if (trace_) {
            char text[96];
            std::snprintf(text, sizeof text, "DBLDOC: OffsetToNextValidData=%d is too small, 20 used",
                          d.OffsetToNextValidData);
            trace_->TraceText(text, kTraceFreeText);
        }
        d.OffsetToNextValidData = 20;
    }
    d.algorithm = platform::ini::getInt("DoubleDocumentParameters", "DoubleDocumentAlgorithm", 0, deviceIni.c_str());
    p_ = d;
}

void DdocDetector::EnableAlternateDdoc() {
    alternate_ = true;
    if (p_.algorithm < kAlternateAlgorithmBase) p_.algorithm = kAlternateAlgorithmBase + p_.algorithm % 3;
}

int& DdocDetector::cell(int s, int sensor, int i) {
    return series_[static_cast<std::size_t>((s * 2 + sensor) * (sets_ + 1) + i)];
}

int DdocDetector::at(int s, int sensor, int i) const {
    if (s < 0 || s > kAdjusted || i < 0 || i > sets_) return 0;
    return series_[static_cast<std::size_t>((s * 2 + sensor) * (sets_ + 1) + i)];
}

int DdocDetector::reading(int s, int sensor, int i) const { return at(s, sensor, i); }

void DdocDetector::boundsError(const char* format, int value) {
    if (!trace_) return;
    char text[128];
    std::snprintf(text, sizeof text, format, value);
    trace_->TraceText(text, kTraceBounds);
}

uint8_t DdocDetector::ParseAndRun(std::span<const uint8_t> data, std::span<uint8_t, kDdocDetailBytes> detail,
                                  uint8_t& lower, uint8_t& upper) {
    if (trace_) trace_->TraceEvent(kTraceParseEnter, 0, static_cast<uint32_t>(data.size()));
    if (!validAlgorithm(p_.algorithm)) p_.algorithm = 0;
    if (p_.Version < 0 || p_.Version > 2) p_.Version = 2;
    const int R = p_.OffsetToNextValidData;
    const int n = static_cast<int>(data.size() / static_cast<std::size_t>(kDdocSettings * R));
    sets_ = n;
    if (n < p_.MinNumSampleSetsOrError) {
        if (trace_) trace_->TraceEvent(kTraceParseLeave, kDdocNoData);
        return kDdocNoData;
    }
    if (trace_) trace_->TraceEvent(kTraceSeries, static_cast<uint32_t>(n + 1));
    series_.assign(static_cast<std::size_t>((kAdjusted + 1) * 2 * (n + 1)), 0);
    for (int i = 0; i < n; ++i)
        for (int s = 0; s < kDdocSettings; ++s) {
            const uint8_t* rec = data.data() + static_cast<std::size_t>((i * kDdocSettings + s) * R);
            cell(s, 0, i) = rec[R - 4];
            cell(s, 1, i) = rec[R - 2];
            led_[static_cast<std::size_t>(s)] = rec[R - 3];
        }
    // The settings used for the statistics and the alternate algorithms.
    const auto choose = [&](int sensor) {
        for (int s = 0; s < kDdocSettings; ++s)
            if (at(s, sensor, n - 1) > 4) return static_cast<uint8_t>(s == 0 ? 0 : s - 1);
        return static_cast<uint8_t>(7);
    };
    if (chosenLower_ == kDdocNotChosen) chosenLower_ = choose(0);
    if (chosenUpper_ == kDdocNotChosen) chosenUpper_ = choose(1);
    // The document's extent.
    stats_ = {};
    stats_.start = 10;
    for (int k = 0; k < n; ++k)
        if (at(7, 0, k) > 100 && at(6, 0, k) > 50) {
            stats_.start = k + 1;
            break;
        }
    stats_.end = n - 10;
    for (int k = n - 1; k >= 0; --k)
        if ((at(7, 0, k) > 50 && at(6, 0, k) > 100) || at(chosenLower_, 0, k) > 100) {
            stats_.end = k - 1;
            break;
        }
    const auto minima = [&](int s, int sensor, int& lowest, int& largestMin5) {
        lowest = 255;
        largestMin5 = 0;
        for (int k = stats_.start; k < stats_.end; ++k) {
            lowest = std::min(lowest, at(s, sensor, k));
            int m = 255;
            for (int j = k; j < k + 5 && j < n; ++j) m = std::min(m, at(s, sensor, j));
            largestMin5 = std::max(largestMin5, m);
        }
    };
    minima(chosenLower_, 0, stats_.lowerMin, stats_.lowerMaxOfMin5);
    minima(chosenUpper_, 1, stats_.upperMin, stats_.upperMaxOfMin5);
    // Rises of the document's second set (20-byte records).
    for (int s = 0; s <= kAdjusted; ++s) {
        const std::size_t offset = static_cast<std::size_t>((kDdocSettings + s) * kRiseRecordBytes);
        if (offset + kRiseRecordBytes > data.size()) {
            rise_[static_cast<std::size_t>(s)] = {0, 0};
            continue;
        }
        const uint8_t* rec = data.data() + offset;
        rise_[static_cast<std::size_t>(s)] = {rec[16] - rec[12], rec[18] - rec[14]};
    }

    uint8_t status = 0;
    const int mode = compensationMode_;
    if (mode == kDdocCompensationCalibrated) {
        calibratedLower_ = lower;
        calibratedUpper_ = upper;
        compensation_[0] = lower;
        compensation_[1] = upper;
    }
    if (mode != kDdocCompensationFailed) {
        if (p_.algorithm >= kAlternateAlgorithmBase) {
            alternateAlgorithm(status, p_.algorithm, false);
        } else if (p_.algorithm >= 6) {
            status = runDdocCode(mode);
            alternateAlgorithm(status, p_.algorithm, true);
        } else {
            status = runDdocCode(mode);
        }
        if (mode == kDdocCompensationPerDocument || mode == kDdocCompensationCalibrated) {
            std::fill(detail.begin(), detail.end(), 0);
            const int count = std::min(n - 1, kDdocDetailReadings);
            detail[0] = static_cast<uint8_t>(count & 0xFF);
            detail[1] = static_cast<uint8_t>(count >> 8);
            std::array<double, 2> factor{1.0, 1.0};
            int source = kAdjusted;
            if (alternate_ && mode == kDdocCompensationCalibrated) {
                source = 0;
                factor = {compensation_[0] / 100.0, compensation_[1] / 100.0};
            } else if (alternate_) {
                source = 0;
                for (int sensor = 0; sensor < 2; ++sensor) {
                    const int sum = at(0, sensor, 0) + at(0, sensor, 1) + at(0, sensor, 2);
                    compensation_[sensor] =
                        sum > 0 ? roundedDiv(100.0 * p_.CalibrationADCOptimum * 3 / sum) : 0;
                    factor[static_cast<std::size_t>(sensor)] = compensation_[sensor] / 100.0;
                }
            }
            for (int i = 1; i <= count; ++i) {
                const auto value = [&](int sensor) {
                    const double v = at(source, sensor, i) * factor[static_cast<std::size_t>(sensor)];
                    return static_cast<uint8_t>(std::min(255L, std::lround(v)));
                };
                detail[static_cast<std::size_t>(4 + i - 1)] = value(1);
                detail[static_cast<std::size_t>(258 + i - 1)] = value(0);
            }
            detail[2] = static_cast<uint8_t>(std::clamp(compensation_[1], 0, 255));
            detail[3] = static_cast<uint8_t>(std::clamp(compensation_[0], 0, 255));
        }
    }
    if (mode == kDdocCompensationPerDocument) {
        lower = static_cast<uint8_t>(std::clamp(compensation_[0], 0, 255));
        upper = static_cast<uint8_t>(std::clamp(compensation_[1], 0, 255));
    }
    if (trace_) trace_->TraceEvent(kTraceParseLeave, status);
    return status;
}

uint8_t DdocDetector::runDdocCode(int mode) {
    if (trace_) trace_->TraceEvent(kTraceRunEnter, static_cast<uint32_t>(p_.algorithm), static_cast<uint32_t>(p_.Version));
    optimum_ = mode == kDdocCompensationNone ? p_.ADCOptimum : p_.CalibrationADCOptimum;
    uint8_t status = 0;
    recordedX_ = -1;
    recordedState_ = 0;
    doCompensate(mode);
    firstConversion(status);
    int algorithm = p_.algorithm;
    if (p_.Version == 0) {
        doDetection(status, algorithm);
    } else {
        int timeout = p_.EdgeDetectTimeOut, events = p_.NumEventsToDDoc;
        if (p_.Version == 2) {
            timeout = p_.EdgeDetectTimeOutBoth;
            events = p_.NumEventsToDDocBoth;
            if (algorithm == 0 || algorithm == 6) algorithm = 3;
            else if (algorithm == 1 || algorithm == 7) algorithm = 4;
            else if (algorithm == 2 || algorithm == 8) algorithm = 5;
        }
        windowDetection(status, algorithm, timeout, events);
        const int n = sets_;
        const bool inEnvelope = n > p_.MinSamplesToConcludeEnvelope && n < p_.MaxSamplesToConcludeNotEnvelope;
        const int W = p_.adcSlidingWindowSize;
        const auto firstQuiet = [&]() {
            for (int y = std::max(recordedX_, 0); y <= n; ++y)
                if (stateOf(y) == kState0) return y;
            return -1;
        };
        const auto confirmByExtent = [&]() {
            const int y = firstQuiet();
            if (y >= 0 && y <= p_.MinDocLenSamples) status &= static_cast<uint8_t>(~kDdocDouble);
        };
        if (algorithm == 1 || algorithm == 4) {
            if (inEnvelope) status &= static_cast<uint8_t>(~kDdocDouble);
            else if (algorithm == 4 && (status & kDdocDouble)) confirmByExtent();
        } else if (algorithm == 2 || algorithm == 5) {
            if (status & kDdocDouble) {
                if (!inEnvelope) {
                    confirmByExtent();
                } else {
                    const int y = firstQuiet();
                    if (y >= 0 && (y + W - 1) - events - recordedX_ >= p_.MinDocLenSamples)
                        status &= static_cast<uint8_t>(~kDdocDouble);
                }
            }
        } else if (algorithm == 3) {
            if (status & kDdocDouble) confirmByExtent();
        }
    }
    // UpdateReturnStatus.
    if (trace_) trace_->TraceEvent(kTraceUpdateEnter, status);
    if (sensor_[1].exhausted) status |= kDdocUpperExhausted;
    if (sensor_[0].exhausted) status |= kDdocLowerExhausted;
    if ((status & kDdocDouble) && recordedState_ == kStateBothLow) status |= kDdocBothLow;
    if ((status & kDdocDouble) && recordedState_ == kStateBothHigh) status |= kDdocBothHigh;
    if (mode == kDdocCompensationPerDocument) {
        compensation_[0] = sensor_[0].compensatedLed;
        compensation_[1] = sensor_[1].compensatedLed;
    }
    if (trace_) {
        trace_->TraceEvent(kTraceUpdateLeave, status, static_cast<uint32_t>(compensation_[0]),
                           static_cast<uint32_t>(compensation_[1]));
        trace_->TraceEvent(kTraceRunLeave);
    }
    return status;
}

void DdocDetector::doCompensate(int mode) {
    const int n = sets_;
    for (int s = 0; s < 2; ++s) {
        sensor_[static_cast<std::size_t>(s)] = Sensor{};
        sensor_[static_cast<std::size_t>(s)].limit = p_.MaxCompensationRetries;
    }
    sensor_[1].workingHigh = p_.UpperHIThreshOffset;
    sensor_[0].workingHigh = p_.LowerHIThreshOffset;
    // Means over the document's body.
    std::array<std::array<int, 2>, kDdocSettings> mean{};
    if (n > 9)
        for (int s = 0; s < kDdocSettings; ++s)
            for (int sensor = 0; sensor < 2; ++sensor) {
                int sum = 0;
                for (int i = 1; i <= n - 10; ++i) sum += at(s, sensor, i);
                mean[static_cast<std::size_t>(s)][static_cast<std::size_t>(sensor)] = sum / (n - 9);
            }
    if (!alternate_) {
        for (int sensor = 0; sensor < 2; ++sensor) {
            bool halve;
            if (mode == kDdocCompensationCalibrated) {
                halve = ((sensor == 0 ? calibratedLower_ : calibratedUpper_) & 1) != 0;
            } else {
                const int m0 = mean[0][static_cast<std::size_t>(sensor)], m1 = mean[1][static_cast<std::size_t>(sensor)];
                halve = m0 > 32 && m0 > 0.85 * m1;
            }
            sensor_[static_cast<std::size_t>(sensor)].halved = halve;
            if (halve)
                for (int i = 1; i <= n - 7; ++i) cell(0, sensor, i) = std::max(0, at(0, sensor, i) / 2);
        }
    }
    setSensorLevels();
    if (mode == kDdocCompensationCalibrated) {
        calibratedPreparation(0, calibratedLower_);
        calibratedPreparation(1, calibratedUpper_);
    } else {
        adjustSampleData(0);
        adjustSampleData(1);
    }
}

void DdocDetector::setSensorLevels() {
    for (int sensor = 0; sensor < 2; ++sensor) {
        Sensor& s = sensor_[static_cast<std::size_t>(sensor)];
        while (s.active && !s.exhausted) {
            if (s.attempts < s.limit) {
                s.level = 4;
                updateSensor(sensor);
            } else {
                s.exhausted = true;
            }
        }
    }
}

void DdocDetector::updateSensor(int sensor) {
    Sensor& s = sensor_[static_cast<std::size_t>(sensor)];
    ++s.attempts;
    s.step = 2;
    for (;;) {
        if (s.level == 0) return;
        if (s.level < 0 || s.level >= kDdocSettings) {
            boundsError("UpdateSensor(): array error #1. level = %d", s.level);
            return;
        }
        const int from = p_.QtailStartPostion - 1 + s.attempts;
        int sum = 0;
        for (int i = from; i < from + p_.NumCompensationSamples; ++i) {
            if (i < 0 || i > sets_) {
                boundsError("UpdateSensor(): array error #2. i = %d", i);
                continue;
            }
            sum += at(s.level, sensor, i);
        }
        const int m = p_.NumCompensationSamples > 0 ? sum / p_.NumCompensationSamples : 0;
        s.mean = m;
        if (std::abs(m - optimum_) < std::abs(s.bestDiff)) {
            s.bestDiff = m - optimum_;
            s.best = s.level;
            s.meanAtBest = m;
        }
        const int before = s.level;
        if (m > optimum_ + p_.MaxDeltaFromOptimumToStep) {
            s.level -= s.step;
            s.step = 1;
            if (before == 4 || before == 6 || before == 2 || before == 1) continue;
            return;
        }
        if (m < optimum_ - p_.MaxDeltaFromOptimumToStep) {
            s.level += s.step;
            s.step = 1;
            if (before == 4 || before == 6 || before == 2) continue;
            return;
        }
        s.active = false;
        return;
    }
}

void DdocDetector::adjustSampleData(int sensor) {
    Sensor& s = sensor_[static_cast<std::size_t>(sensor)];
    if (s.best < 0 || s.best >= kDdocSettings) {
        boundsError("AdjustSampleData() array error #1. BestLevel = %d", s.best);
        return;
    }
    const int env = s.bestDiff == 0 ? s.best - 1 : s.best - (s.bestDiff > 0 ? 1 : -1);
    if (env < 0) return;
    if (env > kAdjusted) {
        boundsError("AdjustSampleData() array error #2. envDrive = %d", env);
        return;
    }
    const int from = p_.QtailStartPostion - 1 + s.attempts;
    int sum = 0;
    for (int j = from; j < from + p_.NumCompensationSamples; ++j) {
        if (j < 0 || j > sets_) {
            boundsError("AdjustSampleData() array error #3. j = %d", j);
            continue;
        }
        sum += at(env, sensor, j);
    }
    const int me = p_.NumCompensationSamples > 0 ? sum / p_.NumCompensationSamples : 0;
    double f = s.meanAtBest == me ? static_cast<double>(optimum_ - me)
                                  : static_cast<double>(optimum_ - me) / (s.meanAtBest - me);
    if (env >= s.best && f < 0) f = -f;
    if (me < optimum_ && s.meanAtBest < optimum_) f = -f;
    const int ledBest = led_[static_cast<std::size_t>(s.best)];
    const int ledEnv = env < kDdocSettings ? led_[static_cast<std::size_t>(env)] : 0;
    int led = env == kAdjusted ? ledBest + 2 : ledEnv + static_cast<int>(f * (ledBest - ledEnv));
    for (int i = 0; i <= sets_; ++i) {
        const int e = at(env, sensor, i), b = at(s.best, sensor, i);
        cell(kAdjusted, sensor, i) = std::min(255, std::abs(e + static_cast<int>(f * (b - e))));
    }
    const int riseMean = (rise_[static_cast<std::size_t>(s.best)][static_cast<std::size_t>(sensor)] +
                          rise_[static_cast<std::size_t>(env)][static_cast<std::size_t>(sensor)]) / 2;
    double adj = p_.SloSensorUpOffsetDenom != 0 ? riseMean / 2.0 / p_.SloSensorUpOffsetDenom : 0;
    int adjustment = std::min(p_.MaxAdjSloSensorUpOffset, static_cast<int>(std::ceil(std::max(0.0, adj))));
    s.workingHigh -= adjustment;
    if (s.halved != ((led & 1) != 0)) ++led;
    s.compensatedLed = led;
    s.previousBest = s.best;
    s.best = kAdjusted;
    if (p_.TraceIt != 0 && trace_) {
        const uint8_t bytes[4] = {static_cast<uint8_t>(env), static_cast<uint8_t>(led),
                                  static_cast<uint8_t>(adjustment), static_cast<uint8_t>(sensor)};
        trace_->TraceBuffer(sizeof bytes, kTraceAdjust, bytes, false);
    }
}

void DdocDetector::calibratedPreparation(int sensor, int value) {
    Sensor& s = sensor_[static_cast<std::size_t>(sensor)];
    if (alternate_) {
        for (int i = 0; i <= sets_; ++i) cell(kAdjusted, sensor, i) = std::clamp(at(0, sensor, i) * value / 100, 0, 255);
    } else {
        int i = 1;
        while (i < 7 && led_[static_cast<std::size_t>(i)] < value) ++i;
        const int l0 = led_[static_cast<std::size_t>(i - 1)], l1 = led_[static_cast<std::size_t>(i)];
        const double f = l1 != l0 ? static_cast<double>(value - l0) / (l1 - l0) : 0.0;
        for (int k = 0; k <= sets_; ++k) {
            const int e = at(i - 1, sensor, k), b = at(i, sensor, k);
            cell(kAdjusted, sensor, k) = std::min(255, std::abs(e + static_cast<int>(f * (b - e))));
        }
    }
    s.compensatedLed = value;
    s.best = kAdjusted;
}

void DdocDetector::setReference(int sensor) {
    Sensor& s = sensor_[static_cast<std::size_t>(sensor)];
    int start = p_.QtailStartPostion;
    if (p_.DetectFromStart != 1) {
        int most = 0;
        for (const Sensor& o : sensor_)
            most = std::max(most, o.attempts + p_.NumCompensationSamples - 1 + p_.NumSetDDocReferenceSamples);
        start = p_.QtailStartPostion + most - p_.NumSetDDocReferenceSamples;
    }
    int sum = 0;
    for (int i = start; i < start + p_.NumSetDDocReferenceSamples; ++i) {
        if (i < 0 || i > sets_ || s.best < 0 || s.best > kAdjusted) {
            boundsError("SetDdocReferences(): array error #1. i = %d", i);
            continue;
        }
        sum += at(s.best, sensor, i);
    }
    const int ref = p_.NumSetDDocReferenceSamples > 0 ? sum / p_.NumSetDDocReferenceSamples : 0;
    const int hiDen = p_.UpperHiThreshSlopeDenom != 0 ? p_.UpperHiThreshSlopeDenom : 1;
    const int loDen = p_.UpperLowThreshSlopeDenom != 0 ? p_.UpperLowThreshSlopeDenom : 1;
    // Both sensors use the upper keys and the upper working offset.
    s.high = p_.UpperHIThreshSlopeNumerator * ref / hiDen + sensor_[1].workingHigh;
    s.low = p_.UpperLowThreshSlopeNumerator * ref / loDen + p_.UpperLowThreshOffset;
}

void DdocDetector::firstConversion(uint8_t& status) {
    for (int round = 0; round <= p_.Max1stConvReCompAttemptsBeforeBad; ++round) {
        bool again = false;
        for (int sensor = 0; sensor < 2; ++sensor) {
            setReference(sensor);
            Sensor& s = sensor_[static_cast<std::size_t>(sensor)];
            if (s.low >= p_.SetDocRefTestValue) continue;
            if (round < p_.Max1stConvReCompAttemptsBeforeBad) {
                s.limit += p_.MaxCompensationRetries;
                s.active = true;
                s.exhausted = false;
                again = true;
            } else {
                s.failed = true;
                status |= sensor == 1 ? kDdocUpperReferenceFailed : kDdocLowerReferenceFailed;
            }
        }
        if (!again) break;
        setSensorLevels();
    }
    if (trace_) {
        const uint8_t bytes[8] = {
            static_cast<uint8_t>(sensor_[0].attempts), static_cast<uint8_t>(sensor_[0].best),
            static_cast<uint8_t>(sensor_[0].low),      static_cast<uint8_t>(sensor_[0].high),
            static_cast<uint8_t>(sensor_[1].attempts), static_cast<uint8_t>(sensor_[1].best),
            static_cast<uint8_t>(sensor_[1].low),      static_cast<uint8_t>(sensor_[1].high)};
        trace_->TraceBuffer(sizeof bytes, kTraceFirstConversion, bytes, false);
    }
}

int DdocDetector::stateOf(int x) const {
    const Sensor& lo = sensor_[0];
    const Sensor& up = sensor_[1];
    const int u = at(up.best, 1, x), l = at(lo.best, 0, x);
    int state = 0;
    if (u >= up.high) state += 2;
    else if (u < up.low) state += 1;
    if (l >= lo.high) state += 8;
    else if (l < lo.low) state += 4;
    return state;
}

void DdocDetector::windowDetection(uint8_t& status, int algorithm, int timeout, int events) {
    (void)algorithm;
    const int n = sets_;
    const int W = p_.adcSlidingWindowSize;
    const int d0 = p_.DetectFromStart == 1
                       ? p_.QtailStartPostion
                       : p_.QtailStartPostion + std::max(sensor_[0].attempts, sensor_[1].attempts) +
                             p_.NumSetDDocReferenceSamples - 1 + p_.NumCompensationSamples;
    const int L = n - p_.SkipLastNSamples;
    for (auto& f : edgeFlags_) f.assign(static_cast<std::size_t>(n + W + 1), 0);
    std::array<bool, 2> flag{};
    std::array<int, 2> quiet{};
    for (int x = d0; x <= L - W; ++x) {
        for (int sensor = 0; sensor < 2; ++sensor) {
            const int best = sensor_[static_cast<std::size_t>(sensor)].best;
            const int d = at(best, sensor, x) - at(best, sensor, x + W - 1);
            if (std::abs(d) > p_.adcDiffThreshold) {
                flag[static_cast<std::size_t>(sensor)] = true;
                quiet[static_cast<std::size_t>(sensor)] = 0;
            } else if (++quiet[static_cast<std::size_t>(sensor)] >= timeout) {
                flag[static_cast<std::size_t>(sensor)] = false;
            }
            const int owner = x + W - 1;
            if (owner >= 0 && owner < static_cast<int>(edgeFlags_[sensor].size()))
                edgeFlags_[sensor][static_cast<std::size_t>(owner)] = flag[static_cast<std::size_t>(sensor)];
        }
    }
    int lowRun = 0, highRun = 0;
    for (int x = std::max(d0, 0); x <= L && x < static_cast<int>(edgeFlags_[0].size()); ++x) {
        const bool both = edgeFlags_[0][static_cast<std::size_t>(x)] && edgeFlags_[1][static_cast<std::size_t>(x)];
        const int state = stateOf(x);
        if (both) {
            if (state == kStateBothLow) {
                ++lowRun;
                highRun = 0;
            } else if (state == kStateBothHigh) {
                ++highRun;
                lowRun = 0;
            } else {
                lowRun = highRun = 0;
            }
        }
        if ((highRun >= events && L - x >= p_.MinDocLenRemain - events) ||
            (lowRun >= events && x > p_.MinDocLenSamples)) {
            status |= kDdocDouble;
            recordedX_ = x;
            recordedState_ = state;
            if (trace_) trace_->TraceEvent(kTraceFound, static_cast<uint32_t>(x));
            return;
        }
    }
}

void DdocDetector::doDetection(uint8_t& status, int algorithm) {
    const int n = sets_;
    const int W = p_.adcSlidingWindowSize;
    const int d0 = p_.QtailStartPostion;
    const int L = n - p_.SkipLastNSamples;
    std::array<bool, 2> flag{};
    std::array<int, 2> quiet{};
    int count = 0, lastState = -1, first = -1;
    for (int x = d0; x <= L - W; ++x) {
        for (int sensor = 0; sensor < 2; ++sensor) {
            const int best = sensor_[static_cast<std::size_t>(sensor)].best;
            const int d = at(best, sensor, x) - at(best, sensor, x + W - 1);
            if (std::abs(d) > p_.adcDiffThreshold) {
                flag[static_cast<std::size_t>(sensor)] = true;
                quiet[static_cast<std::size_t>(sensor)] = 0;
            } else if (++quiet[static_cast<std::size_t>(sensor)] >= p_.EdgeDetectTimeOut) {
                flag[static_cast<std::size_t>(sensor)] = false;
            }
        }
        if (!(flag[0] && flag[1])) continue;
        const int state = stateOf(x + W - 1);
        if (state != kStateBothLow && state != kStateBothHigh) {
            count = 0;
            if (first >= 0) {
                const int end = x + W - 1;
                if (algorithm == 2 && !(p_.MinDocLenSamples <= p_.NumEventsToDDoc - first + end))
                    status |= kDdocDouble;
                return;
            }
            continue;
        }
        count = state == lastState ? count + 1 : 1;
        lastState = state;
        if (count < p_.NumEventsToDDoc) continue;
        if ((state == kStateBothLow && x + W - 1 < p_.ThreeInchSamples) ||
            (state == kStateBothHigh && L - (x + W - 1) < p_.MinDocLenRemain)) {
            flag = {};
            count = 0;
            continue;
        }
        recordedX_ = x + W - 1;
        recordedState_ = state;
        if (algorithm != 1 && algorithm != 2) {
            status |= kDdocDouble;
            if (trace_) trace_->TraceEvent(kTraceFound, static_cast<uint32_t>(recordedX_));
            return;
        }
        const int length = L + p_.SkipLastNSamples;
        if (length <= p_.MinSamplesToConcludeEnvelope ||
            length >= p_.MinSamplesToConcludeEnvelope + p_.OffsetToConcludeNotEnvelope) {
            status |= kDdocDouble;
            return;
        }
        first = recordedX_;
    }
}

bool DdocDetector::alternateAlgorithm(uint8_t& status, int algorithm, bool afterRun) {
    const int n = sets_;
    const int start = stats_.start, end = stats_.end;
    const std::array<int, 2> chosen{chosenLower_, chosenUpper_};
    std::array<int, 2> ref{}, a{}, dip{};
    const std::array<int, 2> learned{learnedLower_, learnedUpper_};
    for (int s = 0; s < 2; ++s) {
        ref[static_cast<std::size_t>(s)] = learned[static_cast<std::size_t>(s)] - p_.PerfectOverlapSubtraction + p_.PerfectOverlapAddition;
        a[static_cast<std::size_t>(s)] = static_cast<int>(-1.43 * (learned[static_cast<std::size_t>(s)] - 76.8));
        dip[static_cast<std::size_t>(s)] =
            ref[static_cast<std::size_t>(s)] > 220 ? 150 : static_cast<int>(2.857 * ref[static_cast<std::size_t>(s)] - 475.42);
    }
    // Dips removed in place.
    for (int s = 0; s < 2; ++s) {
        const int c = chosen[static_cast<std::size_t>(s)];
        int prev = at(c, s, start);
        for (int i = start + 2; i <= end - 1; ++i) {
            if (at(c, s, i) < dip[static_cast<std::size_t>(s)]) {
                cell(c, s, i - 1) = prev;
                int j = i;
                for (; j <= end - 1; ++j) {
                    const bool last = at(c, s, j) >= dip[static_cast<std::size_t>(s)];
                    cell(c, s, j) = prev;
                    if (last) break;
                }
                i = j;
            } else {
                prev = at(c, s, i - 1);
            }
        }
    }
    if (ref[0] < stats_.lowerMin && ref[1] < stats_.upperMin &&
        (algorithm != 1235 || n + 1 < p_.MinSamplesToConcludeEnvelope || n + 1 > p_.MaxSamplesToConcludeNotEnvelope)) {
        status |= kDdocDouble;
        if (trace_) trace_->TraceEvent(kTraceFound, 255);
    }
    if (afterRun || (status & kDdocDouble)) return true;
    if ((stats_.lowerMin < ref[0] / 2 || stats_.upperMin < ref[1] / 2) && end - start >= 101 && end - start <= 109)
        return true;
    // Window minima and their longest run above the reference.
    const int wn = std::max(p_.HistogramOverlap, 6);
    std::array<std::vector<int>, 2> mins;
    std::array<int, 2> longest{};
    for (int s = 0; s < 2; ++s) {
        int run = 0;
        for (int i = start; i <= end - wn + 1; ++i) {
            int m = 255;
            for (int j = i; j < i + wn; ++j) m = std::min(m, at(chosen[static_cast<std::size_t>(s)], s, j));
            mins[static_cast<std::size_t>(s)].push_back(m);
            run = m > ref[static_cast<std::size_t>(s)] ? run + 1 : 0;
            longest[static_cast<std::size_t>(s)] = std::max(longest[static_cast<std::size_t>(s)], run);
        }
    }
    const auto rise = [](int x, int y) { return y - x > static_cast<int>(0.3 * (256 - x)); };
    const auto fall = [](int x, int y) { return x - y > static_cast<int>(0.3 * (256 - y)); };
    const int windows = static_cast<int>(mins[0].size());
    bool rose = false, fell = false;
    int firstRise = -1, lastFall = -1;
    for (int k = 0; k + 3 < windows; ++k) {
        bool found = false;
        for (int j = 1; j <= 3 && !found; ++j) {
            const int lo0 = mins[0][static_cast<std::size_t>(k)], lo1 = mins[0][static_cast<std::size_t>(k + j)];
            if (!rise(lo0, lo1) && !fall(lo0, lo1)) continue;
            for (int u = 1; u <= 3 && !found; ++u) {
                const int up0 = mins[1][static_cast<std::size_t>(k)], up1 = mins[1][static_cast<std::size_t>(k + u)];
                if (rise(up0, up1)) {
                    rose = found = true;
                    if (firstRise < 0) firstRise = k + u;
                } else if (fall(up0, up1)) {
                    fell = found = true;
                    lastFall = wn + k + u;
                }
            }
        }
        if (found) {
            status |= kDdocDouble;
            k += 3;
        }
    }
    if (!rose && !fell) {
        // Each sensor on its own crossing its reference with a jump, both
        // long above it: two sheets that did not enter together.
        std::array<bool, 2> crossed{};
        for (int s = 0; s < 2; ++s) {
            if (longest[static_cast<std::size_t>(s)] < kLongRun) continue;
            const std::vector<int>& m = mins[static_cast<std::size_t>(s)];
            const int r = ref[static_cast<std::size_t>(s)];
            for (int k = 0; k + 1 < windows && !crossed[static_cast<std::size_t>(s)]; ++k)
                for (int j = 1; j <= 3 && k + j < windows; ++j) {
                    const int x = m[static_cast<std::size_t>(k)], y = m[static_cast<std::size_t>(k + j)];
                    if ((x < r && y > r && rise(x, y)) || (x > r && y < r && fall(x, y))) {
                        crossed[static_cast<std::size_t>(s)] = true;
                        break;
                    }
                }
        }
        if ((crossed[0] && crossed[1]) ||
            (longest[0] >= kLongRun && longest[1] >= kLongRun && stats_.lowerMin <= (2 * ref[0] - a[0]) / 3 &&
             stats_.upperMin <= (2 * ref[1] - a[1]) / 3))
            status |= kDdocDouble;
    } else {
        bool longEnough;
        if (rose && fell) longEnough = end - firstRise >= p_.MinDocLenSamples && lastFall - start >= p_.MinDocLenSamples;
        else if (rose) longEnough = end - firstRise >= p_.MinDocLenSamples;
        else longEnough = lastFall - start >= p_.MinDocLenSamples;
        if (!longEnough) status = 0;
    }
    if (n + 1 >= p_.MinSamplesToConcludeEnvelope && n + 1 <= p_.MaxSamplesToConcludeNotEnvelope &&
        (algorithm == 1235 || (algorithm == 1236 && rose && fell)))
        status &= static_cast<uint8_t>(~kDdocDouble);
    if ((status & kDdocDouble) && trace_)
        trace_->TraceEvent(kTraceFound, static_cast<uint32_t>(firstRise), rose ? 1u : 0u, fell ? 1u : 0u);
    return true;
}

}  // namespace kvmgr::readers
