// The optical reader over bands: tables, binarisation, recognition of code
// lines cut from the document model's renders, and the raw dump.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "managers/readers/ocr_font_builder.h"
#include "managers/readers/ocr_line_engine.h"
#include "managers/readers/ocr_reader.h"
#include "managers/readers/reader_accuracy.h"
#include "sim/documents/document.h"
#include "sim/documents/document_render.h"

namespace kvmgr::readers {
namespace {

namespace docs = sim::documents;
constexpr int kOcrTestDpi = 240;
constexpr int kOcrTestRows = 128;

// The code-line band as the image pipeline hands it over: lines from the
// document's right edge, each running from its bottom edge upwards.
using OcrTestBand = accuracy::Band;
OcrTestBand cutOcrBand(const docs::GreyImage& image, int rows = kOcrTestRows) { return accuracy::cutBand(image, rows); }

class OcrBandTest : public ::testing::Test {
protected:
    // The shipped fonts (a test below keeps them equal to a fresh build).
    void SetUp() override {
        fonts_ = ZQ_RESOURCE_DIR;
        dir_ = std::filesystem::temp_directory_path() / ("ocr_test_" + std::to_string(::getpid()));
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    // Read area in twentieths of an inch from the bottom right corner.
    std::string read(const std::string& font, const OcrTestBand& band, int bottom = 1, int top = 9, int right = 1,
                     int left = 200) {
        EXPECT_EQ(engine_.LoadOcrFont(0, 0, (fonts_ / font).string(), bottom, top, right, left, 96, 0), 0);
        OcrReaderSettings s;
        s.characters = 96;
        engine_.SetupFontSwitching(0, s);
        engine_.settings(0).state = kOcrStateEnabled;
        std::string text, mocr;
        engine_.RecognizeOcrLine(band.lines, 0, band.rows, band.pixels.data(), text, mocr);
        return text;
    }

    std::filesystem::path fonts_, dir_;
    OcrEngine engine_;
};

// The document model's letters for the E-13B symbols, as the reader codes them.
char e13bText(char c) {
    switch (c) {
    case 'A': return static_cast<char>(150);
    case 'T': return static_cast<char>(151);
    case 'U': return static_cast<char>(152);
    case 'D': return static_cast<char>(153);
    default: return c;
    }
}

std::string rstrip(std::string s) {
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
}

// Every character lands in its place: read right or rejected, never another
// digit; blanks where the line has them.
TEST_F(OcrBandTest, CodeLinesOfTheDocumentModelReadInPlaceWithoutSubstitutions) {
    struct Case {
        docs::CodeLineFont font;
        const char* file;
        std::string line;
        int maxRejects;
    } cases[] = {
        {docs::CodeLineFont::OcrA, "A2OCRANS.FON", "0123456789", 0},
        {docs::CodeLineFont::OcrA, "A2OCRANS.FON", "4711 0815 2024", 0},
        {docs::CodeLineFont::OcrB, "A2OCRBNS.FON", "9876543210", 0},
        {docs::CodeLineFont::E13B, "A2E13B.FON", "T0123456789T 5", 0},
        {docs::CodeLineFont::E13B, "A2E13B.FON", "U8012D345U", 0},
        {docs::CodeLineFont::E13B, "A2E13B.FON", "A0000012345A", 0},
        {docs::CodeLineFont::E13B, "A2E13B.FON", "T884488T A4848A", 0},
    };
    for (const Case& c : cases) {
        const docs::DocumentSpec doc = docs::makeDocument(docs::DocumentKind::PersonalCheque, 7, c.line, c.font);
        const OcrTestBand band = cutOcrBand(docs::renderSide(doc, docs::Side::Front, kOcrTestDpi));
        const std::string text = rstrip(read(c.file, band));
        ASSERT_EQ(text.size(), c.line.size()) << c.file << " " << text;
        int rejects = 0;
        for (std::size_t i = 0; i < text.size(); ++i) {
            if (text[i] == kOcrReject) {
                ++rejects;
                continue;
            }
            EXPECT_EQ(text[i], e13bText(c.line[i])) << c.file << " at " << i;
        }
        EXPECT_LE(rejects, c.maxRejects) << c.file;
    }
}

// Three OCR-B digits at the right end of the line, E-13B to their left: a
// switch at position 3 reads the fourth character onward in E-13B.
TEST_F(OcrBandTest, FontSwitchPositionChangesTheFontMidLine) {
    const OcrTestBand ocrB = cutOcrBand(docs::renderSide(
        docs::makeDocument(docs::DocumentKind::PersonalCheque, 7, "123", docs::CodeLineFont::OcrB), docs::Side::Front,
        kOcrTestDpi));
    const OcrTestBand e13b = cutOcrBand(docs::renderSide(
        docs::makeDocument(docs::DocumentKind::PersonalCheque, 7, "T4567   ", docs::CodeLineFont::E13B),
        docs::Side::Front, kOcrTestDpi));
    // OCR-B's three cells end 75 + 72 lines from the right edge; E-13B's
    // first printed cell begins 75 + 90.
    constexpr int cut = 156;
    OcrTestBand band = e13b;
    std::copy_n(ocrB.pixels.begin(), cut * band.rows, band.pixels.begin());
    ASSERT_EQ(engine_.LoadOcrFont(0, 0, (fonts_ / "A4OBSE13.FON").string(), 1, 9, 1, 200, 96, 0), 0);
    OcrReaderSettings s;
    s.characters = 96;
    engine_.SetupFontSwitching(0, s);
    std::string text, mocr;
    engine_.RecognizeOcrLine(band.lines, 0, band.rows, band.pixels.data(), text, mocr);
    // Positions count the blanks of the margin right of the line too.
    int margin = 0;
    while (engine_.readerState(0).records[static_cast<std::size_t>(margin)].code == kOcrBlank) ++margin;
    s.switchPositions[0] = margin + 3;
    s.switchPositionFonts[0] = 1;
    s.reportFontSwitching = 0;
    engine_.SetupFontSwitching(0, s);
    engine_.RecognizeOcrLine(band.lines, 0, band.rows, band.pixels.data(), text, mocr);
    // The two pieces leave a wider gap than one pitch between them.
    text.erase(std::remove(text.begin(), text.end(), ' '), text.end());
    const std::string want = std::string(1, static_cast<char>(151)) + "4567123";
    ASSERT_EQ(text.size(), want.size()) << text;
    for (std::size_t i = 0; i < want.size(); ++i)
        if (text[i] != static_cast<char>(kOcrReject)) {
            EXPECT_EQ(text[i], want[i]) << i;
        }
    EXPECT_EQ(engine_.readerState(0).records[static_cast<std::size_t>(margin + 2)].switchFont, 1)
        << "the switch is noted where it happens";
}

// A band beyond the document's trailing edge is dark track; a reject seen
// there is no character of the document.
TEST_F(OcrBandTest, RejectOnTheDarkBackgroundPastTheTrailingEdgeIsTrimmed) {
    const docs::DocumentSpec doc =
        docs::makeDocument(docs::DocumentKind::PersonalCheque, 7, "0123456789", docs::CodeLineFont::OcrA);
    OcrTestBand band = cutOcrBand(docs::renderSide(doc, docs::Side::Front, kOcrTestDpi));
    const std::string clean = read("A2OCRANS.FON", band);
    // 200 lines of dark track after the document, with a lighter blot in it.
    const int extra = 200;
    band.pixels.resize(static_cast<std::size_t>((band.lines + extra) * band.rows), 12);
    for (int l = band.lines + 20; l < band.lines + 44; ++l)
        for (int y = 40; y < 80; ++y) band.pixels[static_cast<std::size_t>(l * band.rows + y)] = 200;
    band.lines += extra;
    EXPECT_EQ(read("A2OCRANS.FON", band), clean);
}

TEST_F(OcrBandTest, FontsWithoutCharactersReadOnlyRejects) {
    const docs::DocumentSpec doc =
        docs::makeDocument(docs::DocumentKind::PersonalCheque, 7, "0123", docs::CodeLineFont::OcrA);
    const OcrTestBand band = cutOcrBand(docs::renderSide(doc, docs::Side::Front, kOcrTestDpi));
    EXPECT_EQ(rstrip(read("A2407.FON", band)), std::string(4, static_cast<char>(kOcrReject)));
}

TEST_F(OcrBandTest, RawDumpHoldsTheBinarisedLines) {
    const docs::DocumentSpec doc =
        docs::makeDocument(docs::DocumentKind::PersonalCheque, 7, "0123", docs::CodeLineFont::OcrA);
    const OcrTestBand band = cutOcrBand(docs::renderSide(doc, docs::Side::Front, kOcrTestDpi));
    read("A2OCRANS.FON", band);
    const std::filesystem::path file = dir_ / "dump.bin";
    ASSERT_TRUE(engine_.DumpOcrRawData(0, file.string()));
    std::ifstream in(file, std::ios::binary);
    const std::vector<uint8_t> d((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_GT(d.size(), 81u);
    EXPECT_EQ(d[6], 1);
    EXPECT_EQ(d[32], 32);
    const OcrReaderState& st = engine_.readerState(0);
    const auto lines = static_cast<unsigned>(std::stoul(std::string(d.begin() + 33, d.begin() + 37).c_str(), nullptr, 16));
    EXPECT_EQ(lines, st.lineRunCounts.size());
    std::size_t runs = 0;
    for (unsigned l = 0; l < lines; ++l) {
        EXPECT_EQ(d[81 + l], st.lineRunCounts[l]);
        runs += st.lineRunCounts[l];
    }
    EXPECT_EQ(d.size(), 81 + lines + 2 * runs);
    EXPECT_FALSE(engine_.DumpOcrRawData(0, (dir_ / "absent" / "dump.bin").string()));
}

// Geometry past the engine's fixed tables: a read area taller than a ring
// line and than the band's bytes per line, a window longer than the ring, a
// band longer than the line records, and busy marks all the way.
TEST_F(OcrBandTest, OversizedGeometryStaysInsideTheTables) {
    OcrTestBand band;
    band.lines = 4500;
    band.rows = 100;
    band.pixels.resize(static_cast<std::size_t>(band.lines * band.rows));
    uint32_t seed = 1;
    for (auto& p : band.pixels) {
        seed = seed * 1103515245u + 12345u;
        p = static_cast<uint8_t>((seed >> 16) & 0xFF);
    }
    for (const char* font : {"A2OCRANS.FON", "BARCODE.FON", "MICROCR.FON"}) {
        const std::string text = read(font, band, 0, 17, 0, 500);
        EXPECT_LE(text.size(), 96u) << font;
        EXPECT_LE(engine_.readerState(0).lineRunCounts.size(), static_cast<std::size_t>(kOcrMaxLineRecords));
        EXPECT_LE(engine_.readerState(0).runs.size(), static_cast<std::size_t>(kOcrMaxRuns));
    }
}

TEST(OcrFontFiles, ShippedFontsMatchAFreshBuild) {
    for (const OcrShippedFont& f : BuildShippedOcrFonts()) {
        std::ifstream in(std::filesystem::path(ZQ_RESOURCE_DIR) / f.name, std::ios::binary);
        const std::vector<uint8_t> shipped((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_TRUE(shipped == f.image) << f.name;
        OcrFont font;
        EXPECT_EQ(ParseOcrFont(f.image, font), "") << f.name;
    }
}

TEST(OcrTables, ScoreProgressionsAndAcceptance) {
    const OcrScoreTables& t = OcrScores();
    EXPECT_EQ((std::vector<int>{t.heightSingle[0][0], t.heightSingle[0][1], t.heightSingle[0][2], t.heightSingle[0][3],
                                t.heightSingle[0][7], t.heightSingle[0][25], t.heightSingle[0][127]}),
              (std::vector<int>{447, 452, 458, 463, 485, 512, 365}));
    EXPECT_EQ((std::vector<int>{t.widthSingle[1][0], t.widthSingle[1][1], t.widthSingle[1][14], t.widthSingle[1][15],
                                t.widthSingle[1][16], t.widthSingle[1][26], t.widthSingle[1][127]}),
              (std::vector<int>{43, 41, 15, 11, 10, 0, 101}));
    for (std::size_t c = 0; c < 3; ++c) {
        EXPECT_EQ(t.heightSingle[c][127], (std::array<int, 3>{365, 388, 367})[c]);
        EXPECT_EQ(t.heightMerged[c][127], (std::array<int, 3>{268, 310, 274})[c]);
        EXPECT_EQ(t.widthSingle[c][127], (std::array<int, 3>{109, 101, 102})[c]);
        EXPECT_EQ(t.widthMerged[c][127], (std::array<int, 3>{239, 223, 480})[c]);
    }
    const auto& a = OcrAcceptance();
    EXPECT_EQ((std::vector<int>{a[190], a[191], a[214], a[215], a[241], a[242], a[251], a[255]}),
              (std::vector<int>{0, 132, 178, 179, 231, 232, 250, 251}));
}

// A reader in OCR mode over a synthetic band of the given lines.
struct OcrSyntheticReader {
    OcrFont font;
    OcrReaderState r;
    OcrSyntheticReader() {
        font.subFonts = 1;
        font.info[0].upperRow = 100;
        r.font = &font;
        r.height = 64;
        OcrLineEngine::InitReaderState(r);
    }
};

TEST(OcrBinarisation, NoRunsBeforeTheLeadingEdgeAndSinglePixelRunsDropped) {
    OcrSyntheticReader s;
    std::vector<OcrRun> runs;
    std::vector<uint8_t> line(64, 20);
    // Dark track: five bright pixels do not start the document, six do.
    for (int y = 0; y < 5; ++y) line[static_cast<std::size_t>(y)] = 57;
    EXPECT_EQ(OcrLineEngine::BinarizeOcrLine(s.r, 0, line.data(), 64, runs), 0);
    EXPECT_FALSE(s.r.started);
    line[5] = 57;
    EXPECT_EQ(OcrLineEngine::BinarizeOcrLine(s.r, 1, line.data(), 64, runs), 0);
    EXPECT_TRUE(s.r.started);
    // Paper with one ink row and a two-row stroke, long enough to reach the
    // binariser's delayed centre line.
    std::vector<uint8_t> paper(64, 230);
    std::vector<uint8_t> ink = paper;
    ink[20] = 10;
    ink[40] = ink[41] = 10;
    int l = 2;
    for (; l < 40; ++l) OcrLineEngine::BinarizeOcrLine(s.r, l, paper.data(), 64, runs);
    for (int i = 0; i < 8; ++i, ++l) OcrLineEngine::BinarizeOcrLine(s.r, l, ink.data(), 64, runs);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].end - runs[0].start, 1);
}

struct OcrDecisionCase {
    const char* what;
    std::vector<OcrListed> listed;
    int kind;
};

TEST(OcrBoxDecision, KindsFromScoresAndCounts) {
    OcrSyntheticReader s;
    auto decide = [&](const std::vector<OcrListed>& listed) {
        OcrLineEngine::InitReaderState(s.r);
        s.r.lineCount = 1000;
        s.r.geometry.lineLimit = 2500;
        OcrDecisionRecord& rec = s.r.record;
        rec.fontClass = 0;
        rec.boundary = 0;
        rec.windowEnd = 1000;
        rec.count = static_cast<int>(listed.size());
        for (std::size_t i = 0; i < listed.size(); ++i) rec.listed[i] = listed[i];
        OcrLineEngine::DecideOcrBox(s.r);
        return s.r.emitted.kind;
    };
    // Class 0, single tables: H[rows] - W[lines] + (boundary - first).
    EXPECT_EQ(decide({{2, 20, 10, 35, 0, false}}), kBoxCharacter);
    EXPECT_EQ(s.r.bestScore, 510);
    // Far past the boundary the best score stays below 50: nothing.
    EXPECT_EQ(decide({{463, 481, 10, 35, 0, false}}), kBoxNone);
    std::vector<OcrListed> many(65, OcrListed{5, 20, 10, 30, 0, false});
    EXPECT_EQ(decide(many), kBoxReject);
    many.resize(64);
    EXPECT_NE(decide(many), kBoxReject);
}

// A component the growth would take out of bounds (42 rows, 12 lines from
// first to last) sends the decision back to the best component alone, which
// is a character only from a score of 484. The tall component loses the
// overlap penalty on its own; the union wins it back by the line bands.
TEST(OcrBoxDecision, OverGrownBoxRevertsToTheBestComponent) {
    OcrSyntheticReader s;
    for (const int score : {483, 484}) {
        OcrLineEngine::InitReaderState(s.r);
        s.r.lineCount = 1000;
        s.r.geometry.lineLimit = 2500;
        s.r.prevBox = {kBoxCharacter, 60, 76, 0, 22, 0};
        OcrDecisionRecord& rec = s.r.record;
        rec.fontClass = 0;
        rec.afterCharacter = true;
        rec.windowEnd = 1000;
        constexpr int first = 100;  // the union's first line
        rec.firstLine = {first, 2, true};
        rec.middleLine = {first + 5, 1, true};
        rec.lastLine = {900, 0, true};
        // Best alone: H 496 (14 rows up) - W 13 (5 lines on) + boundary - first.
        rec.boundary = first + 6 + (score - 483);
        rec.count = 2;
        rec.listed[0] = {first + 6, first + 11, 10, 24, 0, false};
        rec.listed[1] = {first, first + 6, 20, 51, 0, false};
        OcrLineEngine::DecideOcrBox(s.r);
        EXPECT_EQ(s.r.bestScore, score);
        EXPECT_EQ(s.r.emitted.kind, score == 483 ? kBoxReject : kBoxCharacter) << score;
        EXPECT_EQ(s.r.emitted.first, first + 6) << score;
        EXPECT_EQ(s.r.emitted.high, 24) << score;
    }
}

TEST(OcrRecognition, E13bBoxLimitsAndRules) {
    OcrSyntheticReader s;
    struct Limit {
        int code, hLo, hHi, wLo, wHi;
    };
    const Limit limits[] = {{'0', 25, 40, 18, 28},  {'1', 25, 40, 10, 18},  {'2', 25, 40, 10, 18},
                            {'3', 25, 40, 13, 22},  {'5', 25, 40, 13, 22},  {'7', 25, 40, 13, 22},
                            {'4', 25, 40, 16, 25},  {'6', 25, 40, 16, 25},  {'9', 25, 40, 16, 25},
                            {'8', 25, 40, 19, 28},  {150, 25, 40, 19, 28}, {151, 25, 40, 19, 28},
                            {152, 19, 34, 19, 28}};
    // Empty cells pass every feature rule but the "0"'s border count.
    std::array<int16_t, 48> empty{}, full{};
    full.fill(100);
    const auto verify = [&](int code, int h, int w, int pass = 1, int rows = 1, int first = 0,
                            const OcrCharRecord* rec = nullptr) {
        s.r.amountSymbols = 0;
        const OcrBox box{kBoxCharacter, first, first + w - 1, 10, 10 + h - 1, 0};
        return OcrLineEngine::VerifyE13bCharacter(s.r, pass, rows, code, box, code == '0' ? full : empty, rec);
    };
    for (const Limit& l : limits) {
        SCOPED_TRACE(l.code);
        EXPECT_EQ(verify(l.code, l.hLo, l.wLo), l.code);
        EXPECT_EQ(verify(l.code, l.hHi, l.wHi), l.code);
        EXPECT_EQ(verify(l.code, l.hLo - 1, l.wLo), kOcrReject);
        EXPECT_EQ(verify(l.code, l.hHi + 1, l.wHi), kOcrReject);
        EXPECT_EQ(verify(l.code, l.hLo, l.wLo - 1), kOcrReject);
        EXPECT_EQ(verify(l.code, l.hHi, l.wHi + 1), kOcrReject);
    }
    for (const int other : {153, int{'A'}, int{'-'}}) EXPECT_EQ(verify(other, 30, 20), kOcrReject) << other;
    // The amount symbol: only near the right end, and only twice a line.
    EXPECT_EQ(verify(150, 30, 20, 1, 1, 527), 150);
    EXPECT_EQ(verify(150, 30, 20, 1, 1, 528), kOcrReject);
    const OcrBox amount{kBoxCharacter, 0, 19, 10, 39, 0};
    s.r.amountSymbols = 0;
    for (int k = 0; k < 3; ++k)
        EXPECT_EQ(OcrLineEngine::VerifyE13bCharacter(s.r, 1, 1, 150, amount, empty, nullptr), k < 2 ? 150 : kOcrReject);
    // A "3" on the second pass after a first-pass "8" of nearly the same height.
    OcrCharRecord eight;
    eight.char1 = '8';
    eight.box = {kBoxCharacter, 0, 17, 10, 40, 0};  // 31 rows
    EXPECT_EQ(verify('3', 33, 17, 2, 1, 0, &eight), kOcrReject);
    EXPECT_EQ(verify('3', 34, 17, 2, 1, 0, &eight), '3');
    EXPECT_EQ(verify('3', 33, 17, 1, 1, 0, &eight), '3');
    // Three combined template rows: only "5", "7" and the amount symbol stand.
    EXPECT_EQ(verify('5', 30, 15, 1, 3), '5');
    EXPECT_EQ(verify('7', 30, 15, 1, 3), '7');
    EXPECT_EQ(verify(150, 30, 20, 1, 3), 150);
    EXPECT_EQ(verify('3', 30, 15, 1, 3), kOcrReject);
    EXPECT_EQ(verify('1', 30, 15, 1, 2), '1');
    // Feature rules: ink in the top corner of a "7", an open border of a "0".
    std::array<int16_t, 48> seven{};
    seven[0] = 100;
    const OcrBox box{kBoxCharacter, 0, 15, 10, 39, 0};
    EXPECT_EQ(OcrLineEngine::VerifyE13bCharacter(s.r, 1, 1, '7', box, seven, nullptr), kOcrReject);
    std::array<int16_t, 48> zero = full;
    for (int i : {0, 1, 2, 3, 4, 5, 6}) zero[static_cast<std::size_t>(i)] = 0;  // 17 of 24 border cells left
    const OcrBox wide{kBoxCharacter, 0, 21, 10, 39, 0};
    EXPECT_EQ(OcrLineEngine::VerifyE13bCharacter(s.r, 1, 1, '0', wide, zero, nullptr), kOcrReject);
    zero[6] = 100;
    EXPECT_EQ(OcrLineEngine::VerifyE13bCharacter(s.r, 1, 1, '0', wide, zero, nullptr), '0');
}

TEST(OcrBoxDecision, RowBandsAddNinePointsAfterACharacter) {
    OcrSyntheticReader s;
    OcrLineEngine::InitReaderState(s.r);
    s.r.lineCount = 1000;
    s.r.geometry.lineLimit = 2500;
    s.r.prevCharacter = true;
    s.r.prevBox = {kBoxCharacter, -30, -12, 20, 44, 0};
    OcrDecisionRecord& rec = s.r.record;
    rec.boundary = 0;
    rec.windowEnd = 40;
    rec.afterCharacter = true;
    rec.highRow = {44, 2, true};
    rec.middleRow = {32, 1, true};
    rec.lowRow = {20, 2, true};
    rec.count = 2;
    rec.listed[0] = {2, 18, 20, 44, 0, false};  // rows in all three bands
    rec.listed[1] = {2, 18, 26, 50, 0, false};  // the same extents, in none
    OcrLineEngine::DecideOcrBox(s.r);
    EXPECT_EQ(rec.listed[0].score - rec.listed[1].score, 9);
}

// A character aligned with the one before a gap of one empty decision still
// counts as aligned; after two empty decisions the rows are forgotten.
TEST(OcrBoxDecision, AlignedCountOverEmptyDecisions) {
    OcrSyntheticReader s;
    const auto step = [&](std::vector<OcrListed> listed) {
        OcrDecisionRecord& rec = s.r.record;
        rec.fontClass = 0;
        rec.boundary = s.r.boundary;
        rec.afterCharacter = s.r.prevCharacter;
        rec.count = static_cast<int>(listed.size());
        for (std::size_t i = 0; i < listed.size(); ++i) rec.listed[i] = listed[i];
        OcrLineEngine::DecideOcrBox(s.r);
        OcrLineEngine::UpdateWindow(s.r);
        return s.r.emitted.kind;
    };
    const auto character = [&] {
        const int f = s.r.boundary + 1;
        return std::vector<OcrListed>{{f, f + 16, 20, 44, 0, false}};
    };
    for (int gaps : {1, 2}) {
        OcrLineEngine::InitReaderState(s.r);
        s.r.lineCount = 5000;
        s.r.geometry.lineLimit = 5000;
        s.r.boundary = 0;
        s.r.record.windowEnd = 40;
        ASSERT_EQ(step(character()), kBoxCharacter);
        ASSERT_EQ(step(character()), kBoxCharacter);
        const int before = s.r.aligned;
        EXPECT_EQ(before, 1);
        for (int g = 0; g < gaps; ++g) ASSERT_EQ(step({}), kBoxNone);
        step(character());
        EXPECT_EQ(s.r.aligned, gaps == 1 ? before : 0) << gaps << " empty decisions";
    }
}

// A font whose templates each have one feature: with a feature vector of
// 16384 in cell 0, a template value v gives the level ((v / 4)^2) >> 12.
struct OcrOneCellFont {
    OcrFont font;
    OcrReaderState r;
    explicit OcrOneCellFont(const std::vector<std::pair<uint8_t, int16_t>>& templates) {
        font.subFonts = 1;
        for (auto& perFont : font.table)
            for (auto& perSub : perFont) perSub.fill(kOcrNoCharacter);
        font.templates.assign(static_cast<std::size_t>(kOcrFeatureRows * kOcrTemplatesPerSubFont * kOcrFeatureValues), 0);
        // Every variant row as the nominal one, so combined rows keep the levels.
        for (std::size_t t = 0; t < templates.size(); ++t) {
            font.table[0][0][t] = templates[t].first;
            for (std::size_t row = 0; row < kOcrFeatureRows; ++row)
                font.templates[(row * kOcrTemplatesPerSubFont + t) * kOcrFeatureValues] = templates[t].second;
        }
        r.font = &font;
    }
    int classify(OcrCharRecord& rec) {
        std::array<int16_t, 48> x{};
        x[0] = 16384;
        return OcrLineEngine::Classify(r, x, 1, &rec);
    }
};

TEST(OcrRecognition, AcceptanceByBestAndSecondLevels) {
    // 14116 gives level index 190, 15192 index 220, 14080 index 189, 14116 190.
    const struct {
        int16_t best, second;
        bool accepted;
    } cases[] = {{14116, 0, false}, {15192, 14080, true}, {15192, 14116, false}};
    for (const auto& c : cases) {
        OcrOneCellFont f({{'1', c.best}, {'7', c.second}});
        OcrCharRecord rec;
        EXPECT_EQ(f.classify(rec), c.accepted ? '1' : kOcrReject) << c.best << " " << c.second;
        EXPECT_EQ(rec.level1, c.best == 14116 ? 190 : 220);
    }
}

TEST(OcrRecognition, LetterOAndDigitZeroDoNotCompete) {
    // "O" best and "0" nearly as good: the second is the next other character.
    OcrOneCellFont f({{'O', 16000}, {'0', 15900}, {'8', 13000}});
    OcrCharRecord rec;
    EXPECT_EQ(f.classify(rec), 'O');
    EXPECT_EQ(rec.char1b, '8');
}

TEST(OcrRecognition, BoxesTooSmallAreRejectsBeforeScoring) {
    OcrSyntheticReader s;
    OcrBox box{kBoxCharacter, 10, 20, 10, 16, 0};  // 7 rows
    EXPECT_EQ(OcrLineEngine::RecognizeCharacter(s.r, box, 1, false, nullptr), kOcrReject);
    box.high = 17;
    box.last = 14;  // 5 lines
    EXPECT_EQ(OcrLineEngine::RecognizeCharacter(s.r, box, 1, false, nullptr), kOcrReject);
}

}  // namespace
}  // namespace kvmgr::readers

namespace kvmgr::readers {
namespace {

// The magnetic line read optically is segmented a second time within row
// windows that follow the characters read: each 25-line group takes the mean
// centre of the digits and symbols within five groups of it.
TEST(OcrMocrSecondPass, BandWindowsFollowTheCharactersRows) {
    OcrSyntheticReader s;
    OcrReaderState& r = s.r;
    const struct {
        uint8_t code;
        OcrBox box;
    } chars[] = {
        {'1', {kBoxCharacter, 0, 12, 30, 56, 0}},      // centre 30 + 27 / 2 = 43, group 0
        {'2', {kBoxCharacter, 31, 43, 33, 59, 0}},     // centre 46, group 1
        {kOcrBlank, {}},                               // not counted
        {kOcrReject, {kBoxCharacter, 600, 612, 0, 10, 0}},
        {151, {kBoxCharacter, 1000, 1020, 60, 86, 0}},  // centre 73, group 40
    };
    for (const auto& c : chars) {
        r.text[static_cast<std::size_t>(r.count)] = c.code;
        r.records[static_cast<std::size_t>(r.count++)].box = c.box;
    }
    OcrLineEngine::BuildBandWindows(r);
    const struct {
        int window, lower, upper;
    } expected[] = {
        {0, 24, 64},   // (43 + 46) / 2 = 44, 20 rows either side
        {5, 24, 64},
        {6, 26, 66},   // the second digit alone
        {7, 0, 96},    // no character near: the whole band
        {24, 0, 96},   // the reject counts nowhere
        {35, 53, 93},
        {45, 53, 93},
        {46, 0, 96},
    };
    for (const auto& e : expected) {
        EXPECT_EQ(r.windows[static_cast<std::size_t>(e.window)].lower, e.lower) << e.window;
        EXPECT_EQ(r.windows[static_cast<std::size_t>(e.window)].upper, e.upper) << e.window;
    }
}

// A box shrinks to the dark pixels of the stored runs: edges with under five
// pixels go, and one of five or six beside a line of fourteen or more.
TEST(OcrMocrSecondPass, BoxTightensToTheStoredRuns) {
    OcrSyntheticReader s;
    OcrReaderState& r = s.r;
    const std::vector<std::vector<OcrRun>> lines{
        {{0, 1}},               // 2 pixels
        {{0, 3}},               // 4
        {{10, 30}}, {{10, 30}}, {{10, 30}}, {{10, 30}}, {{10, 30}}, {{10, 30}},
        {{12, 17}},             // 6 beside 21
        {{40, 41}},             // 2
    };
    for (const auto& runs : lines) {
        r.runs.insert(r.runs.end(), runs.begin(), runs.end());
        r.lineRunCounts.push_back(static_cast<uint8_t>(runs.size()));
        r.lineFirstRuns.push_back(static_cast<uint32_t>(r.runs.size()));
    }
    OcrBox box{kBoxCharacter, 0, 9, 0, 45, 0};
    ASSERT_TRUE(OcrLineEngine::TightenBox(r, box));
    EXPECT_EQ(box.first, 2);
    EXPECT_EQ(box.last, 7);
    EXPECT_EQ(box.low, 10);
    EXPECT_EQ(box.high, 30);
    // Nothing dark inside: empty.
    OcrBox blank{kBoxCharacter, 0, 9, 60, 90, 0};
    EXPECT_FALSE(OcrLineEngine::TightenBox(r, blank));
    // A box past the recorded lines and the ring's rows reads only inside them.
    OcrBox beyond{kBoxCharacter, -5, 400, -3, 200, 0};
    ASSERT_TRUE(OcrLineEngine::TightenBox(r, beyond));
    EXPECT_TRUE(beyond.sameExtent(box));
}

// The second segmentation finds the first one's boxes again at the same
// places of the text, the blanks right of the read window included, and
// keeps their readings: transit symbols the first pass read only on its
// jittered retries (which the band has used up) stay read.
TEST_F(OcrBandTest, SecondSegmentationKeepsTheFirstReadings) {
    const std::string line = "T123456780T 1234567890U 2345";
    const docs::DocumentSpec doc =
        docs::makeDocument(docs::DocumentKind::PersonalCheque, 600, line, docs::CodeLineFont::E13B);
    const OcrTestBand band = cutOcrBand(docs::renderSide(doc, docs::Side::Front, kOcrTestDpi));
    // The read area from a fifth of an inch: a blank right of it.
    const std::string text = rstrip(read("MICROCR.FON", band, 1, 9, 4));
    const OcrReaderState& st = engine_.readerState(0);
    ASSERT_EQ(st.firstPassText[0], kOcrBlank);
    int retried = 0;
    for (int i = 0; i < st.count; ++i) retried += st.firstPass[static_cast<std::size_t>(i)].retryAccepted;
    EXPECT_GT(retried, 0) << "the case needs characters read on a retry";
    ASSERT_EQ(text.size(), line.size()) << text;
    for (std::size_t i = 0; i < line.size(); ++i) EXPECT_EQ(text[i], e13bText(line[i])) << i;
}

}  // namespace
}  // namespace kvmgr::readers
