#include "managers/imaging/pixel_kernels.h"

#include <immintrin.h>

#include <algorithm>
#include <cstring>

#include "managers/imaging/kernel_ranges.h"

namespace kvmgr::pixels {

namespace {

constexpr int32_t kBlock = 16;  // bytes a side of a block transposed in registers

// Sixteen lines of sixteen bytes turned round: rows[r] byte b goes to rows[b]
// byte r. Four rounds of pairing row i with row i + 8 byte by byte.
inline void transposeBlock(__m128i (&rows)[kBlock]) {
    for (int round = 0; round < 4; ++round) {
        __m128i next[kBlock];
        for (int i = 0; i < kBlock / 2; ++i) {
            next[2 * i] = _mm_unpacklo_epi8(rows[i], rows[i + kBlock / 2]);
            next[2 * i + 1] = _mm_unpackhi_epi8(rows[i], rows[i + kBlock / 2]);
        }
        std::copy(next, next + kBlock, rows);
    }
}

// Output lines [band, band + n) over source lines [from, lines), a byte at a time.
void transposeBand(const uint8_t* first, std::ptrdiff_t lineStep, bool forward, int32_t band, int32_t n,
                   int32_t from, int32_t lines, uint8_t* out) {
    const std::ptrdiff_t direction = forward ? 1 : -1;
    const uint8_t* src = first + static_cast<std::ptrdiff_t>(from) * lineStep + direction * band;
    uint8_t* dst = out + static_cast<std::size_t>(band) * static_cast<std::size_t>(lines);
    for (int32_t k = from; k < lines; ++k, src += lineStep)
        for (int32_t j = 0; j < n; ++j) dst[static_cast<std::size_t>(j) * lines + k] = src[direction * j];
}

// What a transposition reads and writes: `columns` bytes of each source line.
void transposeRanges(const uint8_t* first, std::ptrdiff_t lineStep, bool forward, int32_t columns, int32_t lines,
                     uint8_t* out) {
    if (columns <= 0 || lines <= 0) return;
    KernelReadsRows(forward ? first : first - (columns - 1), lineStep, lines, static_cast<std::size_t>(columns));
    KernelWrites(out, static_cast<std::size_t>(columns) * static_cast<std::size_t>(lines));
}

}  // namespace

void TransposeReference(const uint8_t* first, std::ptrdiff_t lineStep, bool forward, int32_t columns,
                        int32_t lines, uint8_t* out) {
    transposeRanges(first, lineStep, forward, columns, lines, out);
    const std::ptrdiff_t direction = forward ? 1 : -1;
    for (int32_t j = 0; j < columns; ++j)
        for (int32_t k = 0; k < lines; ++k)
            out[static_cast<std::size_t>(j) * lines + k] = first[k * lineStep + direction * j];
}

void Transpose(const uint8_t* first, std::ptrdiff_t lineStep, bool forward, int32_t columns, int32_t lines,
               uint8_t* out) {
    transposeRanges(first, lineStep, forward, columns, lines, out);
    const std::size_t L = static_cast<std::size_t>(std::max(0, lines));
    int32_t band = 0;
    for (; band + kBlock <= columns; band += kBlock) {
        // Backwards, a block's sixteen bytes of a line are loaded from its
        // lowest address: byte b is output line band + 15 - b.
        const std::ptrdiff_t offset = forward ? band : -(band + kBlock - 1);
        int32_t k = 0;
        for (; k + kBlock <= lines; k += kBlock) {
            __m128i rows[kBlock];
            const uint8_t* src = first + static_cast<std::ptrdiff_t>(k) * lineStep + offset;
            for (int r = 0; r < kBlock; ++r, src += lineStep)
                rows[r] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src));
            transposeBlock(rows);
            uint8_t* dst = out + static_cast<std::size_t>(band) * L + static_cast<std::size_t>(k);
            for (int j = 0; j < kBlock; ++j)
                _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + static_cast<std::size_t>(j) * L),
                                 rows[forward ? j : kBlock - 1 - j]);
        }
        if (k < lines) transposeBand(first, lineStep, forward, band, kBlock, k, lines, out);
    }
    if (band < columns) transposeBand(first, lineStep, forward, band, columns - band, 0, lines, out);
}

