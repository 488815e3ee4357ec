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
#pragma once

#if defined(__SANITIZE_THREAD__)
#define SIM_PIXEL_LOOP __attribute__((no_sanitize("thread")))
#else
#define SIM_PIXEL_LOOP
#endif
