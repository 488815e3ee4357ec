// CompressG4 against libtiff's own Group 4 encoder on the same bitmaps, both
// checked bit-exact through libtiff's decoder before they are timed.
#include <benchmark/benchmark.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include <tiffio.h>

#include "managers/imaging/bench_support.h"
#include "managers/imaging/ccitt_g4.h"

namespace {

using namespace kvmgr;

constexpr uint32_t kOutputBytes = 8u << 20;

// A TIFF file in memory for libtiff's client interface.
struct MemoryFile {
    std::vector<uint8_t> bytes;
    toff_t position = 0;
};
tsize_t memRead(thandle_t h, tdata_t data, tsize_t n) {
    auto* f = static_cast<MemoryFile*>(h);
    const tsize_t left = static_cast<tsize_t>(f->bytes.size()) - static_cast<tsize_t>(f->position);
    n = std::max<tsize_t>(0, std::min(n, left));
    std::memcpy(data, f->bytes.data() + f->position, static_cast<std::size_t>(n));
    f->position += static_cast<toff_t>(n);
    return n;
}
tsize_t memWrite(thandle_t h, tdata_t data, tsize_t n) {
    auto* f = static_cast<MemoryFile*>(h);
    if (f->position + static_cast<toff_t>(n) > f->bytes.size()) f->bytes.resize(f->position + static_cast<toff_t>(n));
    std::memcpy(f->bytes.data() + f->position, data, static_cast<std::size_t>(n));
    f->position += static_cast<toff_t>(n);
    return n;
}
toff_t memSeek(thandle_t h, toff_t off, int whence) {
    auto* f = static_cast<MemoryFile*>(h);
    if (whence == SEEK_SET) f->position = off;
    else if (whence == SEEK_CUR) f->position += off;
    else f->position = f->bytes.size() + off;
    return f->position;
}
int memClose(thandle_t) { return 0; }
toff_t memSize(thandle_t h) { return static_cast<MemoryFile*>(h)->bytes.size(); }
int memMap(thandle_t, tdata_t*, toff_t*) { return 0; }
void memUnmap(thandle_t, tdata_t, toff_t) {}

TIFF* openMemory(MemoryFile& f, const char* mode) {
    return TIFFClientOpen("memory", mode, &f, memRead, memWrite, memSeek, memClose, memSize, memMap, memUnmap);
}

// libtiff codes 0 bits as white; rows in the order given. Like CompressG4 it
// is given the width in whole bytes, so both code the same image.
void libtiffEncode(MemoryFile& f, const std::vector<const uint8_t*>& rows, uint32_t width) {
    f.bytes.clear();
    f.position = 0;
    TIFF* t = openMemory(f, "w");
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, width);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, static_cast<uint32_t>(rows.size()));
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 1);
    TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX4);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, static_cast<uint32_t>(rows.size()));
    for (uint32_t y = 0; y < rows.size(); ++y) TIFFWriteScanline(t, const_cast<uint8_t*>(rows[y]), y, 0);
    TIFFClose(t);
}

// Rows of a Group 4 TIFF in memory, white as 0.
std::vector<uint8_t> decode(std::vector<uint8_t> tiff) {
    MemoryFile f{std::move(tiff), 0};
    TIFF* t = openMemory(f, "r");
    if (t == nullptr) throw std::runtime_error("libtiff cannot read the rendition");
    uint32_t h = 0;
    TIFFGetField(t, TIFFTAG_IMAGELENGTH, &h);
    const tmsize_t rowBytes = TIFFScanlineSize(t);
    std::vector<uint8_t> rows(static_cast<std::size_t>(rowBytes) * h);
    for (uint32_t y = 0; y < h; ++y) TIFFReadScanline(t, rows.data() + y * rowBytes, y);
    TIFFClose(t);
    return rows;
}

struct Bitonal {
    std::unique_ptr<CDocImage> image;
    uint32_t width = 0, height = 0, rowBytes = 0;
    std::vector<uint8_t> inverted;  // libtiff's input: top line first, white 0
    std::vector<const uint8_t*> rows;
};

Bitonal bitonal(const bench::Plane& p) {
    Bitonal b;
    b.image = bench::imageOf(p);
    if (!b.image) throw std::runtime_error("no image");
    const ThresholdParams t = bench::generatedThreshold();
    const std::vector<int32_t> spots = bench::dotsAndPinholes();
    Threshold(*b.image, t, 0, kSlotWhite);
    SpotFilter(*b.image, kSlotWhite, nullptr, spots.data(), true);
    b.width = static_cast<uint32_t>(p.width), b.height = static_cast<uint32_t>(p.height);
    b.rowBytes = (b.width + 7) / 8;
    const uint8_t* bits = b.image->paddedWorkBuffer();
    b.inverted.resize(static_cast<std::size_t>(b.rowBytes) * b.height);
    for (uint32_t y = 0; y < b.height; ++y)
        for (uint32_t i = 0; i < b.rowBytes; ++i)
            b.inverted[y * b.rowBytes + i] = static_cast<uint8_t>(~bits[(b.height - 1 - y) * b.rowBytes + i]);
    for (uint32_t y = 0; y < b.height; ++y) b.rows.push_back(b.inverted.data() + y * b.rowBytes);
    // Both coders must give the bitmap back bit for bit.
    std::vector<uint8_t> out(kOutputBytes);
    out.resize(CompressG4(*b.image, out.data(), kOutputBytes, kSlotWhite));
    if (out.empty() || decode(out) != b.inverted) throw std::runtime_error("CompressG4 output differs");
    MemoryFile f;
    libtiffEncode(f, b.rows, 8 * b.rowBytes);
    const std::vector<uint8_t> back = decode(f.bytes);
    if (back != b.inverted) {
        std::size_t first = 0;
        while (first < back.size() && first < b.inverted.size() && back[first] == b.inverted[first]) ++first;
        throw std::runtime_error("libtiff output differs at byte " + std::to_string(first) + " of " +
                                 std::to_string(back.size()) + "/" + std::to_string(b.inverted.size()));
    }
    return b;
}

const bench::Plane& plane(int which) {
    static const bench::Plane planes[] = {bench::chequeFront(200), bench::chequeFront(240), bench::busyPage()};
    return planes[which];
}
const char* const kNames[] = {"cheque 200 dpi", "cheque 240 dpi", "busy page"};

void BM_CompressG4(benchmark::State& state) {
    Bitonal b = bitonal(plane(static_cast<int>(state.range(0))));
    state.SetLabel(kNames[state.range(0)]);
    std::vector<uint8_t> out(kOutputBytes);
    for (auto _ : state) benchmark::DoNotOptimize(CompressG4(*b.image, out.data(), kOutputBytes, kSlotWhite));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CompressG4)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);

void BM_LibtiffGroup4(benchmark::State& state) {
    Bitonal b = bitonal(plane(static_cast<int>(state.range(0))));
    state.SetLabel(kNames[state.range(0)]);
    MemoryFile f;
    f.bytes.reserve(kOutputBytes);
    for (auto _ : state) {
        libtiffEncode(f, b.rows, 8 * b.rowBytes);
        benchmark::DoNotOptimize(f.bytes.data());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LibtiffGroup4)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