bool HasAvx2() {
    static const bool has = __builtin_cpu_supports("avx2");
    return has;
}

namespace {

constexpr int kScaleShift = 14;      // the 2 : 3 weights are in 1/16384
constexpr int32_t kScaleBlocks = 8;  // source blocks of three bytes an AVX2 step takes

// The bytes of each source line the `outputs` pixels of a 2 : 3 line read.
void twoThirdsRanges(const uint8_t* l0, const uint8_t* l1, uint8_t* out, int32_t outputs) {
    if (outputs <= 0) return;
    const auto bytes = static_cast<std::size_t>(3 * (outputs / 2) + 2 * (outputs & 1));
    KernelReads(l0, bytes);
    KernelReads(l1, bytes);
    KernelWrites(out, static_cast<std::size_t>(outputs));
}

int32_t twoThirdsPixel(const uint8_t* l0, const uint8_t* l1, int32_t o, const int32_t* even, const int32_t* odd) {
    const int32_t x = 3 * (o / 2) + (o & 1);
    const int32_t* w = (o & 1) ? odd : even;
    return (w[0] * l0[x] + w[1] * l0[x + 1] + w[2] * l1[x] + w[3] * l1[x + 1]) >> kScaleShift;
}

// Eight blocks (24 source bytes, sixteen outputs) a step: the byte pairs
// each output weighs are gathered into 16-bit lanes by byte shuffles and
// multiplied and added in pairs. Returns the outputs written.
__attribute__((target("avx2"))) int32_t twoThirdsLineAvx2(const uint8_t* l0, const uint8_t* l1, uint8_t* out,
                                                           int32_t outputs, const int32_t* even, const int32_t* odd) {
    constexpr char z = -1;  // a zero byte
    // Pairs (3b, 3b + 1) and (3b + 1, 3b + 2) of blocks 0-3 from bytes 0-15,
    // and of blocks 4-7 from bytes 8-23.
    const __m128i evenLow = _mm_setr_epi8(0, z, 1, z, 3, z, 4, z, 6, z, 7, z, 9, z, 10, z);
    const __m128i evenHigh = _mm_setr_epi8(4, z, 5, z, 7, z, 8, z, 10, z, 11, z, 13, z, 14, z);
    const __m128i oddLow = _mm_setr_epi8(1, z, 2, z, 4, z, 5, z, 7, z, 8, z, 10, z, 11, z);
    const __m128i oddHigh = _mm_setr_epi8(5, z, 6, z, 8, z, 9, z, 11, z, 12, z, 14, z, 15, z);
    const auto pair = [](int32_t a, int32_t b) { return _mm_set1_epi32((b << 16) | (a & 0xFFFF)); };
    const __m128i e0 = pair(even[0], even[1]), e1 = pair(even[2], even[3]);
    const __m128i o0 = pair(odd[0], odd[1]), o1 = pair(odd[2], odd[3]);
    // Line 0's pairs by its weights plus line 1's by theirs, in 32-bit lanes.
    const auto weigh = [](__m128i a, __m128i b, __m128i w0, __m128i w1) {
        return _mm_srli_epi32(_mm_add_epi32(_mm_madd_epi16(a, w0), _mm_madd_epi16(b, w1)), kScaleShift);
    };
    // A step reads bytes 3b .. 3b + 23; the formulas read up to limit - 1.
    const int32_t last = outputs - 1;
    const int32_t limit = 3 * (last / 2) + (last & 1) + 2;
    int32_t o = 0;
    for (; o + 2 * kScaleBlocks <= outputs && 3 * (o / 2) + 3 * kScaleBlocks <= limit; o += 2 * kScaleBlocks) {
        const std::size_t x = static_cast<std::size_t>(3 * (o / 2));
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(l0 + x));
        const __m128i ah = _mm_loadu_si128(reinterpret_cast<const __m128i*>(l0 + x + 8));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(l1 + x));
        const __m128i bh = _mm_loadu_si128(reinterpret_cast<const __m128i*>(l1 + x + 8));
        const __m128i evenFirst = weigh(_mm_shuffle_epi8(a, evenLow), _mm_shuffle_epi8(b, evenLow), e0, e1);
        const __m128i oddFirst = weigh(_mm_shuffle_epi8(a, oddLow), _mm_shuffle_epi8(b, oddLow), o0, o1);
        const __m128i evenSecond = weigh(_mm_shuffle_epi8(ah, evenHigh), _mm_shuffle_epi8(bh, evenHigh), e0, e1);
        const __m128i oddSecond = weigh(_mm_shuffle_epi8(ah, oddHigh), _mm_shuffle_epi8(bh, oddHigh), o0, o1);
        const __m128i first = _mm_packs_epi32(_mm_unpacklo_epi32(evenFirst, oddFirst),
                                              _mm_unpackhi_epi32(evenFirst, oddFirst));
        const __m128i second = _mm_packs_epi32(_mm_unpacklo_epi32(evenSecond, oddSecond),
                                               _mm_unpackhi_epi32(evenSecond, oddSecond));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + o), _mm_packus_epi16(first, second));
    }
    return o;
}

