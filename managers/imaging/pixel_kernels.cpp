#include "managers/imaging/pixel_kernels.h"

#include <immintrin.h>

#include <algorithm>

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

}  // namespace

void TransposeReference(const uint8_t* first, std::ptrdiff_t lineStep, bool forward, int32_t columns,
                        int32_t lines, uint8_t* out) {
    const std::ptrdiff_t direction = forward ? 1 : -1;
    for (int32_t j = 0; j < columns; ++j)
        for (int32_t k = 0; k < lines; ++k)
            out[static_cast<std::size_t>(j) * lines + k] = first[k * lineStep + direction * j];
}

void Transpose(const uint8_t* first, std::ptrdiff_t lineStep, bool forward, int32_t columns, int32_t lines,
               uint8_t* out) {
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

}  // namespace

void ScaleTwoThirdsLineReference(const uint8_t* l0, const uint8_t* l1, uint8_t* out, int32_t outputs,
                                 const int32_t* even, const int32_t* odd) {
    for (int32_t o = 0; o < outputs; ++o) out[o] = static_cast<uint8_t>(twoThirdsPixel(l0, l1, o, even, odd));
}

void ScaleTwoThirdsLine(const uint8_t* l0, const uint8_t* l1, uint8_t* out, int32_t outputs, const int32_t* even,
                        const int32_t* odd) {
    const int32_t done = HasAvx2() ? twoThirdsLineAvx2(l0, l1, out, outputs, even, odd) : 0;
    for (int32_t o = done; o < outputs; ++o) out[o] = static_cast<uint8_t>(twoThirdsPixel(l0, l1, o, even, odd));
}

}  // namespace kvmgr::pixels
