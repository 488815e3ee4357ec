#include "managers/imaging/image_tables.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>

#include "managers/imaging/auto_contrast.h"

namespace kvmgr {

namespace {

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

constexpr int32_t kGeneratedWindow = 11;
constexpr int32_t kGeneratedMargin = 5;
constexpr int32_t kGeneratedKeepBits = 6;
constexpr int32_t kLoadedKeepBits = 4;
constexpr int32_t kRawBits = 6;
constexpr int32_t kMaxWindow = 31;

// Where a bit of the file's neighbourhood code lands in the filter's own code.
constexpr std::array<int, 13> kCodeBitMoves = {2, 5, 6, 7, 10, 0, 1, 3, 4, 8, 9, 11, 12};
constexpr int32_t kTablePixelBit = 1 << 6;
constexpr int32_t kTableNeighbourMask = 0xEAE;

// File bits of the neighbourhood.
enum : int32_t {
    kBelow = 1 << 0,
    kLeft = 1 << 1,
    kSelf = 1 << 2,
    kRight = 1 << 3,
    kAbove = 1 << 4,
    kTwoBelow = 1 << 5,
    kBelowLeft = 1 << 6,
    kBelowRight = 1 << 7,
    kTwoLeft = 1 << 8,
    kTwoRight = 1 << 9,
    kAboveLeft = 1 << 10,
    kAboveRight = 1 << 11,
    kTwoAbove = 1 << 12,
};

}  // namespace

std::string ThresholdFileName(int32_t window, int32_t level) {
    char name[32];
    std::snprintf(name, sizeof name, "at_%.2d_%.2d", window, level);
    return name;
}

int LoadThresholdTable(const std::string& path, int32_t level, ThresholdRecord& record, std::string* failureText) {
    ThresholdParams& p = record.params;
    p.kind = level;
    p.window = kShippedThresholdWindow;
    p.margin = kShippedThresholdWindow / 2;
    p.keepBits = kLoadedKeepBits;
    p.rawBits = kRawBits;
    record.factor = 1.5;
    record.limit = 95;
    if (level >= 0) {
        File f(std::fopen(path.c_str(), "rb"));
        std::vector<uint8_t> bytes(kThresholdFileBytes);
        const bool read = f && std::fread(bytes.data(), 1, bytes.size(), f.get()) == bytes.size();
        const int32_t window = (static_cast<int8_t>(bytes[kThresholdTableBytes]) + 241) / 17;
        if (!read || window < 1 || window > kMaxWindow) {
            if (failureText) *failureText = "IMAGE: Error opening 64 x 256 dravel threshold LUT file - " + path;
            return 1;
        }
        for (int r = 0; r < kThresholdReducedLevels; ++r)
            for (int c = 0; c < kThresholdSumClasses; ++c)
                p.table[r][c] = bytes[static_cast<std::size_t>(r) * kThresholdSumClasses + c] == 0 ? 1 : 0;
        p.window = window;
        p.margin = window / 2;
        return 0;
    }
    p.keepBits = kGeneratedKeepBits;
    p.window = kGeneratedWindow;
    p.margin = kGeneratedMargin;
    for (auto& row : p.table) row.fill(1);
    for (int32_t x = 0; x < 30976; x += 121) {
        const int32_t k = x / 121;
        const int32_t c = x / 128;
        const int32_t b = std::max(0, x - (level + 14) * 256);
        for (int r = 0; r < kThresholdReducedLevels; ++r) {
            const int32_t y = 484 * r;
            uint8_t v;
            if (x < 6050)
                v = r >= k / 4 + 12;
            else if (x < 7865)
                v = r >= k / 4 + 8;
            else if (x > 29040)
                v = 1;
            else
                v = y >= b;
            p.table[r][c] = v;
        }
    }
    return 0;
}

int LoadSpotVoidTable(const std::string& path, int32_t* table, bool generated, std::string* failureText) {
    File f(std::fopen(path.c_str(), "rb"));
    if (!f) {
        if (failureText) *failureText = "IMAGE: Error opening Spot Void LUT file " + path;
        return 255;
    }
    std::vector<uint8_t> bytes;
    uint8_t chunk[4096];
    std::size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, f.get())) > 0) bytes.insert(bytes.end(), chunk, chunk + n);
    std::vector<int> rules(kSpotFilterTableEntries, 0);
    std::size_t at = 0;
    const auto bad = [&](const char* what) {
        if (failureText) *failureText = std::string(what) + path;
        return 1;
    };
    while (at < bytes.size()) {
        int32_t index = 0;
        std::size_t digits = 0;
        while (at < bytes.size() && bytes[at] >= '0' && bytes[at] <= '9' && digits < 6) {
            index = index * 10 + (bytes[at++] - '0');
            ++digits;
        }
        if (digits == 0 || index >= kSpotFilterTableEntries || at >= bytes.size() || bytes[at] != ' ')
            return bad("IMAGE: ERROR reading SV LUT file ");
        ++at;
        if (at >= bytes.size() || bytes[at] < '0' || bytes[at] > '7') return bad("IMAGE: ERROR reading SV LUT file ");
        const int rule = bytes[at++] - '0';
        if (at >= bytes.size() || bytes[at] != 0) return bad("IMAGE: ERROR reading SV LUT file ");
        ++at;
        if (at >= bytes.size() || bytes[at] != '\n') return bad("IMAGE: ERROR reading LUT file ");
        ++at;
        rules[index] = rule;
    }
    for (int32_t i = 0; i < kSpotFilterTableEntries; ++i) {
        const int b = (i & kBelow) == 0, d = (i & kLeft) == 0, e = (i & kSelf) == 0, fr = (i & kRight) == 0,
                  g = (i & kAbove) == 0;
        int v;
        switch (rules[i]) {
        case 1: v = 1; break;
        case 2: v = (b + d + fr + g) / 4; break;
        case 3:
        case 4: v = b & g; break;
        case 5:
        case 6: v = d & fr; break;
        case 7: v = 0; break;
        default: v = e; break;
        }
        int32_t m = 0;
        for (int bit = 0; bit < static_cast<int>(kCodeBitMoves.size()); ++bit)
            if (i & (1 << bit)) m |= 1 << kCodeBitMoves[bit];
        table[~m & 0x1FFF] = v;
    }
    if (generated) {
        for (int32_t code = 0; code < kSpotFilterTableEntries; ++code)
            table[code] = (code & kTablePixelBit) || (code & kTableNeighbourMask) == kTableNeighbourMask ? 1 : 0;
    }
    return 0;
}