// Bytes i - 1 to i + 1 of a line as one word (pixel 8i - 8 in bit 0).
inline uint32_t spotWindow(const uint8_t* line, std::size_t i, std::size_t bytes) {
    return (i > 0 ? line[i - 1] : 0u) | static_cast<uint32_t>(line[i]) << 8 |
           (i + 1 < bytes ? static_cast<uint32_t>(line[i + 1]) << 16 : 0u);
}

uint8_t spotByte(const uint8_t* const (&lines)[5], std::size_t i, std::size_t bytes, const int32_t* table) {
    const uint32_t w0 = spotWindow(lines[0], i, bytes), w1 = spotWindow(lines[1], i, bytes),
                   w2 = spotWindow(lines[2], i, bytes), w3 = spotWindow(lines[3], i, bytes),
                   w4 = spotWindow(lines[4], i, bytes);
    uint32_t byte = 0;
    // Pixel x = 8i + j: its neighbourhood x - 2 .. x + 2 starts at bit j + 6.
    for (unsigned j = 0; j < 8; ++j) {
        const unsigned at = j + 6;
        const uint32_t code = ((w0 >> (at + 2)) & 1u) << 12 | ((w1 >> (at + 1)) & 7u) << 9 | ((w2 >> at) & 31u) << 4 |
                              ((w3 >> (at + 1)) & 7u) << 1 | ((w4 >> (at + 2)) & 1u);
        byte |= static_cast<uint32_t>(table[code] != 0) << (7 - j);
    }
    return static_cast<uint8_t>(byte);
}

constexpr uint32_t kSpotAllSet = 0x1FFF;       // the code of a pixel whose neighbourhood is all set
constexpr uint32_t kSpotWindowBits = 0xFFFFFF;  // three bytes of a line, all set

// Bits shift upwards of a word, each lane its own shift, kept by mask.
__attribute__((target("avx2"))) inline __m256i spotField(__m256i word, __m256i shift, __m256i mask) {
    return _mm256_and_si256(_mm256_srlv_epi32(word, shift), mask);
}

