// Pixel loops of the simulated documents and cameras, and of the scenarios'
// reference checks, work on buffers their own thread made and share nothing
// with another thread while they run. Under ThreadSanitizer such a loop is
// left uninstrumented: checking each pixel's access cost most of a scanned
// document's time and could find nothing. Only pure, single-threaded pixel
// code takes the mark, never the managers' or the library's own.
//
// GCC does not inline an instrumented function into an uninstrumented one,
// and a call it keeps is checked as usual: a marked loop reads and writes
// through plain pointers and calls only other marked functions.
//
// The buffers such loops fill are made by pixelBuffer and pixelCopy: under
// ThreadSanitizer the zeroing or copying of a whole image is not recorded
// either (it cost more than the loops that then write every byte).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#if defined(__SANITIZE_THREAD__)
#define SIM_PIXEL_LOOP __attribute__((no_sanitize("thread")))
extern "C" void AnnotateIgnoreWritesBegin(const char* file, int line);
extern "C" void AnnotateIgnoreWritesEnd(const char* file, int line);
#else
#define SIM_PIXEL_LOOP
#endif

namespace sim {

// std::lround for a pixel loop: the integer nearest v, halves away from zero.
// Exact for |v| < 2^52 (a level, a coordinate): the truncation and the rest
// v - r are both exact there. std::lround is a library call, which cost the
// camera lines more than all their other arithmetic.
SIM_PIXEL_LOOP inline long roundedLevel(double v) {
    const long r = static_cast<long>(v);
    const double rest = v - static_cast<double>(r);
    return r + (rest >= 0.5) - (rest <= -0.5);
}

namespace pixel_loops_detail {
// While it lives, this thread's memory accesses go unrecorded.
struct Unrecorded {
#if defined(__SANITIZE_THREAD__)
    Unrecorded() { AnnotateIgnoreWritesBegin(__FILE__, __LINE__); }
    ~Unrecorded() { AnnotateIgnoreWritesEnd(__FILE__, __LINE__); }
#else
    Unrecorded() {}
#endif
    Unrecorded(const Unrecorded&) = delete;
    Unrecorded& operator=(const Unrecorded&) = delete;
};
}  // namespace pixel_loops_detail

// `size` values of `fill`, for this thread's pixel loops.
template <class T = uint8_t>
std::vector<T> pixelBuffer(std::size_t size, T fill = T{}) {
    pixel_loops_detail::Unrecorded unrecorded;
    return std::vector<T>(size, fill);
}

// A copy of `size` bytes from `from`, this thread's own.
inline std::vector<uint8_t> pixelCopy(const uint8_t* from, std::size_t size) {
    pixel_loops_detail::Unrecorded unrecorded;
    return std::vector<uint8_t>(from, from + size);
}

}  // namespace sim