int BuildContrastTable(int n, uint8_t* table, int32_t brightness, int32_t contrast) {
    if (brightness == 50 && contrast == 50) return 1;
    const double a = n - 1;
    const double s = std::tan(std::atan(a) * contrast / 100.0);
    const double o = (brightness - 50) / 50.0 * a / 2 + a * (1 - s) / 2;
    for (int i = n / 2; i < n; ++i) {
        const double v = o + s * i + 0.5;
        if (v >= a) {
            for (int j = i; j < n; ++j) table[j] = static_cast<uint8_t>(a);
            break;
        }
        table[i] = static_cast<uint8_t>(v);
    }
    for (int i = n / 2 - 1; i >= 0; --i) {
        const double v = o + s * i + 0.5;
        if (v <= 0) {
            for (int j = i; j >= 0; --j) table[j] = 0;
            break;
        }
        table[i] = static_cast<uint8_t>(v);
    }
    return 0;
}

int LoadGammaTable(int n, uint8_t* table, const std::string& path, int shift) {
    std::vector<uint8_t> read(static_cast<std::size_t>(n));
    if (!ReadGammaTable(path, read.data(), n)) {
        for (int i = 0; i < n; ++i) table[i] = static_cast<uint8_t>(i);
        return 1;
    }
    shift = std::clamp(shift, 0, n);
    for (int i = 0; i < n; ++i) table[i] = i < shift ? read[0] : read[static_cast<std::size_t>(i - shift)];
    return 0;
}

bool ReadNormTableOrIdentity(int n, int count, const std::string& path, uint8_t* table, std::string* message) {
    if (ReadNormTable(path, table, count, n)) return true;
    if (message) *message = "Error reading " + path + ".  Using a transparent Normalization Table.\n";
    for (int c = 0; c < count; ++c)
        for (int v = 0; v < n; ++v) table[static_cast<std::size_t>(c) * n + v] = static_cast<uint8_t>(v);
    return false;
}