// The eight codes of an output byte in the lanes of a vector (lane l for pixel
// 7 - l, so that the sign mask comes out in the output's bit order), looked
// up with one gather.
__attribute__((target("avx2"))) void spotFilterLineAvx2(const uint8_t* const (&lines)[5], std::size_t bytes,
                                                        const int32_t* table, uint8_t* out) {
    const __m256i at = _mm256_setr_epi32(13, 12, 11, 10, 9, 8, 7, 6);
    const __m256i at1 = _mm256_add_epi32(at, _mm256_set1_epi32(1));
    const __m256i at2 = _mm256_add_epi32(at, _mm256_set1_epi32(2));
    const __m256i bits1 = _mm256_set1_epi32(1), bits3 = _mm256_set1_epi32(7), bits5 = _mm256_set1_epi32(31);
    const __m256i zero = _mm256_setzero_si256();
    // Where the five lines' three bytes are all clear or all set, every
    // pixel of the byte has the same code.
    const uint8_t allClear = table[0] != 0 ? 0xFF : 0x00, allSet = table[kSpotAllSet] != 0 ? 0xFF : 0x00;
    out[0] = spotByte(lines, 0, bytes, table);
    std::size_t i = 1;
    for (; i + 1 < bytes; ++i) {
        uint32_t words[5];
        uint32_t any = 0, every = kSpotWindowBits;
        for (int r = 0; r < 5; ++r) {
            const uint8_t* l = lines[r] + i - 1;
            words[r] = l[0] | static_cast<uint32_t>(l[1]) << 8 | static_cast<uint32_t>(l[2]) << 16;
            any |= words[r];
            every &= words[r];
        }
        if (any == 0 || every == kSpotWindowBits) {
            out[i] = any == 0 ? allClear : allSet;
            continue;
        }
        __m256i w[5];
        for (int r = 0; r < 5; ++r) w[r] = _mm256_set1_epi32(static_cast<int>(words[r]));
        __m256i code = _mm256_slli_epi32(spotField(w[0], at2, bits1), 12);
        code = _mm256_or_si256(code, _mm256_slli_epi32(spotField(w[1], at1, bits3), 9));
        code = _mm256_or_si256(code, _mm256_slli_epi32(spotField(w[2], at, bits5), 4));
        code = _mm256_or_si256(code, _mm256_slli_epi32(spotField(w[3], at1, bits3), 1));
        code = _mm256_or_si256(code, spotField(w[4], at2, bits1));
        const __m256i looked = _mm256_i32gather_epi32(table, code, 4);
        const __m256i set = _mm256_xor_si256(_mm256_cmpeq_epi32(looked, zero), _mm256_set1_epi32(-1));
        out[i] = static_cast<uint8_t>(_mm256_movemask_ps(_mm256_castsi256_ps(set)));
    }
    for (; i < bytes; ++i) out[i] = spotByte(lines, i, bytes, table);
}

void spotFilterRanges(const uint8_t* const (&lines)[5], std::size_t bytes, const int32_t* table, uint8_t* out) {
    if (bytes == 0) return;
    for (const uint8_t* line : lines) KernelReads(line, bytes);
    KernelReads(table, sizeof *table);
    KernelWrites(out, bytes);
}

}  // namespace

void SpotFilterLineReference(const uint8_t* const (&lines)[5], std::size_t bytes, const int32_t* table,
                             uint8_t* out) {
    spotFilterRanges(lines, bytes, table, out);
    for (std::size_t i = 0; i < bytes; ++i) out[i] = spotByte(lines, i, bytes, table);
}

void SpotFilterLine(const uint8_t* const (&lines)[5], std::size_t bytes, const int32_t* table, uint8_t* out) {
    if (HasAvx2() && bytes > 0) {
        spotFilterRanges(lines, bytes, table, out);
        spotFilterLineAvx2(lines, bytes, table, out);
    } else {
        SpotFilterLineReference(lines, bytes, table, out);
    }
}

void ScaleTwoThirdsLineReference(const uint8_t* l0, const uint8_t* l1, uint8_t* out, int32_t outputs,
                                 const int32_t* even, const int32_t* odd) {
    twoThirdsRanges(l0, l1, out, outputs);
    for (int32_t o = 0; o < outputs; ++o) out[o] = static_cast<uint8_t>(twoThirdsPixel(l0, l1, o, even, odd));
}

void ScaleTwoThirdsLine(const uint8_t* l0, const uint8_t* l1, uint8_t* out, int32_t outputs, const int32_t* even,
                        const int32_t* odd) {
    twoThirdsRanges(l0, l1, out, outputs);
    const int32_t done = HasAvx2() ? twoThirdsLineAvx2(l0, l1, out, outputs, even, odd) : 0;
    for (int32_t o = done; o < outputs; ++o) out[o] = static_cast<uint8_t>(twoThirdsPixel(l0, l1, o, even, odd));
}

namespace {

void reduceBytes(const uint8_t* in, uint8_t* out, std::size_t n, int shift, uint8_t mask) {
    for (std::size_t x = 0; x < n; ++x) out[x] = static_cast<uint8_t>((in[x] >> shift) & mask);
}

void addColumnDifferences(int32_t* sums, const uint8_t* add, const uint8_t* sub, std::size_t n) {
    for (std::size_t c = 0; c < n; ++c) sums[c] += add[c] - sub[c];
}

void lineRanges(const uint8_t* in, uint8_t* out, std::size_t n) {
    KernelReads(in, n);
    KernelWrites(out, n);
}

void columnSumRanges(int32_t* sums, const uint8_t* add, const uint8_t* sub, std::size_t n) {
    KernelReads(add, n);
    KernelReads(sub, n);
    KernelWrites(sums, n * sizeof *sums);
}

}  // namespace

