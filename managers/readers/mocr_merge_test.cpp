// The magnetic line merged with its optical reading.
#include <gtest/gtest.h>

#include <memory>

#include "managers/readers/code_line_fields.h"
#include "managers/readers/mocr_merge.h"
#include "managers/readers/ocr_line_engine.h"

namespace kvmgr::readers {
namespace {

constexpr int kMocrPitchMils = 125;
constexpr int kMocrFirstMils = 300;

uint8_t mocrCode(char c) {
    switch (c) {
    case 'T': return kE13bTransit;
    case 'A': return kE13bAmount;
    case 'U': return kE13bOnUs;
    case 'D': return kE13bDash;
    case '?': return kCodeLineReject;
    default: return static_cast<uint8_t>(c);
    }
}
std::string mocrReading(const std::string& s) {
    std::string out;
    for (char c : s) out += static_cast<char>(mocrCode(c));
    return out;
}

// A magnetic line in reading order, one character every eighth of an inch
// from the right edge; alternatives "best" for every position.
MagneticLine magneticLine(const std::string& reading, std::array<uint8_t, 2> best = {'0', '0'}) {
    MagneticLine g;
    for (std::size_t i = 0; i < reading.size(); ++i) {
        g.chars.push_back(mocrCode(reading[reading.size() - 1 - i]));
        g.positions.push_back(kMocrFirstMils + static_cast<int>(i) * kMocrPitchMils);
        g.alternatives.push_back(best);
    }
    return g;
}

// The optical reading of the same line, at the band lines the positions give.
std::unique_ptr<OcrReaderState> opticalReading(const std::string& reading) {
    auto r = std::make_unique<OcrReaderState>();
    for (std::size_t i = 0; i < reading.size(); ++i) {
        const auto at = static_cast<std::size_t>(r->count);
        r->text[at] = mocrCode(reading[reading.size() - 1 - i]);
        r->records[at].box.first =
            static_cast<int>(kBandLinesPerMil * (kMocrFirstMils + static_cast<int>(i) * kMocrPitchMils)) + 3;
        ++r->count;
    }
    r->length = r->count;
    return r;
}

TEST(MagneticReadOptically, MergedLines) {
    const struct {
        const char* what;
        const char* magnetic;
        std::array<uint8_t, 2> best;
        const char* optical;
        const char* merged;
    } cases[] = {
        {"agreeing readings", "T021000021T 1234567U", {'0', '0'}, "T021000021T 1234567U", "T021000021T 1234567U"},
        {"a void settled by one of the two best", "T021000021T 12?4567U", {'3', '8'}, "T021000021T 1234567U",
         "T021000021T 1234567U"},
        {"an optical character outside the two best", "T021000021T 12?4567U", {'5', '8'}, "T021000021T 1234567U",
         "T021000021T 12?4567U"},
        {"a routing digit both miss gets its check digit", "T02100?021T 1234567U", {'5', '8'},
         "T02100?021T 1234567U", "T021000021T 1234567U"},
        {"a reject right of the closing amount symbol", "T021000021T 1234567U A0000012345A?", {'5', '8'},
         "T021000021T 1234567U A0000012345A?", "T021000021T 1234567U A0000012345A "},
        {"the same with the head's blanks right of the line", "T021000021T 1234567U A0000012345A?  ", {'5', '8'},
         "T021000021T 1234567U A0000012345A?  ", "T021000021T 1234567U A0000012345A   "},
        {"a reject further right stays", "T021000021T 1234567U A0000012345A 4?", {'5', '8'},
         "T021000021T 1234567U A0000012345A 4?", "T021000021T 1234567U A0000012345A 4?"},
        {"no aligned run keeps the magnetic line", "T021000021T", {'0', '0'}, "", "T021000021T"},
    };
    for (const auto& c : cases) {
        const MagneticLine g = magneticLine(c.magnetic, c.best);
        const auto r = opticalReading(c.optical);
        EXPECT_EQ(BuildMocrText(*r, g), mocrReading(c.merged)) << c.what;
    }
}

TEST(MagneticReadOptically, RunsNeedFiveCharactersAndMoreForZeros) {
    // Four characters are too few to align; five zeros make six too few.
    for (const char* line : {"1234", "100000"}) {
        const MagneticLine g = magneticLine(line);
        const auto r = opticalReading("99999" + std::string(line));
        EXPECT_TRUE(AlignMicrWithOcr(*r, g).empty()) << line;
    }
    const MagneticLine g = magneticLine("12345");
    const auto r = opticalReading("9999912345");
    EXPECT_FALSE(AlignMicrWithOcr(*r, g).empty());
}

}  // namespace
}  // namespace kvmgr::readers
