#include "managers/imaging/auto_contrast.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <memory>
#include <vector>

#include "managers/imaging/doc_image.h"
#include "platform/debug_output.h"

namespace kvmgr {

namespace {

// Two levels of the dark end are given a fixed count, so that a nearly empty
// histogram still yields a black point (16 or 20).
constexpr int kForcedLevels[] = {8, 10};
constexpr int32_t kForcedCount = 500;
constexpr int32_t kEndSum = 500;          // counts that fix the black and high points
constexpr int32_t kDipFloor = 150;        // smaller dips are left alone
constexpr int32_t kBlackPointCeiling = 85;
constexpr int32_t kHighPointFloor = 42;
constexpr int32_t kLowestWhiteBin = 16;
constexpr int32_t kHighestWhiteBin = 55;
constexpr int32_t kNoWhitePoint = 64;
// Slightly below 0.8: white points 200 and 220 give 159 and 175.
constexpr double kDarkKneeFactor = 0.7999999970197678;
constexpr int32_t kPeakMaxMismatches = 1;
constexpr int32_t kFirstPeak = 60;
constexpr int32_t kLastPeak = 2;

constexpr const char* kNormTableEof = "\nError: norm_table End-of-File encountered.";
constexpr const char* kGammaTableEof = "\nError: gamma_table End-of-File encountered.";

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// Opens the file and finds its size by positioning at its end; -1 when either fails.
long openSized(const std::string& path, File& file) {
    file.reset(std::fopen(path.c_str(), "rb"));
    if (!file) return -1;
    if (std::fseek(file.get(), 0, SEEK_END) != 0) return -1;
    const long size = std::ftell(file.get());
    if (size < 0 || std::fseek(file.get(), 0, SEEK_SET) != 0) return -1;
    return size;
}

bool readExactly(std::FILE* f, uint8_t* out, std::size_t n, const char* eofMessage) {
    if (std::fread(out, 1, n, f) == n) return true;
    platform::debugOutput(eofMessage);
    return false;
}

}  // namespace

int32_t AutoContrastDarkPoint(int32_t white, int32_t black) {
    return std::max(static_cast<int32_t>(white * kDarkKneeFactor), black);
}

int32_t FillToneTable(uint8_t* table, int32_t b, int32_t e, int32_t d) {
    const float l = b < d ? static_cast<float>(static_cast<int32_t>(0.5 * b + 0.5 * d)) : static_cast<float>(b);
    for (int i = 0; i <= std::min(b, kGreyLevels - 1); ++i) table[i] = 0;
    const bool flat = static_cast<float>(e) == l;
    const float inverse = flat ? 0.0f : 1.0f / (static_cast<float>(e) - l);
    for (int i = std::max(b + 1, 0); i <= std::min(e, kGreyLevels - 1); ++i) {
        if (flat) {
            table[i] = 255;  // nothing to stretch over: out of range
            continue;
        }
        const float v = i < d ? static_cast<float>(0.5 * i + 0.5 * d) : static_cast<float>(i);
        const long double x = (static_cast<long double>(v) - l) * 255.0L * inverse + 0.5L;
        table[i] = (x >= 0.0L && x < 256.0L) ? static_cast<uint8_t>(static_cast<int32_t>(x)) : 255;
    }
    for (int i = std::max(e + 1, 0); i < kGreyLevels; ++i) table[i] = 255;
    return static_cast<int32_t>(l);
}

AutoContrastPoints BuildAutoContrastTable(const uint8_t* pixels, int32_t width, int32_t height, uint8_t* table,
                                          int32_t* H) {
    std::fill(H, H + kGreyLevels, 0);
    const std::size_t n = static_cast<std::size_t>(std::max(0, width)) * static_cast<std::size_t>(std::abs(height));
    for (std::size_t i = 0; i < n; ++i) ++H[pixels[i]];
    for (int level : kForcedLevels) H[level] = kForcedCount;

    constexpr int K = kReducedLevels;
    std::array<int64_t, K> r{};
    for (int k = 0; k < K; ++k) r[k] = int64_t{H[4 * k]} + H[4 * k + 1] + H[4 * k + 2] + H[4 * k + 3];
    std::array<int64_t, K + 3> S{};  // three zero entries past the end for the slope rule
    for (int k = 0; k < K; ++k) {
        int64_t sum = 0;
        for (int j = k - 2; j <= k + 2; ++j)
            if (j >= 0 && j < K) sum += r[j];
        S[k] = sum / 4;
    }
    for (int k = 1; k <= 61; ++k)
        if (S[k] > kDipFloor && S[k - 1] >= S[k] && S[k + 1] >= S[k]) S[k] = (S[k - 1] + S[k + 1]) / 2;

    std::array<int64_t, K> D{};
    D[0] = S[1] - S[0];
    for (int i = 1; i <= 61; i += 2) {
        D[i] = S[i + 1] - S[i];
        if (D[i] == 0) D[i] = S[i + 2] - S[i - 1];
        D[i + 1] = S[i + 2] - S[i + 1];
        if (D[i + 1] == 0) D[i + 1] = S[i + 3] - S[i];
    }
    D[63] = -S[63];

    AutoContrastPoints pt;
    int k0 = 0;
    while (k0 < K && S[k0] == 0) ++k0;
    {
        int64_t sum = 0;
        int k = k0 + 3;
        int last = k;
        for (; k < K; ++k) {
            sum += S[k];
            last = k;
            if (sum >= kEndSum) break;
        }
        pt.black = std::min(4 * (last + 1), kBlackPointCeiling);
    }
    {
        int64_t sum = 0;
        int last = K - 1;
        for (int k = K - 1; k >= 0; --k) {
            sum += S[k];
            last = k;
            if (sum >= kEndSum) break;
        }
        pt.high = std::max(4 * (last - 1), kHighPointFloor);
    }
    const int32_t b = pt.black, e = pt.high;

    // Peaks: a rise over three bins followed by a fall over four, one bin of
    // the pattern allowed to differ.
    std::array<int, K + 2> sign{};
    for (int k = 0; k < K; ++k) sign[k] = D[k] >= 0 ? 1 : 0;
    std::vector<int> peaks;
    for (int p = kFirstPeak; p >= kLastPeak; --p) {
        int mismatches = 0;
        for (int j = p - 1; j <= p + 1; ++j) mismatches += sign[j] != 1;
        for (int j = p + 2; j <= p + 5; ++j) mismatches += sign[j] != 0;
        if (mismatches <= kPeakMaxMismatches) peaks.push_back(p);
    }
    if (!peaks.empty()) {
        int main = peaks[0];
        for (int p : peaks)
            if (S[p] > S[main]) main = p;
        const int64_t top = S[main];
        std::erase_if(peaks, [&](int p) { return (p > main && S[p] < (top >> 2)) || (p < main && S[p] < (top >> 3)); });
    }

    std::vector<int> knees;
    const int32_t kneeFloor = ((e - b) / 3 + b) / 4;
    for (std::size_t i = 0; i < peaks.size();) {
        std::size_t end = i + 1;
        while (end < peaks.size() && peaks[end] == peaks[end - 1] - 1) ++end;
        int j = peaks[end - 1];
        while (j > 0 && D[j] < 0) --j;
        int64_t v = D[j];
        while (j > 1 && D[j - 1] >= D[j]) {
            --j;
            v = D[j];
        }
        if (j > 0) --j;
        while (j > 0 && D[j] > v / 2) --j;
        if (j > kneeFloor) knees.push_back(j);
        i = end;
    }

    int32_t c;
    if (knees.empty()) {
        c = (((e - b) / 3 + b) / 2) / 4;
    } else if (knees.size() == 1) {
        c = knees[0];
    } else {
        c = kLowestWhiteBin;
        for (int kn : knees)
            if (kn >= kLowestWhiteBin) c = kn;
    }
    c = c > 15 ? std::min(c, kHighestWhiteBin) * 4 : kNoWhitePoint;
    pt.white = c;
    pt.d = AutoContrastDarkPoint(c, b);
    pt.knee = FillToneTable(table, b, e, pt.d);
    return pt;
}

void CDocImage::AutoContrast(int slot) {
    if (!present(slot)) return;
    std::vector<int32_t> histogram(kGreyLevels);
    std::vector<uint8_t> table(kGreyLevels);
    BuildAutoContrastTable(plane[slot].get(), width[slot], height[slot], table.data(), histogram.data());
    RemapPlane(slot, table.data());
}

bool ReadNormTable(const std::string& path, uint8_t* table, int32_t columns, int32_t levels) {
    File f;
    const long size = openSized(path, f);
    if (size < 0 || columns <= 0 || levels <= 0) return false;
    const std::size_t C = static_cast<std::size_t>(columns), L = static_cast<std::size_t>(levels);
    if (static_cast<std::size_t>(size) != C * L) return false;
    // Every byte comes from the file (a short read refuses the table): no zeroing first.
    const auto levelMajor = std::make_unique_for_overwrite<uint8_t[]>(C * L);
    if (!readExactly(f.get(), levelMajor.get(), C * L, kNormTableEof)) return false;
    for (std::size_t level = 0; level < L; ++level)
        for (std::size_t column = 0; column < C; ++column) table[column * L + level] = levelMajor[level * C + column];
    return true;
}

bool ReadNormTableRaw(const std::string& path, uint8_t* buffer, int32_t count) {
    File f;
    if (openSized(path, f) < 0 || count < 0) return false;
    return readExactly(f.get(), buffer, 2 * static_cast<std::size_t>(count), kNormTableEof);
}

bool ReadGammaTable(const std::string& path, uint8_t* table, int32_t length) {
    File f;
    if (openSized(path, f) < 0 || length < 0) return false;
    return readExactly(f.get(), table, static_cast<std::size_t>(length), kGammaTableEof);
}

}  // namespace kvmgr