void ReduceLineReference(const uint8_t* in, uint8_t* out, std::size_t n, int shift, uint8_t mask) {
    lineRanges(in, out, n);
    reduceBytes(in, out, n, shift, mask);
}

void ReduceLine(const uint8_t* in, uint8_t* out, std::size_t n, int shift, uint8_t mask) {
    lineRanges(in, out, n);
    // Shifting sixteen-bit lanes brings the upper byte's low bits into the
    // lower byte's top: the mask clears them.
    const __m128i count = _mm_cvtsi32_si128(shift);
    const __m128i keep = _mm_set1_epi8(static_cast<char>((0xFF >> shift) & mask));
    std::size_t x = 0;
    for (; x + 16 <= n; x += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + x));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x), _mm_and_si128(_mm_srl_epi16(v, count), keep));
    }
    reduceBytes(in + x, out + x, n - x, shift, mask);
}

void MoveColumnSumsReference(int32_t* sums, const uint8_t* add, const uint8_t* sub, std::size_t n) {
    columnSumRanges(sums, add, sub, n);
    addColumnDifferences(sums, add, sub, n);
}

void MoveColumnSums(int32_t* sums, const uint8_t* add, const uint8_t* sub, std::size_t n) {
    columnSumRanges(sums, add, sub, n);
    const __m128i zero = _mm_setzero_si128();
    std::size_t c = 0;
    for (; c + 16 <= n; c += 16) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(add + c));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(sub + c));
        // Differences in sixteen bits, then sign-extended to 32.
        const __m128i low = _mm_sub_epi16(_mm_unpacklo_epi8(a, zero), _mm_unpacklo_epi8(b, zero));
        const __m128i high = _mm_sub_epi16(_mm_unpackhi_epi8(a, zero), _mm_unpackhi_epi8(b, zero));
        const __m128i parts[4] = {_mm_srai_epi32(_mm_unpacklo_epi16(low, low), 16),
                                  _mm_srai_epi32(_mm_unpackhi_epi16(low, low), 16),
                                  _mm_srai_epi32(_mm_unpacklo_epi16(high, high), 16),
                                  _mm_srai_epi32(_mm_unpackhi_epi16(high, high), 16)};
        for (int i = 0; i < 4; ++i) {
            __m128i* at = reinterpret_cast<__m128i*>(sums + c + 4 * i);
            _mm_storeu_si128(at, _mm_add_epi32(_mm_loadu_si128(at), parts[i]));
        }
    }
    addColumnDifferences(sums + c, add + c, sub + c, n - c);
}

