#include "managers/imaging/pixel_kernels.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "managers/imaging/scale.h"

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

// Line lengths around the eight-block steps, with the 2 : 3 kernel's own
// weights of both line phases and the extremes (all weight on one corner).
// Each source line is exactly as long as the outputs need, so a read past it
// is a fault under AddressSanitizer.
TEST(PixelKernels, TwoThirdsScalingMatchesTheReferenceAtEveryLength) {
    using Weights = std::array<int32_t, 4>;
    struct Phase {
        Weights even, odd;
    };
    const Phase phases[] = {{FixedKernelWeights(2, 3, 0, 0), FixedKernelWeights(2, 3, 1, 0)},
                            {FixedKernelWeights(2, 3, 0, 1), FixedKernelWeights(2, 3, 1, 1)},
                            {{16384, 0, 0, 0}, {0, 0, 0, 16384}}};
    for (const int32_t outputs : {1, 2, 3, 15, 16, 17, 31, 32, 33, 34, 47, 48, 100}) {
        const int32_t last = outputs - 1;
        const std::size_t bytes = static_cast<std::size_t>(3 * (last / 2) + (last & 1) + 2);
        std::vector<uint8_t> l0(bytes), l1(bytes);
        for (std::size_t i = 0; i < bytes; ++i) {
            l0[i] = static_cast<uint8_t>(i * 37 + 11);
            l1[i] = static_cast<uint8_t>(255 - i * 53);
        }
        for (const Phase& p : phases) {
            SCOPED_TRACE(::testing::Message() << outputs << " outputs, weights " << p.even[0] << "/" << p.odd[0]);
            std::vector<uint8_t> fast(static_cast<std::size_t>(outputs), 1), reference(fast.size(), 2);
            ScaleTwoThirdsLine(l0.data(), l1.data(), fast.data(), outputs, p.even.data(), p.odd.data());
            ScaleTwoThirdsLineReference(l0.data(), l1.data(), reference.data(), outputs, p.even.data(),
                                        p.odd.data());
            EXPECT_EQ(fast, reference);
        }
    }
}

// Line lengths from one byte (both edges in one) to several AVX2 steps, over
// tables that keep a few codes, most codes and every code; each line exactly
// its length, so that a read past it is a fault under AddressSanitizer.
TEST(PixelKernels, SpotFilterMatchesTheReferenceAtEveryLength) {
    constexpr int kCodes = 8192;
    std::vector<std::vector<int32_t>> tables;
    for (const int keepEvery : {97, 2, 1}) {
        std::vector<int32_t> t(kCodes);
        for (int code = 0; code < kCodes; ++code) t[code] = code % keepEvery == 0 ? (code % 3) - 7 : 0;
        tables.push_back(std::move(t));
    }
    // Random bytes, and runs all clear and all set with a few random bytes
    // among them.
    struct Lines {
        std::size_t bytes;
        bool runs;
    };
    for (const Lines c : {Lines{1, false}, Lines{2, false}, Lines{3, false}, Lines{4, false}, Lines{9, false},
                          Lines{17, false}, Lines{40, false}, Lines{17, true}, Lines{64, true}}) {
        std::vector<std::vector<uint8_t>> rows(5, std::vector<uint8_t>(c.bytes));
        uint32_t seed = 12345u + static_cast<uint32_t>(c.bytes);
        for (auto& row : rows)
            for (std::size_t i = 0; i < c.bytes; ++i) {
                seed = seed * 1103515245u + 12345u;
                const auto random = static_cast<uint8_t>(seed >> 16);
                row[i] = !c.runs || random % 16 == 0 ? random : (i / 8) % 2 == 0 ? 0xFF : 0x00;
            }
        const uint8_t* const lines[5] = {rows[0].data(), rows[1].data(), rows[2].data(), rows[3].data(),
                                         rows[4].data()};
        for (std::size_t t = 0; t < tables.size(); ++t) {
            SCOPED_TRACE(::testing::Message() << c.bytes << " bytes, table " << t << (c.runs ? ", runs" : ""));
            std::vector<uint8_t> fast(c.bytes, 0x11), reference(c.bytes, 0x22);
            SpotFilterLine(lines, c.bytes, tables[t].data(), fast.data());
            SpotFilterLineReference(lines, c.bytes, tables[t].data(), reference.data());
            EXPECT_EQ(fast, reference);
        }
    }
}