// ---- The shipped files ------------------------------------------------------------

namespace {

struct LevelRows {
    int first;  // first row with b > 0
    int full;   // first row with b = 152
};
constexpr std::array<LevelRows, kShippedThresholdLevels> kLevelRows{{{17, 59},
                                                                      {17, 57},
                                                                      {17, 55},
                                                                      {17, 56},
                                                                      {17, 55},
                                                                      {17, 55},
                                                                      {17, 54},
                                                                      {17, 54},
                                                                      {17, 53},
                                                                      {16, 53},
                                                                      {16, 52},
                                                                      {16, 50},
                                                                      {15, 48},
                                                                      {15, 45},
                                                                      {14, 42},
                                                                      {13, 39}}};
constexpr std::array<int32_t, 42> kLevel0Steps = {45,  47,  50,  50,  53,  55,  58,  61,  63,  66,  69,
                                                  71,  74,  77,  79,  82,  85,  87,  90,  93,  95,  98,
                                                  101, 103, 106, 109, 111, 114, 117, 119, 122, 122, 125,
                                                  127, 133, 135, 138, 141, 143, 146, 149, 151};
constexpr std::array<int32_t, 26> kLevel15Steps = {45, 47, 50, 55, 58, 61, 63, 69, 71, 74, 79, 82, 87,
                                                   90, 93, 98, 103, 109, 111, 117, 122, 127, 133, 138, 143, 149};
constexpr int32_t kWholeRow = 152;
constexpr int kSeriesMembers = 41;  // floor(45 + 8j / 3) for j = 0 to 40: 45 to 151

int32_t seriesMember(int j) { return 45 + 8 * j / 3; }

}  // namespace

std::array<int32_t, kThresholdReducedLevels> ShippedThresholdBoundaries(int level) {
    std::array<int32_t, kThresholdReducedLevels> b{};
    level = std::clamp(level, 0, kShippedThresholdLevels - 1);
    const LevelRows rows = kLevelRows[static_cast<std::size_t>(level)];
    const int n = rows.full - rows.first;
    for (int r = rows.first; r < rows.full; ++r) {
        const int k = r - rows.first;
        if (level == 0)
            b[r] = kLevel0Steps[static_cast<std::size_t>(k)];
        else if (level == kShippedThresholdLevels - 1)
            b[r] = kLevel15Steps[static_cast<std::size_t>(k)];
        else  // the series spread evenly over the level's rows, first and last member kept
            b[r] = seriesMember(static_cast<int>(std::lround(static_cast<double>(k) * (kSeriesMembers - 1) / (n - 1))));
    }
    for (int r = rows.full; r < kThresholdReducedLevels; ++r) b[r] = kWholeRow;
    return b;
}

std::vector<uint8_t> ShippedThresholdFile(int level) {
    std::vector<uint8_t> bytes(kThresholdFileBytes, 0);
    const auto b = ShippedThresholdBoundaries(level);
    for (int r = 0; r < kThresholdReducedLevels; ++r)
        for (int c = 0; c < kThresholdSumClasses; ++c)
            bytes[static_cast<std::size_t>(r) * kThresholdSumClasses + c] = c < b[r] ? 0 : 1;
    bytes[kThresholdTableBytes] = kShippedThresholdTrailer;
    return bytes;
}

