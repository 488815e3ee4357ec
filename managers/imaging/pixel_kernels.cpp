#include "managers/imaging/pixel_kernels.h"

#include <emmintrin.h>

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

}  // namespace kvmgr::pixels
