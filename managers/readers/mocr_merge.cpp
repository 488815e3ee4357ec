#include "managers/readers/mocr_merge.h"

#include <algorithm>
#include <cstdlib>

#include "managers/readers/code_line_fields.h"
#include "managers/readers/ocr_line_engine.h"

namespace kvmgr::readers {

namespace {

constexpr int kRunStep = 2000;       // mils between neighbours of a run
constexpr int kRunLength = 5;
constexpr int kAlignLines = 300;
constexpr int kOpticalTail = 5;      // the last optical characters start no run
constexpr int kMergeLines = 8;
constexpr int kAmountDigits = 10;

bool usable(uint8_t c) { return c != kCodeLineBlank && c != kCodeLineReject; }
bool isSymbol(uint8_t c) { return c >= kE13bAmount && c <= kE13bDash; }

// Band line of an optical character.
int opticalLine(const OcrReaderState& r, int i) { return r.firstLine + r.records[static_cast<std::size_t>(i)].box.first; }
int expectedLine(int position) { return static_cast<int>(kBandLinesPerMil * position); }

}  // namespace

std::vector<int> AlignMicrWithOcr(const OcrReaderState& r, const MagneticLine& g) {
    const int n = static_cast<int>(g.chars.size());
    std::vector<int> map(static_cast<std::size_t>(n), -1);
    bool any = false;
    int i = 0;
    while (i < n) {
        // A run of readable characters close to each other.
        if (!usable(g.chars[static_cast<std::size_t>(i)])) {
            ++i;
            continue;
        }
        int end = i + 1, required = kRunLength, zeros = 0;
        bool otherDigit = false;
        const auto account = [&](uint8_t c) {
            if (c == '0') {
                ++zeros;
                if (zeros == 4 || zeros == 5 || (zeros > 5 && !otherDigit)) ++required;
            } else {
                otherDigit = true;
            }
        };
        account(g.chars[static_cast<std::size_t>(i)]);
        while (end < n && usable(g.chars[static_cast<std::size_t>(end)]) &&
               g.positions[static_cast<std::size_t>(end)] - g.positions[static_cast<std::size_t>(end - 1)] <= kRunStep) {
            account(g.chars[static_cast<std::size_t>(end)]);
            ++end;
        }
        const int length = end - i;
        if (length < required) {
            i = end;
            continue;
        }
        const int first = expectedLine(g.positions[static_cast<std::size_t>(i)]);
        for (int j = 0; j < r.count - kOpticalTail; ++j) {
            if (opticalLine(r, j) > first + kAlignLines) break;
            int matched = 0, o = j;
            std::vector<int> at;
            for (int k = i; k < end && o < r.count; ++k) {
                while (o < r.count && r.text[static_cast<std::size_t>(o)] == kCodeLineBlank) ++o;
                if (o >= r.count || r.text[static_cast<std::size_t>(o)] != g.chars[static_cast<std::size_t>(k)] ||
                    std::abs(opticalLine(r, o) - expectedLine(g.positions[static_cast<std::size_t>(k)])) > kAlignLines)
                    break;
                at.push_back(o++);
                ++matched;
            }
            if (matched >= required) {
                for (int k = 0; k < matched; ++k) map[static_cast<std::size_t>(i + k)] = at[static_cast<std::size_t>(k)];
                any = true;
                break;
            }
        }
        i = end;
    }
    if (!any) map.clear();
    return map;
}

std::vector<uint8_t> MergeMicrAndOcr(const OcrReaderState& r, const MagneticLine& g, const std::vector<int>& map) {
    const int n = static_cast<int>(g.chars.size());
    std::vector<uint8_t> out(g.chars);
    int anchorPos = -1, anchorLine = 0, lastUsed = 0;
    for (int k = 0; k < n; ++k) {
        const uint8_t m = g.chars[static_cast<std::size_t>(k)];
        const int pos = g.positions[static_cast<std::size_t>(k)];
        if (m == kCodeLineBlank) continue;
        if (map[static_cast<std::size_t>(k)] >= 0) {
            const int o = map[static_cast<std::size_t>(k)];
            out[static_cast<std::size_t>(k)] = r.text[static_cast<std::size_t>(o)];
            anchorPos = pos;
            anchorLine = opticalLine(r, o);
            lastUsed = o + 1;
            continue;
        }
        // The band line where the optical reading should hold this character.
        int next = -1;
        for (int j = k + 1; j < n && next < 0; ++j)
            if (map[static_cast<std::size_t>(j)] >= 0) next = j;
        int estimate;
        if (anchorPos >= 0 && next >= 0) {
            const int nextPos = g.positions[static_cast<std::size_t>(next)];
            const int nextLine = opticalLine(r, map[static_cast<std::size_t>(next)]);
            const double slope = nextPos != anchorPos ? static_cast<double>(nextLine - anchorLine) / (nextPos - anchorPos)
                                                      : kBandLinesPerMil;
            estimate = pos - anchorPos <= nextPos - pos ? anchorLine + static_cast<int>(slope * (pos - anchorPos))
                                                        : nextLine - static_cast<int>(slope * (nextPos - pos));
        } else if (next >= 0) {
            estimate = opticalLine(r, map[static_cast<std::size_t>(next)]) -
                       static_cast<int>(kBandLinesPerMil * (g.positions[static_cast<std::size_t>(next)] - pos));
        } else if (anchorPos >= 0) {
            estimate = anchorLine + static_cast<int>(kBandLinesPerMil * (pos - anchorPos));
        } else {
            continue;
        }
        int found = -1;
        for (int o = lastUsed; o < r.count; ++o) {
            if (r.text[static_cast<std::size_t>(o)] == kCodeLineBlank) continue;
            if (std::abs(opticalLine(r, o) - estimate) <= kMergeLines) {
                found = o;
                break;
            }
        }
        if (found < 0) continue;
        lastUsed = found + 1;
        const uint8_t c = r.text[static_cast<std::size_t>(found)];
        uint8_t& res = out[static_cast<std::size_t>(k)];
        if (c == m || c == kCodeLineReject || c == kE13bDash) {
            res = m == '-' ? kE13bDash : m;
        } else if (m == kCodeLineReject) {
            const auto& alt = g.alternatives[static_cast<std::size_t>(k)];
            if (c == alt[0] || c == alt[1]) res = c;
        } else if ((m == '4' && c == kE13bTransit) || (!isSymbol(m) && !isSymbol(c))) {
            res = kCodeLineReject;
        }
    }
    return out;
}

std::string BuildMocrText(const OcrReaderState& r, const MagneticLine& g) {
    const std::vector<int> map = AlignMicrWithOcr(r, g);
    CodeLineText m{map.empty() ? g.chars : MergeMicrAndOcr(r, g, map), g.positions};
    if (m.chars.size() > static_cast<std::size_t>(kRoutingDigits)) {
        CodeLineText o{std::vector<uint8_t>(r.text.begin(), r.text.begin() + r.count), {}};
        CodeLineText gl{g.chars, g.positions};
        const int p = MergeTransitField(o, m, gl);
        if (p >= 0 && static_cast<int>(m.chars.size()) == p + kRoutingDigits + 2 && m.chars.back() == kCodeLineReject) {
            m.chars.pop_back();
        }
        const int a = FindAmountField(static_cast<int>(m.chars.size()), m.chars);
        // The head reports the blank positions right of the printed line too:
        // the character right of the closing amount symbol is the first after them.
        std::size_t right = 0;
        while (right < m.chars.size() && m.chars[right] == kCodeLineBlank) ++right;
        if (a >= 1 && static_cast<std::size_t>(a) == right + 1 && m.chars[right] == kCodeLineReject)
            m.chars[right] = kCodeLineBlank;
        if (a >= 0)
            for (int i = a + 1; i <= a + kAmountDigits && i < static_cast<int>(m.chars.size()); ++i) {
                uint8_t& c = m.chars[static_cast<std::size_t>(i)];
                if (c > '9' || c == kCodeLineBlank) c = kCodeLineReject;
            }
    }
    std::string text(m.chars.rbegin(), m.chars.rend());
    if (text.size() > static_cast<std::size_t>(kOcrMaxText)) text.resize(kOcrMaxText);
    return text;
}

}  // namespace kvmgr::readers
