/*
 * Builds the byte record of one fed document from its specification and a seed, so that the same
 * arguments give the same record. The code line's ink is summed into quarter-mil columns, smoothed
 * by a Gaussian gap and differentiated into one sample per mil; readerRecord then makes the
 * detector bytes from a second random sequence and interleaves both. Only the first two sheets
 * count, and no sheets give an empty record.
 */
#include "sim/usb_scanner/read_head.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <random>

#include "sim/documents/magnetic_glyphs.h"

namespace sim {

namespace {

constexpr int kSubSteps = 4;             // ink is summed at a quarter of a mil
constexpr double kGapSigmaMils = 3.5;    // the head's gap and the flux spread seen as a Gaussian
constexpr double kSignalScale = 280.0;   // ADC steps per mil of ink height per mil
constexpr int kSecondSheetOffsetPercent = 50;  // a doubled sheet trails by half the first
constexpr double kSecondSheetInk = 0.6;  // read through the first sheet
constexpr std::size_t kOverlapFirstSet = 10;
constexpr std::size_t kOverlapLateFirstSet = 57;
constexpr double kVoidFromMils = 65.0;  // a void leaves the upper part of the cell without ink

// Ink height (mils) in each quarter-mil column of a sheet, the sheet's left
// edge at index 0.
void addCodeLineInk(const documents::DocumentSpec& doc, std::vector<double>& ink, int offsetMils,
                    double strength, double jitter, std::mt19937& random, const std::vector<int>& voids = {}) {
    const documents::Box box = documents::codeLineBox(doc);
    if (box.width == 0) return;
    const int pitch = documents::codeLinePitchMils(doc.codeLineFont);
    const int count = static_cast<int>(doc.codeLine.size());
    std::uniform_real_distribution<double> shift(-jitter, jitter);
    for (int i = 0; i < count; ++i) {
        // Cells are placed from the right, so the last character ends at the box's right edge and
        // a line too long for the sheet loses characters on the left.
        const int cellLeft = box.x + box.width - (count - i) * pitch;
        if (cellLeft < 0) continue;
        const auto rects = documents::magneticGlyphInk(doc.codeLineFont, doc.codeLine[static_cast<std::size_t>(i)]);
        if (!rects) return;  // an optical font: no magnetic ink
        // One draw for each character, voided or not, so that a void leaves the shifts of the
        // others as they were.
        const double dx = jitter > 0 ? shift(random) : 0.0;
        const bool voided = std::find(voids.begin(), voids.end(), i) != voids.end();
        for (documents::InkRect r : *rects) {
            if (voided) r.y0 = std::max(r.y0, kVoidFromMils);
            if (r.y1 <= r.y0) continue;
            const double x0 = offsetMils + cellLeft + r.x0 + dx, x1 = offsetMils + cellLeft + r.x1 + dx;
            const int from = std::max(0, static_cast<int>(std::floor(x0 * kSubSteps)));
            const int to = std::min(static_cast<int>(ink.size()), static_cast<int>(std::ceil(x1 * kSubSteps)));
            for (int k = from; k < to; ++k) {
                const double lo = std::max(x0, static_cast<double>(k) / kSubSteps);
                const double hi = std::min(x1, static_cast<double>(k + 1) / kSubSteps);
                // A column gets the share of its width that the stroke covers. A stroke from 10.1
                // to 10.6 mils touches columns 40 to 42 and fills them by 0.6, 1 and 0.4.
                if (hi > lo) ink[static_cast<std::size_t>(k)] += strength * (r.y1 - r.y0) * (hi - lo) * kSubSteps;
            }
        }
    }
}

int sheetMils(const documents::DocumentSpec& doc) { return doc.lengthTenths * documents::kMilsPerTenth; }

}  // namespace

std::vector<int16_t> magneticWaveform(const std::vector<const documents::DocumentSpec*>& sheets,
                                      const ReaderSignal& signal, uint32_t seed) {
    if (sheets.empty()) return {};
    std::mt19937 random(seed);
    const int first = sheetMils(*sheets.front());
    int length = first;
    const int offset = first * kSecondSheetOffsetPercent / 100;
    // With two sheets of 6000 mils the second starts at 3000, so the pair measures 9000.
    if (sheets.size() > 1) length = std::max(first, offset + sheetMils(*sheets[1]));
    std::vector<double> ink(static_cast<std::size_t>(length * kSubSteps), 0.0);
    addCodeLineInk(*sheets.front(), ink, 0, signal.inkStrength, signal.jitter, random, signal.voids);
    if (sheets.size() > 1)
        addCodeLineInk(*sheets[1], ink, offset, signal.inkStrength * kSecondSheetInk, signal.jitter, random);

    // The flux under the gap at each mil, read from the right edge.
    const int reach = static_cast<int>(std::ceil(4 * kGapSigmaMils * kSubSteps));
    std::vector<double> kernel(static_cast<std::size_t>(2 * reach + 1));
    double total = 0;
    for (int k = -reach; k <= reach; ++k) {
        const double u = static_cast<double>(k) / kSubSteps / kGapSigmaMils;
        total += kernel[static_cast<std::size_t>(k + reach)] = std::exp(-0.5 * u * u);
    }
    std::vector<double> flux(static_cast<std::size_t>(length) + 1, 0.0);
    for (int t = 0; t <= length; ++t) {
        // Time 0 is the right edge, and each step moves the head one mil left. Columns off the
        // sheet add nothing while total stays whole, so the flux fades out at both ends.
        const int centre = (length - t) * kSubSteps;
        double sum = 0;
        for (int k = -reach; k <= reach; ++k) {
            const int i = centre + k;
            if (i >= 0 && i < static_cast<int>(ink.size())) sum += kernel[static_cast<std::size_t>(k + reach)] * ink[static_cast<std::size_t>(i)];
        }
        flux[static_cast<std::size_t>(t)] = sum / total / kSubSteps;
    }
    std::vector<int16_t> out(static_cast<std::size_t>(kReadHeadLeadInSamples + length), 0);
    std::uniform_int_distribution<int> noise(-signal.noise, signal.noise);
    for (int t = 0; t < static_cast<int>(out.size()); ++t) {
        const int u = t - kReadHeadLeadInSamples;
        double v = 0;
        // Moving onto a stroke raises the flux, hence the positive pulse at its right edge. The
        // lead-in and the first sample after it have no earlier flux to compare with and carry
        // noise alone.
        if (u >= 1 && u <= length) v = (flux[static_cast<std::size_t>(u)] - flux[static_cast<std::size_t>(u - 1)]) * kSignalScale;
        int s = static_cast<int>(std::lround(v));
        if (signal.noise > 0) s += noise(random);
        // These limits keep the sample within 0 to 4095 once readerRecord adds the centre.
        out[static_cast<std::size_t>(t)] = static_cast<int16_t>(std::clamp(s, -kReadHeadCentre, kReadHeadCentre - 1));
    }
    return out;
}

std::vector<uint8_t> readerRecord(const std::vector<const documents::DocumentSpec*>& sheets,
                                  const ReaderSignal& signal, uint32_t seed) {
    const std::vector<int16_t> magnetic = magneticWaveform(sheets, signal, seed);
    const std::size_t pairs = magnetic.size();
    // Detector data: whole sets covering the pairs.
    const std::size_t sets = pairs * 2 / kDetectorSetBytes;
    std::vector<uint8_t> detector(pairs * 2, 0);
    const bool doubled = sheets.size() > 1;
    // A sequence of its own keeps the detector readings the same however many numbers the magnetic
    // part drew.
    std::mt19937 random(seed ^ 0x5EEDu);
    std::uniform_int_distribution<int> wobble(-2, 2);
    // The last three sets see no paper, unless the record has four sets or fewer.
    const std::size_t paperEnd = sets > 4 ? sets - 3 : sets;
    // Two sheets together over a stretch early in the document (both
    // sensors above the band), or late in it (below the band).
    std::size_t overlapFrom = std::min<std::size_t>(kOverlapFirstSet, sets), overlapTo = sets / 2;
    // With 78 sets the late overlap starts at set 57 and ends before set 73. In a shorter record
    // the start may not lie below the end, and then no set shows two sheets.
    if (signal.doubleBelow) {
        overlapFrom = std::max<std::size_t>(sets > 22 ? sets - 22 : 0, kOverlapLateFirstSet);
        overlapTo = sets > 5 ? sets - 5 : 0;
    }
    std::array<std::array<int, 2>, kDetectorSettings> previous{};
    for (std::size_t set = 0; set < sets; ++set) {
        const bool paper = set < paperEnd;
        const bool two = doubled && set >= overlapFrom && set < overlapTo;
        for (int s = 0; s < kDetectorSettings; ++s) {
            const int drive = 16 + 32 * s;
            std::array<int, 2> reading{};
            for (int sensor = 0; sensor < 2; ++sensor) {
                int r = 3;
                if (paper) {
                    r = drive * 7 / 5 + wobble(random);
                    // At drive 80 a single sheet reads about 112; two sheets give about 188 above
                    // the band or 44 below it.
                    if (two) r = signal.doubleBelow ? r * 2 / 5 : r * 3 / 2 + 20;
                }
                reading[static_cast<std::size_t>(sensor)] = std::clamp(r, 0, 255);
            }
            uint8_t* rec = detector.data() + set * kDetectorSetBytes + static_cast<std::size_t>(s) * kDetectorRecordBytes;
            rec[12] = static_cast<uint8_t>(previous[static_cast<std::size_t>(s)][0]);
            rec[14] = static_cast<uint8_t>(previous[static_cast<std::size_t>(s)][1]);
            rec[16] = static_cast<uint8_t>(reading[0]);
            rec[17] = static_cast<uint8_t>(drive);
            rec[18] = static_cast<uint8_t>(reading[1]);
            rec[19] = static_cast<uint8_t>(drive);
            previous[static_cast<std::size_t>(s)] = reading;
        }
    }
    std::vector<uint8_t> record(pairs * 4);
    for (std::size_t i = 0; i < pairs; ++i) {
        const auto sample = static_cast<uint16_t>(magnetic[i] + kReadHeadCentre);
        record[4 * i] = static_cast<uint8_t>(sample & 0xFF);
        record[4 * i + 1] = static_cast<uint8_t>(sample >> 8);
        record[4 * i + 2] = detector[2 * i];
        record[4 * i + 3] = detector[2 * i + 1];
    }
    return record;
}

}  // namespace sim
