#include "managers/readers/barcode_reader.h"

#include <algorithm>
#include <cmath>
#include <map>

#include "managers/readers/ocr_line_engine.h"

namespace kvmgr::readers {

namespace {

constexpr int kBarPixels = 3;           // more dark pixels of 8 make the slice a bar
constexpr int kStartAge = 16;           // lines
constexpr int kStartPairLines = 12;
constexpr int kStartSlices = 3;
constexpr int kDoneLongSlices = 12;
constexpr int kDoneAfterLine = 1250;
constexpr int kHistogramLevelMin = 15;
constexpr int kI2of5MinElements = 17;
constexpr int kCode39MinElements = 20;
constexpr int kUpcElements = 59;
constexpr int kUpcModules = 95;

constexpr std::array<const char*, 10> kUpcDigits{"3211", "2221", "2122", "1411", "1132",
                                                 "1231", "1114", "1312", "1213", "3112"};
constexpr std::array<const char*, 10> kI2of5Digits{"nnwwn", "wnnnw", "nwnnw", "wwnnn", "nnwnw",
                                                   "wnwnn", "nwwnn", "nnnww", "wnnwn", "nwnwn"};
struct Code39Char {
    char c;
    const char* pattern;  // bar, space, bar, ... narrow or wide
};
constexpr std::array<Code39Char, 44> kCode39{{
    {'0', "nnnwwnwnn"}, {'1', "wnnwnnnnw"}, {'2', "nnwwnnnnw"}, {'3', "wnwwnnnnn"}, {'4', "nnnwwnnnw"},
    {'5', "wnnwwnnnn"}, {'6', "nnwwwnnnn"}, {'7', "nnnwnnwnw"}, {'8', "wnnwnnwnn"}, {'9', "nnwwnnwnn"},
    {'A', "wnnnnwnnw"}, {'B', "nnwnnwnnw"}, {'C', "wnwnnwnnn"}, {'D', "nnnnwwnnw"}, {'E', "wnnnwwnnn"},
    {'F', "nnwnwwnnn"}, {'G', "nnnnnwwnw"}, {'H', "wnnnnwwnn"}, {'I', "nnwnnwwnn"}, {'J', "nnnnwwwnn"},
    {'K', "wnnnnnnww"}, {'L', "nnwnnnnww"}, {'M', "wnwnnnnwn"}, {'N', "nnnnwnnww"}, {'O', "wnnnwnnwn"},
    {'P', "nnwnwnnwn"}, {'Q', "nnnnnnwww"}, {'R', "wnnnnnwwn"}, {'S', "nnwnnnwwn"}, {'T', "nnnnwnwwn"},
    {'U', "wwnnnnnnw"}, {'V', "nwwnnnnnw"}, {'W', "wwwnnnnnn"}, {'X', "nwnnwnnnw"}, {'Y', "wwnnwnnnn"},
    {'Z', "nwwnwnnnn"}, {'-', "nwnnnnwnw"}, {'.', "wwnnnnwnn"}, {' ', "nwwnnnwnn"}, {'$', "nwnwnwnnn"},
    {'/', "nwnwnnnwn"}, {'+', "nwnnnwnwn"}, {'%', "nnnwnwnwn"}, {'*', "nwnnwnwnn"},
}};

BarcodeState& stateOf(OcrReaderState& r) { return r.barcode; }

void closeElement(BarcodeState& b, BarcodeSlice& s, int line) {
    if (s.width <= 0) return;
    if (static_cast<int>(s.elements.size()) < kBarcodeMaxElements) s.elements.push_back({line, s.width, s.bar});
    if (s.width < kBarcodeHistogramBins) ++(s.bar ? b.bars : b.spaces)[static_cast<std::size_t>(s.width)];
}

// The elements of a slice from its reading position, in one direction,
// beginning at the first bar.
std::vector<BarcodeElement> sliceSequence(const BarcodeSlice& s, bool forward) {
    std::vector<BarcodeElement> seq(s.elements.begin() + std::min<std::ptrdiff_t>(s.readFrom, static_cast<std::ptrdiff_t>(s.elements.size())),
                                    s.elements.end());
    if (!forward) std::reverse(seq.begin(), seq.end());
    return seq;
}

char classify(int width, int threshold) { return width >= threshold ? 'w' : 'n'; }

// Appends a decoded barcode (the text is built right to left and reversed
// at the end), a blank between it and the one read before.
void appendText(OcrReaderState& r, const std::string& text) {
    if (r.count > 0 && r.count < kOcrMaxText) r.text[static_cast<std::size_t>(r.count++)] = kOcrBlank;
    for (auto it = text.rbegin(); it != text.rend() && r.count < kOcrMaxText; ++it)
        r.text[static_cast<std::size_t>(r.count++)] = static_cast<uint8_t>(*it);
    r.length = r.count;
}

// The most frequent non-empty reading over all slices; on a tie the longer.
template <typename Decode>
std::string bestOfSlices(OcrReaderState& r, bool forward, Decode decode) {
    std::map<std::string, int> votes;
    for (const BarcodeSlice& s : stateOf(r).slices) {
        if (static_cast<int>(s.elements.size()) >= kBarcodeMaxElements) continue;
        const std::string t = decode(sliceSequence(s, forward));
        if (!t.empty()) ++votes[t];
    }
    std::string best;
    int bestVotes = 0;
    for (const auto& [text, n] : votes)
        if (n > bestVotes || (n == bestVotes && text.size() > best.size())) {
            best = text;
            bestVotes = n;
        }
    return best;
}

}  // namespace

void BarcodeInitReader(OcrReaderState& r) {
    BarcodeState& b = stateOf(r);
    for (BarcodeSlice& s : b.slices) {
        s.bar = false;
        s.width = 0;
        s.elements.clear();
        s.readFrom = 0;
    }
    b.bars.fill(0);
    b.spaces.fill(0);
    b.started = b.done = false;
    b.longSlices = 0;
    b.startLine = -1;
}

void BarcodeProcessLine(OcrReaderState& r, int line, const std::vector<OcrRun>& runs) {
    BarcodeState& b = stateOf(r);
    if (line > kBarcodeLastLine || b.done) {
        BarcodeFinish(r);
        BarcodeInitReader(r);
        if (line > kBarcodeLastLine) return;
    }
    std::array<int, kBarcodeSlices> dark{};
    for (const OcrRun& run : runs)
        for (int y = run.start; y <= run.end && y < kBarcodeSlices * kBarcodeSliceRows; ++y)
            ++dark[static_cast<std::size_t>(y / kBarcodeSliceRows)];
    b.longSlices = 0;
    for (int i = 0; i < kBarcodeSlices; ++i) {
        BarcodeSlice& s = b.slices[static_cast<std::size_t>(i)];
        const bool bar = dark[static_cast<std::size_t>(i)] > kBarPixels;
        if (s.width > 0 && bar == s.bar) {
            ++s.width;
        } else {
            closeElement(b, s, line);
            s.bar = bar;
            s.width = 1;
        }
        if (s.width > kBarcodeLongElement) ++b.longSlices;
    }
    if (b.longSlices > kDoneLongSlices && b.started && line > kDoneAfterLine) b.done = true;

    if (b.started) return;
    // A start: a bar that began 16 lines ago, two transitions later in less
    // than 12 lines, seen at the same lines in at least three slices.
    int first = -1, firstAt = -1, firstNext = -1, slices = 0;
    for (int i = 0; i < kBarcodeSlices - 1; ++i) {
        const auto& e = b.slices[static_cast<std::size_t>(i)].elements;
        for (std::size_t k = 0; k + 2 < e.size() + 1; ++k) {
            // e[k] ended at e[k].line; the element after it began there.
            if (k + 1 >= e.size()) break;
            const int began = e[k].line, afterNext = e[k + 1].line;
            if (e[k].bar || began != line - kStartAge || afterNext - began >= kStartPairLines) continue;
            if (first < 0) {
                first = i;
                firstAt = began;
                firstNext = afterNext;
                ++slices;
            } else if (std::abs(began - firstAt) <= 1 && std::abs(afterNext - firstNext) <= 1) {
                ++slices;
            }
            break;
        }
    }
    if (first < 0 || slices < kStartSlices) return;
    b.started = true;
    b.startLine = firstAt;
    b.bars.fill(0);
    b.spaces.fill(0);
    for (BarcodeSlice& s : b.slices) {
        s.readFrom = static_cast<int>(s.elements.size());
        for (std::size_t k = 0; k < s.elements.size(); ++k)
            if (s.elements[k].line > line - kStartAge) {
                s.readFrom = static_cast<int>(k);
                break;
            }
        for (std::size_t k = static_cast<std::size_t>(s.readFrom); k < s.elements.size(); ++k)
            if (s.elements[k].width < kBarcodeHistogramBins)
                ++(s.elements[k].bar ? b.bars : b.spaces)[static_cast<std::size_t>(s.elements[k].width)];
    }
}

int ComputeWidthThreshold(const std::array<int, kBarcodeHistogramBins>& h) {
    std::array<int, kBarcodeHistogramBins> s{};
    int total = 0;
    for (int i = 0; i < kBarcodeHistogramBins; ++i) {
        total += h[static_cast<std::size_t>(i)];
        for (int j = std::max(0, i - 1); j <= std::min(kBarcodeHistogramBins - 1, i + 1); ++j)
            s[static_cast<std::size_t>(i)] += (j == i ? 2 : 1) * h[static_cast<std::size_t>(j)];
    }
    const int level = std::max(total / 16, kHistogramLevelMin);
    std::vector<int> peaks;
    for (int i = 0; i < kBarcodeHistogramBins; ++i) {
        const int v = s[static_cast<std::size_t>(i)];
        const int left = i > 0 ? s[static_cast<std::size_t>(i - 1)] : -1;
        const int right = i + 1 < kBarcodeHistogramBins ? s[static_cast<std::size_t>(i + 1)] : -1;
        if (v > level && v > left && v >= right) peaks.push_back(i);
    }
    if (peaks.size() != 2) return 0;
    const int a = peaks[0], b = peaks[1];
    if ((b - a) % 2 == 0) return (a + b) / 2;
    // Odd distance: the middle lies between two bins; the emptier one, nearer
    // the valley, is the first wide width.
    const int lo = (a + b) / 2, hi = lo + 1;
    return s[static_cast<std::size_t>(lo)] < s[static_cast<std::size_t>(hi)] ? lo : hi;
}

std::string DecodeUpcElements(const std::vector<BarcodeElement>& e) {
    std::size_t at = 0;
    while (at < e.size() && !e[at].bar) ++at;
    for (; at + kUpcElements <= e.size(); at += 2) {
        if (!e[at].bar) continue;
        int total = 0;
        for (std::size_t i = at; i < at + kUpcElements; ++i) total += e[i].width;
        const double module = static_cast<double>(total) / kUpcModules;
        // Quiet zone before the start guard, or the slice's beginning.
        if (at > 0 && e[at - 1].width < 5 * module) continue;
        const auto digit = [&](std::size_t from) -> int {
            int sum = 0;
            for (std::size_t i = from; i < from + 4; ++i) sum += e[i].width;
            std::string p;
            for (std::size_t i = from; i < from + 4; ++i)
                p += static_cast<char>('0' + std::clamp(static_cast<int>(std::lround(e[i].width * 7.0 / sum)), 1, 4));
            for (int d = 0; d < 10; ++d)
                if (p == kUpcDigits[static_cast<std::size_t>(d)]) return d;
            return -1;
        };
        std::string text;
        bool ok = true;
        for (int k = 0; k < 12 && ok; ++k) {
            const std::size_t from = at + 3 + static_cast<std::size_t>(k) * 4 + (k >= 6 ? 5 : 0);
            const int d = digit(from);
            ok = d >= 0;
            text += static_cast<char>('0' + d);
        }
        if (!ok) continue;
        int sum = 0;
        for (int k = 0; k < 11; ++k) sum += (k % 2 == 0 ? 3 : 1) * (text[static_cast<std::size_t>(k)] - '0');
        if ((sum + text[11] - '0') % 10 == 0) return text;
    }
    return {};
}

std::string DecodeInterleaved2of5Elements(const std::vector<BarcodeElement>& e, int bt, int st) {
    if (static_cast<int>(e.size()) < kI2of5MinElements) return {};
    const auto kind = [&](std::size_t i) { return classify(e[i].width, e[i].bar ? bt : st); };
    for (std::size_t at = 0; at + 4 + 10 + 3 <= e.size(); ++at) {
        if (!e[at].bar) continue;
        if (kind(at) != 'n' || kind(at + 1) != 'n' || kind(at + 2) != 'n' || kind(at + 3) != 'n') continue;
        std::string text;
        std::size_t p = at + 4;
        while (p + 10 <= e.size()) {
            std::string first, second;
            for (std::size_t i = 0; i < 10; i += 2) {
                first += kind(p + i);
                second += kind(p + i + 1);
            }
            int a = -1, b = -1;
            for (int d = 0; d < 10; ++d) {
                if (first == kI2of5Digits[static_cast<std::size_t>(d)]) a = d;
                if (second == kI2of5Digits[static_cast<std::size_t>(d)]) b = d;
            }
            if (a < 0 || b < 0) break;
            text += static_cast<char>('0' + a);
            text += static_cast<char>('0' + b);
            p += 10;
        }
        if (!text.empty() && p + 3 <= e.size() && kind(p) == 'w' && kind(p + 1) == 'n' && kind(p + 2) == 'n')
            return text;
    }
    return {};
}

std::string DecodeCode39Elements(const std::vector<BarcodeElement>& e, int bt, int st) {
    if (static_cast<int>(e.size()) < kCode39MinElements) return {};
    const auto read = [&](std::size_t from, int barShift, int spaceShift) -> char {
        std::string p;
        for (std::size_t i = from; i < from + 9; ++i)
            p += classify(e[i].width, e[i].bar ? bt + barShift : st + spaceShift);
        for (const Code39Char& c : kCode39)
            if (p == c.pattern) return c.c;
        return 0;
    };
    const auto readChar = [&](std::size_t from) -> char {
        if (char c = read(from, 0, 0)) return c;
        // Move the threshold by one toward three wide elements.
        int wide = 0;
        for (std::size_t i = from; i < from + 9; ++i) wide += classify(e[i].width, e[i].bar ? bt : st) == 'w';
        const int shift = wide > 3 ? 1 : -1;
        if (char c = read(from, shift, 0)) return c;
        return read(from, 0, shift);
    };
    for (std::size_t at = 0; at + 9 <= e.size(); ++at) {
        if (!e[at].bar || readChar(at) != '*') continue;
        std::string text = "*";
        std::size_t p = at + 10;
        while (p + 9 <= e.size()) {
            const char c = readChar(p);
            if (c == 0) break;
            text += c;
            p += 10;
            if (c == '*') break;
        }
        if (text.size() >= 2 && text.back() == '*') return text;
    }
    return {};
}

void BarcodeFinish(OcrReaderState& r) {
    BarcodeState& b = stateOf(r);
    for (BarcodeSlice& s : b.slices) {
        const int end = s.elements.empty() ? s.width : s.elements.back().line + s.width;
        closeElement(b, s, end);
        s.width = 0;
    }
    std::string text;
    if (b.started || r.length > 0)
        for (bool forward : {true, false})
            if (text.empty()) text = bestOfSlices(r, forward, DecodeUpcElements);
    if (text.empty()) {
        const int bt = ComputeWidthThreshold(b.bars), st = ComputeWidthThreshold(b.spaces);
        if (bt > 0 && st > 0) {
            for (bool forward : {true, false})
                if (text.empty())
                    text = bestOfSlices(r, forward, [&](const std::vector<BarcodeElement>& e) {
                        return DecodeInterleaved2of5Elements(e, bt, st);
                    });
            for (bool forward : {true, false})
                if (text.empty())
                    text = bestOfSlices(r, forward, [&](const std::vector<BarcodeElement>& e) {
                        return DecodeCode39Elements(e, bt, st);
                    });
        }
    }
    if (!text.empty()) appendText(r, text);
    if (r.count == 0) {
        r.text[0] = kOcrReject;
        r.count = r.length = 1;
    }
    r.count = r.length;
}

}  // namespace kvmgr::readers
