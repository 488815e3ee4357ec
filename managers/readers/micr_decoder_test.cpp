// The magnetic decoder on waveforms of the simulated read head (documents
// drawn by the simulator, never by the font tool) and on hand-drawn ones.
#include "managers/readers/micr_decoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "managers/readers/micr_font_builder.h"
#include "sim/documents/document.h"
#include "sim/usb_scanner/read_head.h"

namespace kvmgr::readers {
namespace {

using sim::documents::CodeLineFont;
using sim::documents::DocumentKind;

// The code line as the decoder spells it: symbols as their codes.
std::string decoderText(const std::string& printed, CodeLineFont font) {
    std::string out;
    // Each `continue` below belongs to this loop, even from inside the switch, so a mapped symbol
    // skips the plain append at the bottom. Digits and blanks fall through to it unchanged. For
    // CMC-7, 'C' becomes 0x91 + 2 = 0x93.
    for (char c : printed) {
        if (font == CodeLineFont::E13B) {
            switch (c) {
            case 'A': out += static_cast<char>(kE13bAmount); continue;
            case 'T': out += static_cast<char>(kE13bTransit); continue;
            case 'U': out += static_cast<char>(kE13bOnUs); continue;
            case 'D': out += static_cast<char>(kE13bDash); continue;
            default: break;
            }
        } else if (c >= 'A' && c <= 'E') {
            out += static_cast<char>(kCmc7FirstSymbol + (c - 'A'));
            continue;
        }
        out += c;
    }
    return out;
}

// Strips blanks at both ends only. Blanks between fields stay, so a lost or added gap inside the
// line still fails a comparison.
std::string trimmed(std::string s) {
    while (!s.empty() && s.back() == ' ') s.pop_back();
    while (!s.empty() && s.front() == ' ') s.erase(s.begin());
    return s;
}

// GoogleTest builds a new fixture for each test, so the font, mode and buffers of `decoder_` never
// carry over from one TEST_F to the next.
class MicrDecoderTest : public ::testing::Test {
protected:
    // Must run before `decode`. A refused font fails the test here, but ASSERT_EQ returns only
    // from this helper, so the calling test still goes on. The 0 as length limit selects the
    // default of 95 hundred samples.
    void load(int mode) {
        const auto font = BuildMicrFont();
        ASSERT_EQ(decoder_.LoadMicrFont(font, {mode, 96, 0}), "");
    }
    // Decodes a waveform after its lead-in, as the MICR thread does.
    std::string decode(std::vector<int16_t> wave, int* direction = nullptr, int reverse = 0) {
        // The waveform is taken by value, so the caller's copy keeps its lead-in. It must hold at
        // least kReadHeadLeadInSamples samples, or the erased range would run past its end.
        wave.erase(wave.begin(), wave.begin() + sim::kReadHeadLeadInSamples);
        char text[kMicrMaxLine + 1] = {};
        int length = 0, peaks[2] = {};
        // The flag is both request and answer: it goes in as `reverse` and comes back overwritten
        // with the direction found.
        int flag = reverse;
        decoder_.DecodeMicr(static_cast<int>(wave.size()), wave.data(), text, &length, peaks, &flag);
        if (direction) *direction = flag;
        return std::string(text, static_cast<std::size_t>(length));
    }
    // One seed feeds both the drawn document and the read head's signal, while `ink` changes the
    // signal alone.
    std::vector<int16_t> wave(const std::string& line, CodeLineFont font, double ink = 1.0, uint32_t seed = 1) {
        const auto doc = sim::documents::makeDocument(DocumentKind::PersonalCheque, seed, line, font);
        sim::ReaderSignal signal;
        signal.inkStrength = ink;
        return sim::magneticWaveform({&doc}, signal, seed);
    }
    MicrDecoder decoder_;
};

// The first line has the four symbols and each digit except 6; the other two supply the sixes.
// "666" is also far below the default minimum of eleven characters, and its text must come back
// all the same.
constexpr const char* kE13bLines[] = {"T123457890T 0123457890U 2345D7U A0000012345A", "T066123456T 6U 96D6U",
                                      "666"};

TEST_F(MicrDecoderTest, ReadsE13bLinesAtWeakNominalAndStrongInk) {
    load(kMicrModeE13b);
    // One loaded decoder reads the nine waveforms in a row, so state left over from one pass would
    // show up in the next.
    for (const std::string line : kE13bLines)
        for (double ink : {0.6, 1.0, 1.6})
            EXPECT_EQ(trimmed(decode(wave(line, CodeLineFont::E13B, ink))), decoderText(line, CodeLineFont::E13B))
                << line << " ink " << ink;
}

TEST_F(MicrDecoderTest, ReadsCmc7LinesInCmc7AndAutoModes) {
    const std::string line = "A0042B12345678C987654D";
    for (int mode : {kMicrModeCmc7, kMicrModeAuto}) {
        // Loading again resets the decoder, so the auto pass starts without anything learnt in the
        // CMC-7 pass.
        load(mode);
        EXPECT_EQ(trimmed(decode(wave(line, CodeLineFont::CMC7))), decoderText(line, CodeLineFont::CMC7))
            << "mode " << mode;
    }
}

// ---- Hand-drawn waveforms ----------------------------------------------------------------

// One CMC-7 bar under the head: a positive pulse and, six samples later, a
// negative one.
void addBar(std::vector<int16_t>& w, int at, int height = 600) {
    // A bell curve with a deviation of 1.5 samples, cut off four samples either side, where a
    // height of 600 is down to about 17.
    for (int k = -4; k <= 4; ++k) {
        const double g = std::exp(-0.5 * (k / 1.5) * (k / 1.5));
        const auto put = [&](int i, double v) {
            // Adds to the sample instead of replacing it, because the two pulses overlap from at +
            // 2 to at + 4. At at + 3 they are equal and opposite and cancel to 0, which gives the
            // zero crossing. Samples outside the buffer are dropped.
            if (i >= 0 && i < static_cast<int>(w.size())) w[static_cast<std::size_t>(i)] = static_cast<int16_t>(w[static_cast<std::size_t>(i)] + v);
        };
        put(at + k, height * g);
        put(at + 6 + k, -height * g);
    }
}

// Draws one character per inner list: six gaps make seven bars. Characters start 130 samples
// apart, so one whose gaps add up to 88 leaves 42 samples before the next. A single character
// gives 300 + 130 + 400 = 830 samples, well over the 256 at which nothing is decoded.
std::vector<int16_t> cmc7Waveform(const std::vector<std::vector<int>>& characters, int first = 300) {
    std::vector<int16_t> w(static_cast<std::size_t>(first + 130 * static_cast<int>(characters.size()) + 400), 0);
    int at = first;
    for (const auto& gaps : characters) {
        int edge = at;
        addBar(w, edge);
        // `edge` moves on before the bar is drawn, so each gap is the distance between the
        // positive pulses of neighbouring bars.
        for (int g : gaps) addBar(w, edge += g);
        at += 130;
    }
    return w;
}

struct Decoded {
    std::string text;
    int direction = 0;
    int peaks[2] = {};
};

// Unlike the fixture's `decode`, this leaves any lead-in in place, so callers with simulated
// waveforms remove it first. The decoder is passed by reference, so its records() can still be
// examined after the call.
Decoded run(MicrDecoder& d, std::vector<int16_t> w, int direction = 0) {
    Decoded out;
    char text[kMicrMaxLine + 1] = {};
    int length = 0;
    out.direction = direction;
    d.DecodeMicr(static_cast<int>(w.size()), w.data(), text, &length, out.peaks, &out.direction);
    out.text.assign(text, static_cast<std::size_t>(length));
    while (!out.text.empty() && out.text.front() == ' ') out.text.erase(out.text.begin());
    while (!out.text.empty() && out.text.back() == ' ') out.text.pop_back();
    return out;
}

TEST(MicrDecoderEdges, TableOfWaveforms) {
    const auto font = BuildMicrFont();
    MicrDecoder d;
    // Short gaps are 12 samples and long ones 20. The failing cases below change one gap to 8 or
    // 28, just outside the 9 to 27 the decoder's gap histogram covers.
    const std::vector<int> zero{12, 12, 20, 20, 12, 12};
    struct Case {
        const char* what;
        int mode;
        std::vector<std::vector<int>> characters;
        std::string expected;
    } cases[] = {
        {"gaps S S L L S S", kMicrModeCmc7, {zero}, "0"},
        {"a gap of 8", kMicrModeCmc7, {{12, 12, 20, 20, 12, 8}}, "\x1A"},
        {"a gap of 28", kMicrModeCmc7, {{12, 12, 20, 28, 12, 12}}, "\x1A"},
        {"two characters, read in reverse order", kMicrModeCmc7, {zero, {12, 20, 12, 12, 12, 20}}, "10"},
        {"auto picks CMC-7", kMicrModeAuto, {zero, zero, zero, zero, zero, zero, zero, zero, zero, zero, zero, zero},
         std::string(12, '0')},
    };
    // The decoder is shared between cases. In the two-character case the zero is drawn first and
    // expected last, since a waveform begins at the document's right edge.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(d.LoadMicrFont(font, {c.mode, 96, 0}), "");
        EXPECT_EQ(run(d, cmc7Waveform(c.characters)).text, c.expected);
    }
}

TEST(MicrDecoderEdges, ShortWaveformsAndModeTwo) {
    const auto font = BuildMicrFont();
    MicrDecoder d;
    // 2 is none of the named decoder modes: the font is still accepted and the mode becomes E-13B.
    for (int mode : {2, kMicrModeE13b}) {
        ASSERT_EQ(d.LoadMicrFont(font, {mode, 96, 0}), "");
        EXPECT_EQ(d.mode(), kMicrModeE13b);
        // Exactly kMicrShortWaveform samples, the longest waveform that is not decoded. The bar of
        // height 900 makes sure the empty text comes from the length and not from a lack of
        // signal.
        std::vector<int16_t> w(256, 0);
        addBar(w, 100, 900);
        const Decoded r = run(d, w);
        EXPECT_EQ(r.text, "");
        EXPECT_EQ(r.peaks[0], 0);
        EXPECT_EQ(r.peaks[1], 0);
    }
}

TEST(MicrDecoderEdges, CharacterRecordsKeepBoundariesAndBothBestCharacters) {
    MicrDecoder d;
    ASSERT_EQ(d.LoadMicrFont(BuildMicrFont(), {kMicrModeE13b, 96, 0}), "");
    const auto doc = sim::documents::makeDocument(DocumentKind::PersonalCheque, 5, "0194");
    auto w = sim::magneticWaveform({&doc}, {}, 5);
    w.erase(w.begin(), w.begin() + sim::kReadHeadLeadInSamples);
    EXPECT_EQ(run(d, w).text, "0194");
    std::string seen;
    for (const MicrCharRecord& r : d.records()) {
        if (r.character == kMicrBlank) continue;
        // Records are in waveform order, right to left on the document, so inserting at the front
        // rebuilds the printed order.
        seen.insert(seen.begin(), static_cast<char>(r.character));
        // Stricter than the mode under test, which only asks that the classifiers do not
        // contradict each other: here both must name the final character.
        EXPECT_EQ(r.templateBest, r.character);
        EXPECT_EQ(r.featureBest, r.character);
        EXPECT_GT(r.end, r.start + 40);
    }
    EXPECT_EQ(seen, "0194");
}

// A document slowing at its end: from the start of its second last character
// on, the waveform is drawn out so that the last character starts up to 140
// samples after it instead of 125. The second last character is shrunk back
// and read again: its record spans what it spans at full speed. Only a
// character in the last 1000 samples is looked at this way.
TEST(MicrDecoderEdges, StretchedLastCharactersAreShrunkBackAndRead) {
    MicrDecoder d;
    ASSERT_EQ(d.LoadMicrFont(BuildMicrFont(), {kMicrModeE13b, 96, 0}), "");
    // The literal is split because a hex escape takes in every hex digit that follows; unsplit,
    // the 0194 would become part of the \x97.
    const std::string expected = "3085\x97" "0194";
    const auto doc = sim::documents::makeDocument(DocumentKind::PersonalCheque, 9, "3085T0194");
    auto w = sim::magneticWaveform({&doc}, {}, 9);
    w.erase(w.begin(), w.begin() + sim::kReadHeadLeadInSamples);
    // Copies the records, because records() is a view into the decoder that the next decode
    // overwrites.
    const auto characters = [&] {
        std::vector<MicrCharRecord> out;
        for (const MicrCharRecord& r : d.records())
            if (r.character != kMicrBlank) out.push_back(r);
        return out;
    };
    ASSERT_EQ(run(d, w).text, expected);
    const std::vector<MicrCharRecord> plain = characters();
    ASSERT_EQ(plain.size(), 9u);
    // Starts four samples early so that the character's leading flank is stretched too.
    const int from = plain[7].start - 4;
    constexpr double kStretch = 1.10;
    const int lastStart = from + static_cast<int>((plain[8].start - from) * kStretch);
    // `tail` is the distance from the last character's start to the end of the waveform, so 900
    // falls inside the 1000-sample zone and 1100 outside it.
    for (int tail : {900, 1100}) {
        SCOPED_TRACE(tail);
        std::vector<int16_t> slowed(w.begin(), w.begin() + from);
        for (int t = from; t < lastStart + tail; ++t) {
            // Maps each slowed sample back to a fractional source position and interpolates
            // between its two neighbours. The source must reach far enough: 1100 / 1.10 = 1000
            // samples past the last character's start.
            const double x = from + (t - from) / kStretch;
            const auto i = static_cast<std::size_t>(x);
            const double f = x - static_cast<double>(i);
            slowed.push_back(static_cast<int16_t>(std::lround(w[i] * (1 - f) + w[i + 1] * f)));
        }
        EXPECT_EQ(run(d, slowed).text, expected);
        const std::vector<MicrCharRecord> seen = characters();
        ASSERT_EQ(seen.size(), 9u);
        const int distance = seen[8].start - seen[7].start;
        EXPECT_GE(distance, 130);
        EXPECT_LE(distance, 140);
        const int plainSpan = plain[7].end - plain[7].start, span = seen[7].end - seen[7].start;
        // The text is the same for both tails, so only the span shows whether the character was
        // shrunk. One of 60 samples would span 66 if left stretched, and about 60 again once
        // shrunk.
        if (tail < 1000)
            EXPECT_NEAR(span, plainSpan, 2);
        else
            EXPECT_GT(span, plainSpan + 4);
    }
}

// Characters of different widths stand 130 to 140 samples apart without any
// stretching (a six or nine before a four, one or two): near the leading
// edge such a character is still read, not rejected after shrinking.
TEST_F(MicrDecoderTest, UnstretchedCharactersNearTheLeadingEdgeKeepTheirReading) {
    load(kMicrModeE13b);
    const struct {
        // "Before" in the notes below means waveform order. In the first line the printed 46
        // passes the head as 6, then 4.
        const char* line;
        uint32_t seed;
    } cases[] = {
        {"T153465490T 1414842032U 3978D29 A6754696325A", 13},  // six before a four
        {"T040263273T 7764876221U 0088D41 A2041856624A", 37},  // six before a two
        {"T491534002T 9601073990U 3598D89 A3154308667A", 63},  // nine before a four
        {"T019534399T 5786170082U 4102D51 A5123868744A", 79},  // nine before a one
    };
    for (const auto& c : cases) {
        const auto doc = sim::documents::makeDocument(DocumentKind::PersonalCheque, c.seed, c.line);
        const std::vector<int16_t> w = sim::magneticWaveform({&doc}, {}, c.seed);
        EXPECT_EQ(trimmed(decode(w)), decoderText(c.line, CodeLineFont::E13B)) << c.line;
    }
}

TEST(MicrDecoderEdges, MinimumCharactersDecideAShortLine) {
    MicrDecoder d;
    ASSERT_EQ(d.LoadMicrFont(BuildMicrFont(), {kMicrModeE13b, 96, 0}), "");
    const auto doc = sim::documents::makeDocument(DocumentKind::PersonalCheque, 6, "0134589014");
    auto w = sim::magneticWaveform({&doc}, {}, 6);
    w.erase(w.begin(), w.begin() + sim::kReadHeadLeadInSamples);
    // Ten characters: not credible with 11, credible with 8; the reverse check
    // then says 0 or 1.
    EXPECT_EQ(run(d, w, 1).direction, 0);
    // Applies to the next decode without loading the font again.
    d.setMinimumCharacters(8);
    EXPECT_EQ(run(d, w, 1).direction, 1);
}

TEST(MicrDecoderEdges, AWaveformThatOnlyReadsBackwardsGivesFlagTwoAndTheForwardText) {
    MicrDecoder d;
    ASSERT_EQ(d.LoadMicrFont(BuildMicrFont(), {kMicrModeE13b, 96, 0}), "");
    // Thirteen characters, enough to pass the default minimum of eleven in the direction that
    // reads.
    const auto doc = sim::documents::makeDocument(DocumentKind::PersonalCheque, 7, "T013458901T3U");
    auto s = sim::magneticWaveform({&doc}, {}, 7);
    s.erase(s.begin(), s.begin() + sim::kReadHeadLeadInSamples);
    // The document fed the other way round.
    std::vector<int16_t> backwards(s.size());
    // Reversing alone would put each character's negative trough ahead of its positive peak.
    // Negating as well restores the order: +600, -600 reversed is -600, +600, and negated is +600,
    // -600 again.
    for (std::size_t i = 0; i < s.size(); ++i) backwards[i] = static_cast<int16_t>(-s[s.size() - 1 - i]);
    const Decoded forward = run(d, backwards, 0);
    const Decoded checked = run(d, backwards, 1);
    EXPECT_EQ(checked.direction, 2);
    // The reverse check only reports through the flag; the text stays that of the forward pass.
    EXPECT_EQ(checked.text, forward.text);
    EXPECT_EQ(run(d, s, 1).direction, 1);
}

TEST(MicrDecoderEdges, AWaveformPastTheReverseBufferIsReadAndReversedOnlyInside) {
    MicrDecoder d;
    ASSERT_EQ(d.LoadMicrFont(BuildMicrFont(), {kMicrModeE13b, 96, 0}), "");
    auto doc = sim::documents::makeDocument(DocumentKind::BusinessCheque, 8, "T0134U");
    doc.lengthTenths = 120;
    auto w = sim::magneticWaveform({&doc}, {}, 8);
    // Without this guard a shorter simulated document would let the test pass without ever
    // crossing the reverse limit.
    ASSERT_GT(w.size(), static_cast<std::size_t>(kMicrReverseLimitSamples));
    std::reverse(w.begin(), w.end());
    for (auto& v : w) v = static_cast<int16_t>(-v);
    // The flag of 1 asks for the reverse check on this overlong waveform. No particular text is
    // expected, only one that fits the line limit.
    const Decoded r = run(d, w, 1);
    EXPECT_LE(r.text.size(), static_cast<std::size_t>(kMicrMaxLine));
}

}  // namespace
}  // namespace kvmgr::readers