namespace {

constexpr int kThresholdSumShift = 5;           // a window sum's class is its sum >> 5
constexpr int kThresholdTopClass = 255;
constexpr int kThresholdStrokeContrast = 8;     // neighbours brighter by more than this mark a thin stroke
constexpr int kThresholdStrokeDarkening = 15;
constexpr int kThresholdOutsideLevel = 32;      // the neighbour above the first or below the last line

// What a threshold line reads, and the output bits it writes.
void thresholdRanges(const ThresholdLine& a, uint8_t* out) {
    const auto W = static_cast<std::size_t>(a.width);
    KernelReads(a.pixels, W);
    if (a.darken) {
        KernelReads(a.above, W);
        KernelReads(a.below, W);
    }
    KernelReads(a.sums, (W + static_cast<std::size_t>(std::max(a.window, 0))) * sizeof *a.sums);
    KernelReads(a.table, sizeof *a.table);
    KernelWrites(out, (W + 7) / 8);
}

inline int darkened(const ThresholdLine& a, int32_t x) {
    const int p = a.pixels[x];
    const int up = a.above ? a.above[x] : kThresholdOutsideLevel;
    const int down = a.below ? a.below[x] : kThresholdOutsideLevel;
    if (up - p > kThresholdStrokeContrast || down - p > kThresholdStrokeContrast)
        return std::max(0, p - kThresholdStrokeDarkening);
    return p;
}

// Each pixel's table entry into entries[x], from pixel `from` on. The line's
// fields are read into locals first: entries may alias anything, and the loop
// would read them again after every store.
template <bool kDarken>
void thresholdEntries(const ThresholdLine& a, int32_t from, uint8_t* entries) {
    const int32_t* sums = a.sums;
    const int32_t* ahead = a.sums + a.window;
    const uint8_t* pixels = a.pixels;
    const uint8_t* table = a.table;
    const int32_t width = a.width, shift = a.shift;
    int32_t V = 0;
    for (int32_t c = 0; c < a.window; ++c) V += sums[from + c];
    for (int32_t x = from; x < width; ++x) {
        const int p = kDarken ? darkened(a, x) : pixels[x];
        entries[x] = table[((p >> shift) & 63) * 256 + std::min(V >> kThresholdSumShift, kThresholdTopClass)];
        V += ahead[x] - sums[x];
    }
}

// thresholdEntries without darkening, eight pixels a step: each one's table
// index worked out in AVX2 (its window sum added up afresh), then looked up.
// The pixels done; indices (16 bits each) holds 2 · width bytes.
__attribute__((target("avx2"))) int32_t thresholdEntriesAvx2(const ThresholdLine& a, uint8_t* indices,
                                                              uint8_t* entries) {
    const int32_t* sums = a.sums;
    const uint8_t* pixels = a.pixels;
    const int32_t window = a.window, done = a.width / 8 * 8;
    const __m128i shift = _mm_cvtsi32_si128(a.shift);
    const __m256i levelMask = _mm256_set1_epi32(63), topClass = _mm256_set1_epi32(kThresholdTopClass);
    for (int32_t x = 0; x < done; x += 8) {
        __m256i V = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(sums + x));
        for (int32_t c = 1; c < window; ++c)
            V = _mm256_add_epi32(V, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(sums + x + c)));
        const __m256i cls = _mm256_min_epi32(_mm256_srai_epi32(V, kThresholdSumShift), topClass);
        const __m256i p = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(pixels + x)));
        const __m256i row = _mm256_slli_epi32(_mm256_and_si256(_mm256_srl_epi32(p, shift), levelMask), 8);
        const __m256i index = _mm256_or_si256(row, cls);
        // Eight indices below 1 << 14 into sixteen bits each, in order.
        const __m128i packed =
            _mm_packus_epi32(_mm256_castsi256_si128(index), _mm256_extracti128_si256(index, 1));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(indices + 2 * static_cast<std::size_t>(x)), packed);
    }
    const uint8_t* table = a.table;
    for (int32_t x = 0; x < done; ++x) {
        uint16_t index;
        std::memcpy(&index, indices + 2 * static_cast<std::size_t>(x), sizeof index);
        entries[x] = table[index];
    }
    return done;
}

}  // namespace

void DecideThresholdLineReference(const ThresholdLine& a, uint8_t* out) {
    if (a.width > 0) thresholdRanges(a, out);
    int32_t V = 0;
    for (int32_t c = 0; c < a.window; ++c) V += a.sums[c];
    uint32_t byte = 0;
    for (int32_t x = 0; x < a.width; ++x) {
        const int p = a.darken ? darkened(a, x) : a.pixels[x];
        uint32_t bit = a.table[((p >> a.shift) & 63) * 256 + std::min(V >> kThresholdSumShift, kThresholdTopClass)];
        if (a.bounds && (x < a.first || x > a.last)) bit = 1;
        byte |= (bit & 1u) << (x & 7);
        if ((x & 7) == 7) {
            out[x >> 3] = static_cast<uint8_t>(byte);
            byte = 0;
        }
        V += a.sums[x + a.window] - a.sums[x];
    }
    if (a.width & 7) {
        if (a.bounds) byte |= 0xFFu << (a.width & 7);
        out[(a.width - 1) >> 3] = static_cast<uint8_t>(byte);
    }
}

