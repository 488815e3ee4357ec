#include "sim/network_scanner/image_encoding.h"

#include <jpeglib.h>
#include <tiffio.h>

#include <algorithm>
#include <cstring>

#include "sim/documents/pixel_loops.h"

namespace sim::net {
namespace {

struct MemoryFile {
    std::vector<uint8_t> bytes;
    toff_t at = 0;
};

tsize_t memRead(thandle_t h, tdata_t buffer, tsize_t size) {
    auto* f = static_cast<MemoryFile*>(h);
    const auto n = static_cast<tsize_t>(std::min<size_t>(static_cast<size_t>(size), f->bytes.size() - std::min<size_t>(f->at, f->bytes.size())));
    if (n > 0) std::memcpy(buffer, f->bytes.data() + f->at, static_cast<size_t>(n));
    f->at += static_cast<toff_t>(n);
    return n;
}
tsize_t memWrite(thandle_t h, tdata_t buffer, tsize_t size) {
    auto* f = static_cast<MemoryFile*>(h);
    const size_t end = static_cast<size_t>(f->at) + static_cast<size_t>(size);
    if (f->bytes.size() < end) f->bytes.resize(end);
    std::memcpy(f->bytes.data() + f->at, buffer, static_cast<size_t>(size));
    f->at = end;
    return size;
}
toff_t memSeek(thandle_t h, toff_t offset, int whence) {
    auto* f = static_cast<MemoryFile*>(h);
    if (whence == SEEK_SET) f->at = offset;
    else if (whence == SEEK_CUR) f->at += offset;
    else f->at = f->bytes.size() + offset;
    return f->at;
}
int memClose(thandle_t) { return 0; }
toff_t memSize(thandle_t h) { return static_cast<MemoryFile*>(h)->bytes.size(); }
int memMap(thandle_t, tdata_t*, toff_t*) { return 0; }
void memUnmap(thandle_t, tdata_t, toff_t) {}

// A line of levels as one bit a pixel, set where there is ink.
SIM_PIXEL_LOOP void inkBits(const uint8_t* line, int width, uint8_t* row) {
    for (int x = 0; x < (width + 7) / 8; ++x) row[x] = 0;
    for (int x = 0; x < width; ++x)
        if (line[x] < documents::kInkBelow) row[x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
}

}  // namespace

std::vector<uint8_t> encodeTiffG4(const documents::GreyImage& image) {
    MemoryFile file;
    TIFF* tiff = TIFFClientOpen("image", "wl", &file, memRead, memWrite, memSeek, memClose, memSize, memMap, memUnmap);
    if (!tiff) return {};
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, static_cast<uint32_t>(image.width));
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, static_cast<uint32_t>(image.height));
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 1);
    TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(tiff, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX4);
    TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
    TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, static_cast<uint32_t>(image.height));
    TIFFSetField(tiff, TIFFTAG_XRESOLUTION, static_cast<float>(image.dpi));
    TIFFSetField(tiff, TIFFTAG_YRESOLUTION, static_cast<float>(image.dpi));
    TIFFSetField(tiff, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
    std::vector<uint8_t> row(static_cast<size_t>((image.width + 7) / 8));
    for (int y = 0; y < image.height; ++y) {
        inkBits(image.pixels.data() + static_cast<size_t>(y) * image.width, image.width, row.data());
        TIFFWriteScanline(tiff, row.data(), static_cast<uint32_t>(y), 0);
    }
    TIFFClose(tiff);
    return file.bytes;
}

std::vector<uint8_t> encodeJpeg(const documents::GreyImage& image, int quality) {
    jpeg_compress_struct c{};
    jpeg_error_mgr error{};
    c.err = jpeg_std_error(&error);
    jpeg_create_compress(&c);
    unsigned char* out = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&c, &out, &size);
    c.image_width = static_cast<JDIMENSION>(image.width);
    c.image_height = static_cast<JDIMENSION>(image.height);
    c.input_components = 1;
    c.in_color_space = JCS_GRAYSCALE;
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, quality, TRUE);
    c.density_unit = 1;
    c.X_density = c.Y_density = static_cast<UINT16>(image.dpi);
    jpeg_start_compress(&c, TRUE);
    while (c.next_scanline < c.image_height) {
        JSAMPROW row = const_cast<JSAMPROW>(image.pixels.data() + static_cast<size_t>(c.next_scanline) * image.width);
        jpeg_write_scanlines(&c, &row, 1);
    }
    jpeg_finish_compress(&c);
    std::vector<uint8_t> bytes(out, out + size);
    jpeg_destroy_compress(&c);
    std::free(out);
    return bytes;
}

}  // namespace sim::net
