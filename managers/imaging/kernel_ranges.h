// What a pixel kernel reads and writes, as ThreadSanitizer sees it.
//
// The ThreadSanitizer build compiles the pixel kernels (pixel_kernels.cpp,
// scale_kernels.cpp) without its check of every access (ZQ_KERNEL_RANGES):
// checking each byte and vector a kernel touches took most of a document's
// processing time there. Instead each kernel declares, as it starts, the
// ranges its contract lets it read and write, so that a race on an image
// buffer is still found, reported at the kernel's caller. A table, written
// whole when it is made, is declared as its first entry. In every other build
// these declarations are empty.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(ZQ_KERNEL_RANGES)
extern "C" void __tsan_read_range(void* address, unsigned long size);
extern "C" void __tsan_write_range(void* address, unsigned long size);
#endif

namespace kvmgr::pixels {

inline void KernelReads([[maybe_unused]] const void* first, [[maybe_unused]] std::size_t bytes) {
#if defined(ZQ_KERNEL_RANGES)
    if (first != nullptr && bytes > 0) __tsan_read_range(const_cast<void*>(first), bytes);
#endif
}

inline void KernelWrites([[maybe_unused]] void* first, [[maybe_unused]] std::size_t bytes) {
#if defined(ZQ_KERNEL_RANGES)
    if (first != nullptr && bytes > 0) __tsan_write_range(first, bytes);
#endif
}

// `rows` rows of `bytes` bytes from `first` on, each `step` bytes from the
// one before it (negative: upwards).
inline void KernelReadsRows([[maybe_unused]] const uint8_t* first, [[maybe_unused]] std::ptrdiff_t step,
                            [[maybe_unused]] int32_t rows, [[maybe_unused]] std::size_t bytes) {
#if defined(ZQ_KERNEL_RANGES)
    for (int32_t r = 0; r < rows; ++r) KernelReads(first + static_cast<std::ptrdiff_t>(r) * step, bytes);
#endif
}

}  // namespace kvmgr::pixels