void DecideThresholdLine(const ThresholdLine& a, uint8_t* scratch, uint8_t* out) {
    if (a.width <= 0) return;
    const std::size_t W = static_cast<std::size_t>(a.width), padded = (W + 7) / 8 * 8;
    thresholdRanges(a, out);
    KernelWrites(scratch, padded);
    if (a.darken) {
        thresholdEntries<true>(a, 0, scratch);
    } else {
        int32_t done = 0;
        if (HasAvx2()) {
            // The AVX2 pass keeps a 16-bit index per pixel past the entries.
            KernelWrites(scratch + padded, 2 * (W / 8 * 8));
            done = thresholdEntriesAvx2(a, scratch + padded, scratch);
        }
        thresholdEntries<false>(a, done, scratch);
    }
    // Outside the bounds and past the line: 1 with bounds, else 0 past it.
    if (a.bounds) {
        const std::size_t lo = static_cast<std::size_t>(std::clamp(a.first, 0, a.width));
        const std::size_t past = static_cast<std::size_t>(std::clamp(a.last + 1, 0, a.width));
        std::fill(scratch, scratch + lo, uint8_t{1});
        std::fill(scratch + past, scratch + W, uint8_t{1});
    }
    std::fill(scratch + W, scratch + padded, static_cast<uint8_t>(a.bounds ? 1 : 0));
    // Bit 0 of sixteen entries to the top of their bytes, gathered in order.
    std::size_t i = 0;
    for (; i + 16 <= padded; i += 16) {
        const __m128i v = _mm_slli_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(scratch + i)), 7);
        const auto bits = static_cast<uint32_t>(_mm_movemask_epi8(v));
        out[i / 8] = static_cast<uint8_t>(bits);
        out[i / 8 + 1] = static_cast<uint8_t>(bits >> 8);
    }
    for (; i < padded; i += 8) {
        uint32_t byte = 0;
        for (std::size_t b = 0; b < 8; ++b) byte |= (scratch[i + b] & 1u) << b;
        out[i / 8] = static_cast<uint8_t>(byte);
    }
}

namespace {

void interleaveRanges(const uint8_t* first, const uint8_t* second, const uint8_t* third, std::size_t n,
                      uint8_t* out) {
    for (const uint8_t* plane : {first, second, third}) KernelReads(plane, n);
    KernelWrites(out, 3 * n);
}

void interleaveBytes(const uint8_t* first, const uint8_t* second, const uint8_t* third, std::size_t n, uint8_t* out) {
    for (std::size_t i = 0; i < n; ++i) {
        out[3 * i] = first ? first[i] : 0;
        out[3 * i + 1] = second ? second[i] : 0;
        out[3 * i + 2] = third ? third[i] : 0;
    }
}

// The bytes a far search reads: line and profile from stop to from.
void farWindowRanges(const uint8_t* line, const uint8_t* profile, int32_t from, int32_t stop) {
    if (from < stop) return;
    const auto bytes = static_cast<std::size_t>(from - stop + 1);
    KernelReads(line + stop, bytes);
    KernelReads(profile + stop, bytes);
}

// The shuffle that puts plane `plane`'s bytes of sixteen pixels into output
// bytes 16 · part .. 16 · part + 15 (output byte k is byte k / 3 of plane
// k mod 3), the other bytes cleared.
struct InterleaveMasks {
    alignas(16) int8_t mask[3][3][16];  // [part][plane][byte]
    constexpr InterleaveMasks() : mask{} {
        for (int part = 0; part < 3; ++part)
            for (int plane = 0; plane < 3; ++plane)
                for (int j = 0; j < 16; ++j) {
                    const int k = 16 * part + j;
                    mask[part][plane][j] = static_cast<int8_t>(k % 3 == plane ? k / 3 : -1);
                }
    }
};
constexpr InterleaveMasks kInterleaveMasks;

__attribute__((target("avx2"))) std::size_t interleaveThreeAvx2(const uint8_t* first, const uint8_t* second,
                                                                 const uint8_t* third, std::size_t n, uint8_t* out) {
    const uint8_t* planes[3] = {first, second, third};
    __m128i masks[3][3];
    for (int part = 0; part < 3; ++part)
        for (int p = 0; p < 3; ++p)
            masks[part][p] = _mm_load_si128(reinterpret_cast<const __m128i*>(kInterleaveMasks.mask[part][p]));
    std::size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        __m128i v[3];
        for (int p = 0; p < 3; ++p)
            v[p] = planes[p] ? _mm_loadu_si128(reinterpret_cast<const __m128i*>(planes[p] + i)) : _mm_setzero_si128();
        for (int part = 0; part < 3; ++part) {
            const __m128i bytes = _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(v[0], masks[part][0]),
                                                            _mm_shuffle_epi8(v[1], masks[part][1])),
                                               _mm_shuffle_epi8(v[2], masks[part][2]));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 3 * i + 16 * part), bytes);
        }
    }
    return i;
}

