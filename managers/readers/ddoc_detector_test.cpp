// Double-document detection on detector records of the simulated scanner
// and on hand-made ones.
#include "managers/readers/ddoc_detector.h"

#include <gtest/gtest.h>

#include <vector>

#include "sim/documents/document.h"
#include "sim/usb_scanner/read_head.h"

namespace kvmgr::readers {
namespace {

// The detector bytes of a raw reader record.
std::vector<uint8_t> detectorBytes(const std::vector<uint8_t>& record) {
    std::vector<uint8_t> out;
    for (std::size_t i = 0; i + 3 < record.size(); i += 4) {
        out.push_back(record[i + 2]);
        out.push_back(record[i + 3]);
    }
    return out;
}

std::vector<uint8_t> simulated(int lengthTenths, bool doubled, bool below = false, uint32_t seed = 3) {
    auto first = sim::documents::makeDocument(sim::documents::DocumentKind::PersonalCheque, seed, "T1T");
    first.lengthTenths = static_cast<uint16_t>(lengthTenths);
    auto second = sim::documents::makeDocument(sim::documents::DocumentKind::PersonalCheque, seed + 1, "T2T");
    std::vector<const sim::documents::DocumentSpec*> sheets{&first};
    if (doubled) sheets.push_back(&second);
    sim::ReaderSignal signal;
    signal.doubleBelow = below;
    return detectorBytes(sim::readerRecord(sheets, signal, seed));
}

// Sets of one reading per setting and sensor.
std::vector<uint8_t> flat(int sets, int reading) {
    std::vector<uint8_t> d(static_cast<std::size_t>(sets * 160));
    for (int i = 0; i < sets * 8; ++i) {
        uint8_t* rec = d.data() + i * 20;
        const int drive = 16 + 32 * (i % 8);
        rec[16] = rec[18] = static_cast<uint8_t>(std::min(255, reading * drive / 144));
        rec[17] = rec[19] = static_cast<uint8_t>(drive);
    }
    return d;
}

struct Detector : ::testing::Test {
    uint8_t run(const std::vector<uint8_t>& data, int mode = kDdocCompensationNone) {
        detector.setCompensationMode(mode);
        lower = upper = 0;
        return detector.ParseAndRun(data, detail, lower, upper);
    }
    DdocDetector detector;
    std::array<uint8_t, kDdocDetailBytes> detail{};
    uint8_t lower = 0, upper = 0;
};

TEST_F(Detector, SingleSheetsPassAndTheDoubledStretchIsFoundAboveOrBelow) {
    for (uint32_t seed = 1; seed <= 20; ++seed) {
        detector.resetChosenSettings();
        EXPECT_EQ(run(simulated(60, false, false, seed)) & kDdocDouble, 0) << seed;
    }
    detector.resetChosenSettings();
    EXPECT_EQ(run(simulated(60, true)), kDdocDouble | kDdocBothHigh);
    detector.resetChosenSettings();
    EXPECT_EQ(run(simulated(60, true, true)), kDdocDouble | kDdocBothLow);
}

TEST_F(Detector, ThirtyEightSetsAreTooFewThirtyNineAreEvaluated) {
    EXPECT_EQ(run(flat(38, 200), kDdocCompensationPerDocument), kDdocNoData);
    EXPECT_EQ(run(flat(39, 200), kDdocCompensationPerDocument) & kDdocNoData, 0);
    // Per-document compensation fills the detail: count, then the levels.
    EXPECT_EQ(detail[0] | (detail[1] << 8), 38);
    EXPECT_EQ(detail[2], upper);
    EXPECT_EQ(detail[3], lower);
    EXPECT_NE(lower, 0);
}

TEST_F(Detector, TwelveBothHighSamplesInVersionOneGiveDoubleAndHigh) {
    DdocParameters p;
    p.Version = 1;
    p.algorithm = 0;
    detector.setParameters(p);
    std::vector<uint8_t> d = flat(90, 200);
    // Sets 20 to 40 read far above the single-sheet band, on both sensors.
    for (int set = 20; set < 40; ++set)
        for (int s = 0; s < 8; ++s) {
            uint8_t* rec = d.data() + (set * 8 + s) * 20;
            rec[16] = rec[18] = 255;
        }
    EXPECT_EQ(run(d), kDdocDouble | kDdocBothHigh);
}

TEST_F(Detector, AlgorithmOneNeverReportsADocumentInsideTheEnvelope) {
    DdocParameters p;
    p.Version = 1;
    p.algorithm = 1;
    detector.setParameters(p);
    std::vector<uint8_t> d = flat(116, 200);
    for (int set = 20; set < 40; ++set)
        for (int s = 0; s < 8; ++s) d[static_cast<std::size_t>((set * 8 + s) * 20 + 16)] = d[static_cast<std::size_t>((set * 8 + s) * 20 + 18)] = 255;
    EXPECT_EQ(run(d) & kDdocDouble, 0);
    p.algorithm = 5;  // not an algorithm: treated as 0
    detector.setParameters(p);
    EXPECT_EQ(run(d) & kDdocDouble, kDdocDouble);
}

// The alternate algorithm against learned single-sheet levels of 89 (a
// reference of 100): the lower and the upper sensor each rise from 80 to 140
// across the reference, but at places too far apart to be one jump, and both
// stay above it for long. Either sensor alone, or a rise that stays below the
// reference, is a single sheet.
TEST_F(Detector, AlternateAlgorithmTakesTwoSensorsCrossingTheReferenceApartAsADouble) {
    DdocParameters p;
    p.algorithm = 1234;
    const auto record = [](int lowerRiseAt, int upperRiseAt, int low, int high) {
        std::vector<uint8_t> d = flat(200, 250);
        for (int set = 0; set < 200; ++set) {
            uint8_t* rec = d.data() + set * 8 * 20;  // setting 0
            rec[16] = static_cast<uint8_t>(set < lowerRiseAt ? low : high);
            rec[18] = static_cast<uint8_t>(set < upperRiseAt ? low : high);
        }
        return d;
    };
    const struct {
        const char* what;
        int lowerRiseAt, upperRiseAt, low, high;
        uint8_t expected;
    } cases[] = {
        {"both sensors cross, apart", 60, 90, 80, 140, kDdocDouble},
        {"the lower sensor only", 60, 500, 80, 140, 0},
        {"both rise, but stay below the reference", 60, 90, 30, 95, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        detector.setParameters(p);
        detector.resetChosenSettings();
        detector.setLearnedLevels(89, 89);
        EXPECT_EQ(run(record(c.lowerRiseAt, c.upperRiseAt, c.low, c.high)) & kDdocDouble, c.expected);
    }
}

TEST_F(Detector, ASensorNeverNearTheOptimumExhaustsItsAttempts) {
    std::vector<uint8_t> d = flat(60, 200);
    for (int i = 0; i < 60 * 8; ++i) d[static_cast<std::size_t>(i * 20 + 18)] = 5;  // upper: dark
    EXPECT_NE(run(d) & kDdocUpperExhausted, 0);
    EXPECT_EQ(run(d) & kDdocLowerExhausted, 0);
}

}  // namespace
}  // namespace kvmgr::readers
