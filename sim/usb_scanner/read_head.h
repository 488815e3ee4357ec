// The simulated scanner's code-line read head and double-document detector.
// For every fed document they give the raw reader record that the device
// sends with MICR_DBL_DOC_EVENT: 4-byte pairs, little-endian, of one signed
// 16-bit magnetic sample (centre 2048) and two bytes of detector data.
//
// Magnetic: the document passes the head right edge first at 1000 samples
// per inch. Each code-line character's ink (sim/documents/magnetic_glyphs.h)
// is magnetised; the head's signal is the rate of change of the ink under
// its gap, so a stroke's right edge gives a positive and its left edge a
// negative pulse. A lead-in of 250 samples of no signal comes first.
//
// Detector: records of 20 bytes, eight per set (one per LED setting, drive
// values 16 + 32 s), two bytes per magnetic sample. Bytes 16 and 18 are the
// lower and upper sensor readings, 17 and 19 the LED drive, 12 and 14 the
// readings of the previous set. Without paper the readings are low; one sheet
// gives readings near the drive value, so one setting lies near the optimum;
// two sheets take both sensors above the single-sheet band (or below it).
#pragma once

#include <cstdint>
#include <vector>

#include "sim/documents/document.h"

namespace sim {

inline constexpr int kReadHeadLeadInSamples = 250;
inline constexpr int kReadHeadCentre = 2048;
inline constexpr int kDetectorRecordBytes = 20;
inline constexpr int kDetectorSettings = 8;
inline constexpr int kDetectorSetBytes = kDetectorRecordBytes * kDetectorSettings;

// How one document's code line and paper read.
struct ReaderSignal {
    double inkStrength = 1.0;  // 1: a nominal peak of about 900 ADC steps
    int noise = 0;             // peak of uniform noise in ADC steps
    double jitter = 0.0;       // largest shift of a character, in mils
    bool doubleBelow = false;  // a double feed takes the sensors below the band
    // Code-line characters (indices into the printed line) with a void in
    // their magnetic ink: the upper part of the character carries none, so
    // the head reads a weaker, differently shaped character while the
    // cameras still see it whole.
    std::vector<int> voids;
    bool operator==(const ReaderSignal&) const = default;
};

// The magnetic samples alone (no centre added), lead-in included. A second
// sheet adds its code line where it overlaps the first.
std::vector<int16_t> magneticWaveform(const std::vector<const documents::DocumentSpec*>& sheets,
                                      const ReaderSignal& signal, uint32_t seed);

// The whole raw record.
std::vector<uint8_t> readerRecord(const std::vector<const documents::DocumentSpec*>& sheets,
                                  const ReaderSignal& signal, uint32_t seed);

}  // namespace sim