// The threshold's passes at lengths around their eight- and sixteen-pixel
// steps, shifts 0, 2 and 7, windows of 1, 9 and 15 and every kind of line:
// plain, thin strokes darkened (with and without the lines above and below),
// bounds inside, past and crossing the line. Rows are exactly as long as the
// pass reads, so a read past one is a fault under AddressSanitizer.
TEST(PixelKernels, ThresholdPassesMatchTheirReferences) {
    uint32_t seed = 2024u;
    const auto random = [&seed] {
        seed = seed * 1103515245u + 12345u;
        return static_cast<uint8_t>(seed >> 16);
    };
    const auto randomLine = [&](std::size_t n) {
        std::vector<uint8_t> v(n);
        for (auto& b : v) b = random();
        return v;
    };
    // Entries with higher bits set too: only bit 0 counts.
    std::vector<uint8_t> table(64 * 256);
    for (auto& e : table) e = random();
    for (const int32_t width : {1, 7, 8, 9, 15, 16, 17, 31, 33, 100}) {
        const auto n = static_cast<std::size_t>(width);
        const auto pixels = randomLine(n), above = randomLine(n), below = randomLine(n);
        for (const int shift : {0, 2, 7}) {
            SCOPED_TRACE(::testing::Message() << width << " pixels, shift " << shift);
            std::vector<uint8_t> fast(n, 0xEE), reference(n, 0x11);
            ReduceLine(pixels.data(), fast.data(), n, shift, 0x3C);
            ReduceLineReference(pixels.data(), reference.data(), n, shift, 0x3C);
            EXPECT_EQ(fast, reference);
        }
        {
            std::vector<int32_t> fast(n), reference(n);
            for (std::size_t c = 0; c < n; ++c) fast[c] = reference[c] = 1000 + static_cast<int32_t>(c * 37 % 300);
            MoveColumnSums(fast.data(), above.data(), below.data(), n);
            MoveColumnSumsReference(reference.data(), above.data(), below.data(), n);
            EXPECT_EQ(fast, reference) << width;
        }
        struct Kind {
            const char* what;
            bool darken, bounds, neighbours;
            int32_t first, last;
        };
        for (const Kind kind : {Kind{"plain", false, false, true, 0, 0}, Kind{"darkened", true, false, true, 0, 0},
                                Kind{"darkened, no neighbours", true, false, false, 0, 0},
                                Kind{"bounds inside", false, true, true, 2, width - 3},
                                Kind{"no span", false, true, true, width, 0},
                                Kind{"bounds past the line", false, true, true, -4, width + 5}}) {
            for (const int32_t window : {1, 9, 15}) {
                SCOPED_TRACE(::testing::Message() << width << " pixels, window " << window << ", " << kind.what);
                std::vector<int32_t> sums(n + static_cast<std::size_t>(window));
                for (auto& v : sums) v = random() * 9 + random();
                ThresholdLine line;
                line.pixels = pixels.data();
                line.above = kind.neighbours ? above.data() : nullptr;
                line.below = kind.neighbours ? below.data() : nullptr;
                line.sums = sums.data();
                line.table = table.data();
                line.width = width;
                line.window = window;
                line.shift = 2;
                line.darken = kind.darken;
                line.bounds = kind.bounds;
                line.first = kind.first;
                line.last = kind.last;
                const std::size_t bytes = (n + 7) / 8;
                std::vector<uint8_t> scratch(3 * bytes * 8), fast(bytes, 0xAA), reference(bytes, 0x55);
                DecideThresholdLine(line, scratch.data(), fast.data());
                DecideThresholdLineReference(line, reference.data());
                EXPECT_EQ(fast, reference);
            }
        }
    }
}

// Lengths around the sixteen-pixel steps, with every plane present and with
// each one missing; each plane exactly its length.
TEST(PixelKernels, InterleavingMatchesTheReference) {
    for (const std::size_t n : {0u, 1u, 15u, 16u, 17u, 33u, 100u}) {
        std::vector<std::vector<uint8_t>> planes(3, std::vector<uint8_t>(n));
        for (std::size_t p = 0; p < 3; ++p)
            for (std::size_t i = 0; i < n; ++i) planes[p][i] = static_cast<uint8_t>(i * 7 + p * 85 + 1);
        for (int missing = -1; missing < 3; ++missing) {
            SCOPED_TRACE(::testing::Message() << n << " pixels, plane " << missing << " missing");
            const auto at = [&](int p) { return p == missing ? nullptr : planes[p].data(); };
            std::vector<uint8_t> fast(3 * n, 0xA5), reference(3 * n, 0x5A);
            InterleaveThree(at(0), at(1), at(2), n, fast.data());
            InterleaveThreeReference(at(0), at(1), at(2), n, reference.data());
            EXPECT_EQ(fast, reference);
        }
    }
}

