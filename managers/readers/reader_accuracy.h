// Accuracy of the code-line readers over varied simulated documents, shared by
// the readers' tests and benchmarks (header only: it needs the simulator,
// which the readers' library does not link).
//
// Every other document is clean; the others vary as print and scanning do:
// magnetic ink strength, noise and character jitter for the read head; ink
// darkness, noise and skew for the cameras. Documents are drawn by the
// simulator (sim/documents, sim/usb_scanner), never by our font tools.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "managers/readers/micr_decoder.h"
#include "managers/readers/micr_font_builder.h"
#include "managers/readers/ocr_line_engine.h"
#include "managers/readers/ocr_reader.h"
#include "sim/documents/document.h"
#include "sim/documents/document_render.h"
#include "sim/usb_scanner/read_head.h"

namespace kvmgr::readers::accuracy {

namespace docs = sim::documents;

struct Figures {
    int lines = 0, right = 0;
    long characters = 0, rejects = 0, substitutions = 0;

    double linesRightPct() const { return lines ? 100.0 * right / lines : 0.0; }
    double rejectsPer10k() const { return per10k(rejects); }
    double substitutionsPer10k() const { return per10k(substitutions); }
    double per10k(long n) const { return characters ? 1e4 * static_cast<double>(n) / static_cast<double>(characters) : 0.0; }
    // Counts one line; blanks of the expected text are not characters.
    void count(const std::string& expected, const std::string& got, char reject) {
        ++lines;
        right += got == expected;
        for (std::size_t i = 0; i < expected.size(); ++i) {
            if (expected[i] == ' ') continue;
            ++characters;
            const char g = i < got.size() ? got[i] : ' ';
            if (g == reject) ++rejects;
            else if (g != expected[i] && got.size() == expected.size()) ++substitutions;
        }
    }
};

// Clean and varied documents counted apart.
struct Run {
    Figures clean, varied;
    Figures& of(bool isClean) { return isClean ? clean : varied; }
    // Two lines a person reads in a test's output.
    std::string report(const std::string& name) const {
        std::string out;
        for (const auto& [kind, f] : {std::pair<const char*, const Figures&>{"clean", clean}, {"varied", varied}}) {
            char text[256];
            std::snprintf(text, sizeof text,
                          "%s, %s: %d lines, %.1f %% right; %ld characters, %.1f rejects and %.2f substitutions "
                          "in 10,000\n",
                          name.c_str(), kind, f.lines, f.linesRightPct(), f.characters, f.rejectsPer10k(),
                          f.substitutionsPer10k());
            out += text;
        }
        return out;
    }
};

// A benchmark's counters from a run (State: benchmark::State).
template <class State>
void setCounters(State& state, const Run& run) {
    state.counters["clean_lines_right_pct"] = run.clean.linesRightPct();
    state.counters["clean_substitutions_per_10k"] = run.clean.substitutionsPer10k();
    state.counters["varied_lines_right_pct"] = run.varied.linesRightPct();
    state.counters["varied_rejects_per_10k"] = run.varied.rejectsPer10k();
    state.counters["varied_substitutions_per_10k"] = run.varied.substitutionsPer10k();
}

inline std::string trimmed(std::string s) {
    while (!s.empty() && s.back() == ' ') s.pop_back();
    while (!s.empty() && s.front() == ' ') s.erase(s.begin());
    return s;
}

inline std::string randomDigits(std::mt19937& random, int n) {
    std::uniform_int_distribution<int> digit(0, 9);
    std::string s;
    for (int i = 0; i < n; ++i) s += static_cast<char>('0' + digit(random));
    return s;
}

// ---- Magnetic ---------------------------------------------------------------------

// A cheque's code line of the font: transit, on-us, serial and amount fields
// for E-13B; the five CMC-7 symbols between digit fields.
inline std::string randomMagneticLine(docs::CodeLineFont font, std::mt19937& random) {
    if (font == docs::CodeLineFont::E13B)
        return "T" + randomDigits(random, 9) + "T " + randomDigits(random, 10) + "U " + randomDigits(random, 4) + "D" +
               randomDigits(random, 2) + " A" + randomDigits(random, 10) + "A";
    return "A" + randomDigits(random, 7) + "B" + randomDigits(random, 12) + "C" + randomDigits(random, 6) + "D";
}

// The printed line as the decoder spells it.
inline std::string decoderSpelling(const std::string& printed, docs::CodeLineFont font) {
    std::string out;
    for (char c : printed) {
        if (font == docs::CodeLineFont::E13B) {
            const std::string symbols = "ATUD";
            const std::size_t k = symbols.find(c);
            out += k == std::string::npos ? c : static_cast<char>(kE13bAmount + k);
        } else {
            out += (c >= 'A' && c <= 'E') ? static_cast<char>(kCmc7FirstSymbol + (c - 'A')) : c;
        }
    }
    return out;
}

inline docs::DocumentSpec cheque(const std::string& line, docs::CodeLineFont font, uint32_t seed) {
    return docs::makeDocument(docs::DocumentKind::PersonalCheque, seed, line, font);
}

// The characters that fit the cheque: a line longer than a short cheque loses
// its leftmost characters.
inline std::string printedPart(const docs::DocumentSpec& doc) {
    const auto fits = static_cast<std::size_t>(docs::codeLineBox(doc).width / docs::codeLinePitchMils(doc.codeLineFont));
    return fits < doc.codeLine.size() ? doc.codeLine.substr(doc.codeLine.size() - fits) : doc.codeLine;
}

// The read head's samples after the lead-in, as the MICR thread hands them on.
inline std::vector<int16_t> headSamples(const docs::DocumentSpec& doc, const sim::ReaderSignal& signal,
                                        uint32_t seed) {
    auto w = sim::magneticWaveform({&doc}, signal, seed);
    w.erase(w.begin(), w.begin() + sim::kReadHeadLeadInSamples);
    return w;
}

inline std::string decodeMagnetic(MicrDecoder& d, const std::vector<int16_t>& w, int direction = 0) {
    char text[kMicrMaxLine + 1] = {};
    int length = 0, peaks[2] = {};
    d.DecodeMicr(static_cast<int>(w.size()), w.data(), text, &length, peaks, &direction);
    return trimmed(std::string(text, static_cast<std::size_t>(length)));
}

// N cheques of the font (decoder mode to match), every other one varied.
inline Run magneticAccuracy(docs::CodeLineFont font, int mode, int documents, uint32_t seed = 11) {
    MicrDecoder d;
    d.LoadMicrFont(BuildMicrFont(), {mode, 96, 0});
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> ink(0.6, 1.6);
    std::uniform_int_distribution<int> noise(0, 40);
    std::uniform_real_distribution<double> jitter(0.0, 2.0);
    Run run;
    for (int n = 0; n < documents; ++n) {
        const auto doc = cheque(randomMagneticLine(font, random), font, static_cast<uint32_t>(n + 1));
        sim::ReaderSignal signal;
        const bool clean = n % 2 == 0;
        if (!clean) {
            signal.inkStrength = ink(random);
            signal.noise = noise(random);
            signal.jitter = jitter(random);
        }
        run.of(clean).count(decoderSpelling(printedPart(doc), font),
                            decodeMagnetic(d, headSamples(doc, signal, static_cast<uint32_t>(n + 1))),
                            static_cast<char>(kMicrReject));
    }
    return run;
}

// ---- Optical ----------------------------------------------------------------------

inline constexpr int kBandDpi = 240;
inline constexpr int kBandRows = 128;

// The bottom strip of a front render as the optical reader's band: lines from
// the document's right edge, rows from its bottom edge.
struct Band {
    int lines = 0, rows = 0;
    std::vector<uint8_t> pixels;
};

inline Band cutBand(const docs::GreyImage& image, int rows = kBandRows) {
    Band b;
    b.lines = image.width;
    b.rows = std::min(rows, image.height);
    b.pixels.resize(static_cast<std::size_t>(b.lines * b.rows));
    for (int l = 0; l < b.lines; ++l)
        for (int y = 0; y < b.rows; ++y)
            b.pixels[static_cast<std::size_t>(l * b.rows + y)] = image.at(image.width - 1 - l, image.height - 1 - y);
    return b;
}

// The rows of a render that the band and a skew of it can reach.
inline docs::GreyImage bottomStrip(const docs::GreyImage& image) {
    const int rows = std::min(image.height, kBandRows + 16);
    docs::GreyImage strip{image.width, rows, image.dpi, {}};
    strip.pixels.assign(image.pixels.end() - static_cast<std::ptrdiff_t>(rows) * image.width, image.pixels.end());
    return strip;
}

// Loads a shipped font into a reader with the read area over the code line.
inline bool loadOpticalFont(OcrEngine& engine, int reader, const std::string& path) {
    if (engine.LoadOcrFont(0, reader, path, 1, 9, 1, 200, 96, 0) != 0) return false;
    OcrReaderSettings s;
    s.characters = 96;
    engine.SetupFontSwitching(reader, s);
    return true;
}

inline std::string readOptical(OcrEngine& engine, int reader, const Band& b) {
    std::string text, mocr;
    engine.RecognizeOcrLine(b.lines, reader, b.rows, b.pixels.data(), text, mocr);
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
}

// Groups of four capitals and four digits, blanks between: "KWZB 0417 HQAE".
// A group's rightmost capital is never "O", which the fonts that tell "O"
// from "0" by their neighbours read "0" beside a blank.
inline std::string randomAlphanumericLine(std::mt19937& random) {
    std::uniform_int_distribution<int> letter(0, 25);
    std::string s;
    for (int group = 0; group < 3; ++group) {
        if (group) s += ' ';
        if (group % 2) {
            s += randomDigits(random, 4);
            continue;
        }
        for (int i = 0; i < 4; ++i) {
            char c = static_cast<char>('A' + letter(random));
            if (i == 3 && c == 'O') c = 'Q';
            s += c;
        }
    }
    return s;
}

// N cheques with random 12-digit lines in the font (or capitals and digits),
// every other one varied (ink 0.7 to 1.3, noise up to 24 grey levels, skew up
// to 0.3 degrees).
inline Run opticalAccuracy(OcrEngine& engine, int reader, docs::CodeLineFont font, int documents,
                           uint32_t seed = 7, bool capitals = false) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> ink(0.7, 1.3);
    std::uniform_int_distribution<int> noise(0, 24);
    std::uniform_real_distribution<double> skew(-0.3, 0.3);
    Run run;
    for (int i = 0; i < documents; ++i) {
        const std::string line = capitals ? randomAlphanumericLine(random) : randomDigits(random, 12);
        const auto doc = docs::makeDocument(docs::DocumentKind::PersonalCheque, static_cast<uint32_t>(100 + i), line, font);
        const bool clean = i % 2 == 0;
        docs::PrintVariation v;
        if (!clean) {
            v.ink = ink(random);
            v.noise = noise(random);
            v.skewDegrees = skew(random);
        }
        const Band b = cutBand(docs::variedRender(bottomStrip(docs::renderSide(doc, docs::Side::Front, kBandDpi)), v,
                                                  static_cast<uint32_t>(i)));
        run.of(clean).count(line, readOptical(engine, reader, b), static_cast<char>(kOcrReject));
    }
    return run;
}

}  // namespace kvmgr::readers::accuracy