std::vector<SpotVoidRule> ShippedSpotVoidRules() {
    std::vector<SpotVoidRule> rules;
    const auto black = [](int32_t code, int32_t bits) { return (code & bits) == bits; };
    const auto white = [](int32_t code, int32_t bits) { return (code & bits) == 0; };
    // For each direct neighbour: the two diagonals beside it, the far pixel
    // beyond it, and the two far pixels on the other axis.
    struct Direct {
        int32_t bit, diagonals, far, otherFar;
    };
    const std::array<Direct, 4> directs{{{kBelow, kBelowLeft | kBelowRight, kTwoBelow, kTwoLeft | kTwoRight},
                                         {kLeft, kAboveLeft | kBelowLeft, kTwoLeft, kTwoAbove | kTwoBelow},
                                         {kRight, kAboveRight | kBelowRight, kTwoRight, kTwoAbove | kTwoBelow},
                                         {kAbove, kAboveLeft | kAboveRight, kTwoAbove, kTwoLeft | kTwoRight}}};
    const int32_t allDirect = kBelow | kLeft | kRight | kAbove;
    const int32_t allDiagonal = kBelowLeft | kBelowRight | kAboveLeft | kAboveRight;
    const int32_t allFar = kTwoBelow | kTwoLeft | kTwoRight | kTwoAbove;
    const auto corner = [](int32_t a, int32_t b) {
        // The diagonal between two adjacent direct neighbours.
        const int32_t both = a | b;
        if (both == (kAbove | kLeft)) return kAboveLeft;
        if (both == (kAbove | kRight)) return kAboveRight;
        if (both == (kBelow | kLeft)) return kBelowLeft;
        return kBelowRight;
    };
    for (int32_t code = 0; code < kSpotFilterTableEntries; ++code) {
        const int32_t directs_ = code & allDirect;
        const int count = __builtin_popcount(static_cast<unsigned>(directs_));
        int rule = 0;
        if (code & kSelf) {
            if (count == 0) {
                rule = 1;
            } else if (count == 1) {
                for (const Direct& d : directs)
                    if (directs_ == d.bit &&
                        !(black(code, d.diagonals | d.far) && (code & d.otherFar) != 0))
                        rule = 1;
            } else if (count == 2) {
                const bool vertical = directs_ == (kAbove | kBelow), horizontal = directs_ == (kLeft | kRight);
                if (vertical || horizontal) {
                    const int32_t far = vertical ? (kTwoAbove | kTwoBelow) : (kTwoLeft | kTwoRight);
                    if (white(code, allDiagonal | far)) rule = 1;
                } else {
                    int32_t a = 0, b = 0;
                    for (const Direct& d : directs)
                        if (directs_ & d.bit) (a == 0 ? a : b) = d.bit;
                    const int32_t between = corner(a, b);
                    const int32_t opposite = corner(allDirect & ~a & ~b & (kAbove | kBelow),
                                                    allDirect & ~a & ~b & (kLeft | kRight));
                    const int32_t others = allDiagonal & ~between & ~opposite;
                    int32_t farBeyond = 0;
                    for (const Direct& d : directs)
                        if (directs_ & d.bit) farBeyond |= d.far;
                    if (!black(code, between | opposite) && white(code, others | farBeyond)) rule = 1;
                }
            } else if (count == 3) {
                int32_t farBeyond = 0;
                for (const Direct& d : directs)
                    if (directs_ & d.bit) farBeyond |= d.far;
                if (white(code, allDiagonal | farBeyond)) rule = 1;
            } else if (white(code, allDiagonal | allFar)) {
                rule = 1;
            }
        } else {
            if (count == 4) {
                rule = 5;
            } else if (count == 3) {
                for (const Direct& d : directs) {
                    if (directs_ != (allDirect & ~d.bit)) continue;
                    // The diagonals on the side opposite the white neighbour.
                    const Direct& opposite = directs[3 - static_cast<std::size_t>(&d - directs.data())];
                    if (black(code, opposite.diagonals)) rule = d.bit == kLeft ? 4 : 5;
                }
            } else if (directs_ == (kAbove | kBelow)) {
                if (black(code, allDiagonal | kTwoAbove | kTwoBelow)) rule = 4;
            } else if (directs_ == (kLeft | kRight)) {
                if (black(code, allDiagonal | kTwoLeft | kTwoRight)) rule = 5;
            }
        }
        if (rule != 0) rules.push_back({code, rule});
    }
    return rules;
}

std::vector<uint8_t> SpotVoidFile(const std::vector<SpotVoidRule>& rules) {
    std::vector<uint8_t> bytes;
    for (const SpotVoidRule& r : rules) {
        char line[16];
        const int n = std::snprintf(line, sizeof line, "%d %d", r.code, r.rule);
        bytes.insert(bytes.end(), line, line + n);
        bytes.push_back(0);
        bytes.push_back('\n');
    }
    return bytes;
}

}  // namespace kvmgr
