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
// Whether the processor runs the AVX2 paths.
bool HasAvx2();

}  // namespace kvmgr::pixels
