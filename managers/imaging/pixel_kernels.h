// The per-pixel passes the image threads spend their time in, each with a
// plain reference the fast version is checked against. The fast versions use
// SSE2, which every x86-64 processor has; where AVX2 pays, it is chosen when
// the processor has it, and the SSE2 or plain path stays for the others.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kvmgr::pixels {

// Output line j (0 <= j < columns) of the transposition is source column
// first ± j (+ when forward) read down `lines` source lines, from first on,
// one line being lineStep bytes from the last (negative: upwards):
// out[j·lines + k] = first[k·lineStep ± j]. Every byte read must lie in the
// plane.
void Transpose(const uint8_t* first, std::ptrdiff_t lineStep, bool forward, int32_t columns, int32_t lines,
               uint8_t* out);
void TransposeReference(const uint8_t* first, std::ptrdiff_t lineStep, bool forward, int32_t columns,
                        int32_t lines, uint8_t* out);

// One output line of the 2 : 3 reduction from source lines l0 and l1:
//   out[2b]     = (even[0]·l0[3b]     + even[1]·l0[3b + 1] + even[2]·l1[3b]     + even[3]·l1[3b + 1]) >> 14
//   out[2b + 1] = (odd[0]·l0[3b + 1]  + odd[1]·l0[3b + 2]  + odd[2]·l1[3b + 1]  + odd[3]·l1[3b + 2]) >> 14
// for the `outputs` pixels of the line. Each line's four weights add up to
// 1 << 14 (so every result is a byte); the reads stay within the
// 3·outputs / 2 + 1 bytes the formulas name.
void ScaleTwoThirdsLine(const uint8_t* l0, const uint8_t* l1, uint8_t* out, int32_t outputs, const int32_t* even,
                        const int32_t* odd);
void ScaleTwoThirdsLineReference(const uint8_t* l0, const uint8_t* l1, uint8_t* out, int32_t outputs,
                                 const int32_t* even, const int32_t* odd);
// One line of the spot filter over five packed lines of `bytes` bytes (pixel
// x in bit x mod 8 of byte x / 8, a pixel outside the line 0): output pixel
// x, in bit 7 - x mod 8 of byte x / 8, is table[code] != 0, the code's 13 bits
// being (high to low) pixel x of line 0, x - 1 .. x + 1 of line 1, x - 2 ..
// x + 2 of line 2, x - 1 .. x + 1 of line 3 and x of line 4, the lower pixel
// of each run in the lower bit. table has 8192 entries.
void SpotFilterLine(const uint8_t* const (&lines)[5], std::size_t bytes, const int32_t* table, uint8_t* out);
void SpotFilterLineReference(const uint8_t* const (&lines)[5], std::size_t bytes, const int32_t* table,
                             uint8_t* out);
// The threshold's reduced copy of a line: out[x] = (in[x] >> shift) & mask,
// 0 <= shift < 8.
void ReduceLine(const uint8_t* in, uint8_t* out, std::size_t n, int shift, uint8_t mask);
void ReduceLineReference(const uint8_t* in, uint8_t* out, std::size_t n, int shift, uint8_t mask);
// The threshold's column sums a line down: sums[c] += add[c] - sub[c].
void MoveColumnSums(int32_t* sums, const uint8_t* add, const uint8_t* sub, std::size_t n);
void MoveColumnSumsReference(int32_t* sums, const uint8_t* add, const uint8_t* sub, std::size_t n);
// One line of the threshold's decisions. Pixel x (0 <= x < width) is entry
// table[((p >> shift) & 63) · 256 + min(V >> 5, 255)], V being sums[x] + .. +
// sums[x + window - 1] and p the pixel, lowered by 15 (not below 0) when
// darken and the pixel above or below (32 for a null line) is brighter by more
// than 8. Bit 0 of the entry goes to bit x mod 8 of out[x / 8]; with bounds,
// pixels before first or after last are 1, and so are the spare bits of the
// last byte (0 without bounds). sums holds width + window entries.
struct ThresholdLine {
    const uint8_t* pixels = nullptr;
    const uint8_t* above = nullptr;
    const uint8_t* below = nullptr;
    const int32_t* sums = nullptr;
    const uint8_t* table = nullptr;  // 64 rows of 256
    int32_t width = 0, window = 1, shift = 0;
    bool darken = false, bounds = false;
    int32_t first = 0, last = 0;
};
// scratch holds 3 · ((width + 7) / 8 · 8) bytes.
void DecideThresholdLine(const ThresholdLine& line, uint8_t* scratch, uint8_t* out);
void DecideThresholdLineReference(const ThresholdLine& line, uint8_t* out);
// Three planes of n bytes interleaved as pixels of three bytes: out[3i] =
// first[i], out[3i + 1] = second[i], out[3i + 2] = third[i], a null plane
// giving 0.
void InterleaveThree(const uint8_t* first, const uint8_t* second, const uint8_t* third, std::size_t n,
                     uint8_t* out);
void InterleaveThreeReference(const uint8_t* first, const uint8_t* second, const uint8_t* third, std::size_t n,
                              uint8_t* out);
// The framing's far search of a line: the largest x, stop <= x <= from, at
// which line[k] - profile[k] summed over the eight positions k = x .. x + 7
// (those past from adding nothing) exceeds threshold; -1 when there is none.
int32_t FarWindowHit(const uint8_t* line, const uint8_t* profile, int32_t from, int32_t stop, int32_t threshold);
int32_t FarWindowHitReference(const uint8_t* line, const uint8_t* profile, int32_t from, int32_t stop,
                              int32_t threshold);
// Whether the processor runs the AVX2 paths.
bool HasAvx2();

}  // namespace kvmgr::pixels