// Eight positions a step, from the top: the sums of the eight window
// starts b - 7 .. b from the differences at b - 7 .. b and the step above's
// (at b + 1 .. b + 8, nothing above from). The first position it did not
// search goes to rest.
__attribute__((target("avx2"))) int32_t farWindowHitAvx2(const uint8_t* line, const uint8_t* profile,
                                                           int32_t from, int32_t stop, int32_t threshold,
                                                           int32_t* rest) {
    const __m128i zero = _mm_setzero_si128();
    // The sums lie within ±8 · 255: a threshold beyond them keeps its answer
    // in sixteen bits.
    const __m128i limit = _mm_set1_epi16(static_cast<int16_t>(std::clamp(threshold, -4096, 4096)));
    __m128i above = zero;
    int32_t b = from;
    for (; b - 7 >= stop; b -= 8) {
        const __m128i l = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(line + b - 7));
        const __m128i p = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(profile + b - 7));
        const __m128i d = _mm_sub_epi16(_mm_unpacklo_epi8(l, zero), _mm_unpacklo_epi8(p, zero));
        __m128i sum = d;
        sum = _mm_add_epi16(sum, _mm_alignr_epi8(above, d, 2));
        sum = _mm_add_epi16(sum, _mm_alignr_epi8(above, d, 4));
        sum = _mm_add_epi16(sum, _mm_alignr_epi8(above, d, 6));
        sum = _mm_add_epi16(sum, _mm_alignr_epi8(above, d, 8));
        sum = _mm_add_epi16(sum, _mm_alignr_epi8(above, d, 10));
        sum = _mm_add_epi16(sum, _mm_alignr_epi8(above, d, 12));
        sum = _mm_add_epi16(sum, _mm_alignr_epi8(above, d, 14));
        const int mask = _mm_movemask_epi8(_mm_cmpgt_epi16(sum, limit));
        if (mask != 0) return b - 7 + (31 - __builtin_clz(static_cast<unsigned>(mask))) / 2;
        above = d;
    }
    *rest = b;
    return -1;
}

}  // namespace

void InterleaveThreeReference(const uint8_t* first, const uint8_t* second, const uint8_t* third, std::size_t n,
                              uint8_t* out) {
    interleaveRanges(first, second, third, n, out);
    interleaveBytes(first, second, third, n, out);
}

int32_t FarWindowHitReference(const uint8_t* line, const uint8_t* profile, int32_t from, int32_t stop,
                              int32_t threshold) {
    farWindowRanges(line, profile, from, stop);
    int32_t sum = 0;
    for (int32_t x = from; x >= stop; --x) {
        sum += line[x] - profile[x];
        if (x + 8 <= from) sum -= line[x + 8] - profile[x + 8];
        if (sum > threshold) return x;
    }
    return -1;
}

int32_t FarWindowHit(const uint8_t* line, const uint8_t* profile, int32_t from, int32_t stop, int32_t threshold) {
    if (!HasAvx2()) return FarWindowHitReference(line, profile, from, stop, threshold);
    farWindowRanges(line, profile, from, stop);
    int32_t rest = from;
    const int32_t hit = farWindowHitAvx2(line, profile, from, stop, threshold, &rest);
    if (hit >= 0) return hit;
    // The last few positions, each window summed whole.
    for (int32_t x = rest; x >= stop; --x) {
        int32_t sum = 0;
        for (int32_t k = x; k <= std::min(from, x + 7); ++k) sum += line[k] - profile[k];
        if (sum > threshold) return x;
    }
    return -1;
}

void InterleaveThree(const uint8_t* first, const uint8_t* second, const uint8_t* third, std::size_t n,
                     uint8_t* out) {
    interleaveRanges(first, second, third, n, out);
    const std::size_t done = HasAvx2() ? interleaveThreeAvx2(first, second, third, n, out) : 0;
    interleaveBytes(first ? first + done : nullptr, second ? second + done : nullptr, third ? third + done : nullptr,
                    n - done, out + 3 * done);
}

}  // namespace kvmgr::pixels
