#include "managers/readers/ocr_tables.h"

#include <algorithm>
#include <cmath>
#include <initializer_list>

namespace kvmgr::readers {

namespace {

constexpr std::array<OcrKindRule, 10> kKindsClass0{{{0, 8, 0, 3, 0},
                                                    {0, 4, 0, 28, 0},
                                                    {0, 128, 0, 8, 0},
                                                    {16, 128, 0, 13, 5},
                                                    {0, 128, 0, 13, 0},
                                                    {0, 12, 34, 128, 4},
                                                    {0, 5, 29, 128, 4},
                                                    {25, 128, 0, 128, 3},
                                                    {0, 128, 51, 128, 3},
                                                    {0, 128, 0, 128, 1}}};
constexpr std::array<OcrKindRule, 10> kKindsClass0Dashes{{{0, 8, 0, 3, 0},
                                                          {0, 4, 0, 28, 0},
                                                          {0, 128, 0, 2, 0},
                                                          {9, 128, 0, 13, 5},
                                                          {0, 128, 0, 13, 0},
                                                          {0, 16, 34, 128, 4},
                                                          {0, 5, 29, 128, 4},
                                                          {25, 128, 0, 128, 3},
                                                          {0, 128, 51, 128, 3},
                                                          {0, 128, 0, 128, 1}}};
constexpr std::array<OcrKindRule, 8> kKindsClass1{{{0, 4, 0, 128, 0},
                                                   {0, 13, 0, 35, 0},
                                                   {0, 13, 48, 128, 0},
                                                   {16, 31, 24, 48, 1},
                                                   {0, 128, 0, 29, 0},
                                                   {36, 128, 0, 128, 3},
                                                   {0, 128, 55, 128, 3},
                                                   {0, 128, 0, 128, 1}}};
constexpr std::array<OcrKindRule, 8> kKindsClass2{{{0, 8, 0, 128, 0},
                                                   {0, 128, 0, 10, 0},
                                                   {0, 18, 0, 15, 0},
                                                   {0, 128, 38, 128, 3},
                                                   {31, 128, 0, 128, 3},
                                                   {0, 18, 0, 128, 1},
                                                   {0, 128, 19, 128, 1},
                                                   {0, 128, 0, 128, 6}}};

template <std::size_t N>
int firstRule(const std::array<OcrKindRule, N>& rules, int lines, int rows) {
    for (const OcrKindRule& r : rules)
        if (lines >= r.lineLo && lines <= r.lineHi && rows >= r.rowLo && rows <= r.rowHi) return r.kind;
    return kBoxNone;
}

// One stretch of a score progression: steps a, b, a, b, ... up to the extent.
struct Stretch {
    int a, b, toExtent;
};
void progression(std::array<int16_t, kOcrExtents>& t, int start, std::initializer_list<Stretch> stretches) {
    int v = start, e = 0;
    t[0] = static_cast<int16_t>(v);
    for (const Stretch& s : stretches)
        for (int i = 0; e < s.toExtent; ++i) {
            v += i % 2 == 0 ? s.a : s.b;
            t[static_cast<std::size_t>(++e)] = static_cast<int16_t>(v);
        }
}

OcrScoreTables buildScores() {
    OcrScoreTables s;
    progression(s.heightSingle[0], 447, {{5, 6, 7}, {2, 1, 25}, {0, 0, 29}, {-1, -2, 127}});
    progression(s.heightSingle[1], 421, {{6, 5, 7}, {1, 2, 42}, {0, 0, 44}, {-1, -2, 127}});
    progression(s.heightSingle[2], 444, {{5, 6, 7}, {2, 1, 27}, {0, 0, 30}, {-1, -2, 127}});
    progression(s.heightMerged[0], 475, {{1, 2, 25}, {0, 0, 28}, {-1, -2, 31}, {-3, -2, 127}});
    progression(s.heightMerged[1], 449, {{2, 1, 42}, {0, 0, 44}, {-1, -2, 49}, {-3, -2, 127}});
    progression(s.heightMerged[2], 472, {{1, 2, 27}, {0, 0, 30}, {-1, -2, 34}, {-2, -3, 127}});
    progression(s.widthSingle[0], 18, {{-1, -1, 18}, {1, 1, 127}});
    progression(s.widthSingle[1], 43, {{-2, -2, 14}, {-4, -4, 15}, {-1, -1, 26}, {1, 1, 127}});
    progression(s.widthSingle[2], 20, {{-1, -1, 20}, {0, 0, 25}, {1, 1, 127}});
    progression(s.widthMerged[0], 18, {{-1, -1, 18}, {1, 1, 21}, {2, 2, 119}, {5, 5, 127}});
    progression(s.widthMerged[1], 26, {{-1, -1, 26}, {1, 1, 29}, {2, 2, 119}, {5, 5, 127}});
    progression(s.widthMerged[2], 20, {{-1, -1, 20}, {0, 0, 25}, {1, 1, 28}, {2, 2, 34}, {5, 5, 127}});
    return s;
}

// Counts of 11s, 3s, 2s and 1s in a mark row, by mean bucket 2 to 63.
struct MarkRow {
    int dark, three, two, one;
};
MarkRow markRowFor(int mean) {
    if (mean <= 19) return {15 + mean / 2, 2, 2, 2};
    if (mean <= 28) return {mean + 5, 2, 2, 2};
    if (mean <= 37) return {34 + (mean - 29) / 2, 2, 2, 2};
    switch (mean) {
    case 38: return {38, 2, 2, 3};
    case 39: return {39, 2, 2, 3};
    case 40: return {39, 2, 3, 3};
    case 41:
    case 42: return {40, 2, 3, 3};
    case 43:
    case 44: return {41, 2, 3, 3};
    case 45: return {42, 2, 3, 4};
    case 46: return {42, 2, 3, 7};
    case 47: return {43, 2, 4, 7};
    case 48: return {44, 5, 5, 4};
    case 49: return {45, 4, 7, 3};
    case 50: return {46, 3, 8, 3};
    case 51: return {47, 2, 9, 3};
    case 52: return {48, 1, 9, 3};
    case 53:
    case 54:
    case 55: return {49, 1, 8, 3};
    case 56: return {48, 1, 8, 3};
    case 57: return {47, 2, 5, 4};
    case 58: return {44, 2, 8, 3};
    case 59: return {44, 2, 7, 3};
    case 60: return {0, 40, 12, 3};
    case 61: return {0, 40, 11, 3};
    case 62: return {0, 40, 10, 3};
    default: return {0, 40, 9, 4};
    }
}

OcrPixelTables buildPixels() {
    OcrPixelTables t;
    for (int b = 0; b < 256; ++b)
        for (int k = 0; k < 64; ++k) {
            const float d = static_cast<float>(4 * k + 2), fb = static_cast<float>(b);
            float v = fb;
            if (d > 1.2f * fb) v = fb + (d - fb) * 0.5f;
            else if (d > fb) v = fb + (d - fb) * (d / fb - 0.8f) * 1.25f;
            else if (d > 0.9f * fb) v = fb - 2.0f;
            t.background[static_cast<std::size_t>(b)][static_cast<std::size_t>(k)] =
                static_cast<uint8_t>(std::clamp(static_cast<int>(v), 0, 255));
        }
    constexpr std::array<std::array<float, 2>, 4> factors{{{1.0f, 0.4f}, {1.0f, 0.6f}, {1.0f, 0.2f}, {0.8f, 0.0f}}};
    for (std::size_t m = 0; m < 4; ++m)
        for (int i = 0; i < 64; ++i)
            for (int k = 0; k < 64; ++k) {
                uint8_t n = 63;
                if (i != 0) {
                    const float f = factors[m][0], e = factors[m][1];
                    const float h = (static_cast<float>(k) - e * static_cast<float>(i)) * 64.0f /
                                    (static_cast<float>(i) * (f - e));
                    n = h < 0.0f ? 0 : h >= 64.0f ? 63 : static_cast<uint8_t>(h);
                }
                t.norm[m][static_cast<std::size_t>(i)][static_cast<std::size_t>(k)] = n;
            }
    for (int mean = 0; mean < 64; ++mean) {
        auto& row = t.mark[static_cast<std::size_t>(mean)];
        std::size_t at = 0;
        const auto put = [&](int count, uint8_t mark) {
            for (int i = 0; i < count && at < row.size(); ++i) row[at++] = mark;
        };
        if (mean < 2) {
            put(56, 11);
            put(4, 10);
            put(4, 9);
            continue;
        }
        const MarkRow r = markRowFor(mean);
        put(r.dark, 11);
        put(r.three, 3);
        put(r.two, 2);
        put(r.one, 1);
    }
    return t;
}

}  // namespace

const std::array<uint8_t, 64> kMocrThreshold{64, 64, 11, 11, 12, 12, 12, 12, 13, 13, 14, 14, 15, 15, 15, 15,
                                             16, 16, 17, 17, 17, 18, 19, 20, 21, 21, 22, 23, 24, 25, 25, 26,
                                             26, 27, 27, 28, 28, 29, 29, 30, 30, 30, 30, 31, 31, 31, 31, 32,
                                             33, 34, 34, 35, 35, 36, 36, 36, 35, 34, 33, 31, 0,  0,  0,  0};

int OcrBoxKindOf(int fontClass, bool dashes, int lineExtent, int rowExtent) {
    switch (fontClass) {
    case 1: return firstRule(kKindsClass1, lineExtent, rowExtent);
    case 2: return firstRule(kKindsClass2, lineExtent, rowExtent);
    default: return dashes ? firstRule(kKindsClass0Dashes, lineExtent, rowExtent)
                           : firstRule(kKindsClass0, lineExtent, rowExtent);
    }
}

const OcrScoreTables& OcrScores() {
    static const OcrScoreTables tables = buildScores();
    return tables;
}

const OcrPixelTables& OcrPixels() {
    static const OcrPixelTables tables = buildPixels();
    return tables;
}

const std::array<uint8_t, 256>& OcrAcceptance() {
    static const std::array<uint8_t, 256> table = [] {
        std::array<uint8_t, 256> a{};
        for (int i = 191; i < 256; ++i) {
            int v = i <= 214 ? 2 * i + 6 : i <= 241 ? 2 * i + 5 : i <= 251 ? 2 * i + 4 : 251;
            if (i <= 251) v %= 256;
            a[static_cast<std::size_t>(i)] = static_cast<uint8_t>(v);
        }
        return a;
    }();
    return table;
}

const std::array<float, 256>& OcrReciprocal() {
    static const std::array<float, 256> table = [] {
        std::array<float, 256> r{};
        r[0] = 1.0f;
        for (int n = 1; n < 256; ++n) r[static_cast<std::size_t>(n)] = 2730.0f / static_cast<float>(n);
        return r;
    }();
    return table;
}

}  // namespace kvmgr::readers
