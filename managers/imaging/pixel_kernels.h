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

}  // namespace kvmgr::pixels
