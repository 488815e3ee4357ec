#include "managers/imaging/pixel_kernels.h"

#include <gtest/gtest.h>

#include <vector>

namespace kvmgr::pixels {
namespace {

// Sizes around the sixteen-byte blocks (one short, exact, one over, several
// with a remainder), in both directions along the lines and across them, from
// a corner inside a wider plane so that a read past the block shows.
TEST(PixelKernels, TransposeMatchesTheReferenceAtEverySizeAndDirection) {
    struct Size {
        int32_t columns, lines;
    };
    constexpr int32_t kMargin = 3;
    for (const Size size : {Size{1, 1}, Size{15, 17}, Size{16, 16}, Size{17, 33}, Size{33, 16}, Size{48, 47},
                            Size{5, 64}, Size{70, 3}}) {
        const int32_t stride = size.columns + 2 * kMargin;
        std::vector<uint8_t> plane(static_cast<std::size_t>(stride) * size.lines);
        for (std::size_t i = 0; i < plane.size(); ++i) plane[i] = static_cast<uint8_t>(i * 31 + i / 7);
        for (const bool forward : {true, false})
            for (const bool upwards : {false, true}) {
                SCOPED_TRACE(::testing::Message() << size.columns << " x " << size.lines
                                                  << (forward ? " forward" : " backward")
                                                  << (upwards ? " upwards" : " downwards"));
                const int32_t column = forward ? kMargin : kMargin + size.columns - 1;
                const int32_t line = upwards ? size.lines - 1 : 0;
                const uint8_t* first = plane.data() + static_cast<std::ptrdiff_t>(line) * stride + column;
                const std::ptrdiff_t step = upwards ? -stride : stride;
                const std::size_t bytes = static_cast<std::size_t>(size.columns) * size.lines;
                std::vector<uint8_t> fast(bytes, 0xA5), reference(bytes, 0x5A);
                Transpose(first, step, forward, size.columns, size.lines, fast.data());
                TransposeReference(first, step, forward, size.columns, size.lines, reference.data());
                EXPECT_EQ(fast, reference);
            }
    }
}

}  // namespace
}  // namespace kvmgr::pixels