// The far search over lines whose differences cross the threshold at one
// place or nowhere: the window start found for every start and end of the
// search (windows reaching past the end, searches shorter than a step of
// eight), and thresholds below and beyond every sum.
TEST(PixelKernels, FarWindowSearchMatchesTheReference) {
    constexpr int32_t kLength = 120;
    std::vector<uint8_t> line(kLength), profile(kLength);
    for (int32_t x = 0; x < kLength; ++x) {
        profile[static_cast<std::size_t>(x)] = static_cast<uint8_t>(20 + (x * 37) % 49);
        line[static_cast<std::size_t>(x)] = static_cast<uint8_t>(x < 60 ? 200 - (x * 13) % 90 : (x * 29) % 70);
    }
    std::vector<uint8_t> white(kLength, 255), black(kLength, 0);
    for (const int32_t threshold : {-5000, -100, 0, 150, 300, 700, 5000})
        for (const int32_t from : {0, 6, 7, 8, 15, 16, 17, 64, 90, kLength - 1})
            for (const int32_t stop : {0, 1, 8, 9, 40}) {
                SCOPED_TRACE(::testing::Message() << "threshold " << threshold << ", from " << from << " to " << stop);
                EXPECT_EQ(FarWindowHit(line.data(), profile.data(), from, stop, threshold),
                          FarWindowHitReference(line.data(), profile.data(), from, stop, threshold));
                EXPECT_EQ(FarWindowHit(white.data(), black.data(), from, stop, threshold),
                          FarWindowHitReference(white.data(), black.data(), from, stop, threshold));
                EXPECT_EQ(FarWindowHit(black.data(), white.data(), from, stop, threshold),
                          FarWindowHitReference(black.data(), white.data(), from, stop, threshold));
            }
}

#if defined(__SANITIZE_THREAD__)
// The ThreadSanitizer build does not check the kernels' own accesses; each
// declares the ranges it reads and writes. A buffer written on another thread
// without synchronisation, while a kernel reads or writes it, is a race
// ThreadSanitizer still reports.
TEST(PixelKernelsDeathTest, ARaceOnAKernelsBufferIsStillReported) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    constexpr int32_t kSide = 64;
    struct Case {
        const char* name;
        // Hands the buffer the other thread wrote to a kernel.
        std::function<void(std::vector<uint8_t>&)> kernel;
    };
    const Case cases[] = {
        {"a line the kernel reads",
         [](std::vector<uint8_t>& shared) {
             std::vector<uint8_t> out(shared.size());
             ReduceLine(shared.data(), out.data(), shared.size(), 2, 0x3F);
         }},
        {"a line the kernel writes",
         [](std::vector<uint8_t>& shared) {
             const std::vector<uint8_t> in(shared.size(), 7);
             ReduceLine(in.data(), shared.data(), shared.size(), 2, 0x3F);
         }},
        {"the last source line of a reduction",
         [](std::vector<uint8_t>& shared) {
             std::vector<uint8_t> out(shared.size());
             // 60 lines of 60 pixels reduced to 50 x 50 read up to line 59.
             ScaleWeighted(shared.data(), kSide, out.data(), 50, 50, 5, 6);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EXIT(
            {
                std::vector<uint8_t> shared(static_cast<std::size_t>(kSide) * kSide, 1);
                // A flag the sanitizer sees no order in: the write below
                // happens before the kernel runs, unsynchronised.
                std::atomic<bool> written{false};
                std::thread writer([&] {
                    shared[static_cast<std::size_t>(59) * kSide + 30] = 9;
                    written.store(true, std::memory_order_relaxed);
                });
                while (!written.load(std::memory_order_relaxed)) std::this_thread::yield();
                c.kernel(shared);
                writer.join();
                std::exit(0);
            },
            [](int) { return true; }, "ThreadSanitizer: data race");
    }
}
#endif

}  // namespace
}  // namespace kvmgr::pixels
