// Images and files for the storage tests and benchmarks: rendition-like TIFF
// buffers around CCITT Group 4 and JPEG data, and whole-file reads and writes.
#pragma once

#include <jpeglib.h>
#include <stdlib.h>
#include <tiffio.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace storage::testing {

// A file that cannot be opened yields an empty vector, just as an empty file does.
inline std::vector<uint8_t> readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Replaces whatever the file held; an empty vector leaves an empty file.
inline void writeFile(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Copies the value out, so the offset needs no alignment. The bytes are taken in host order, and
// the caller must keep offset plus sizeof(T) within the vector.
template <typename T>
T at(const std::vector<uint8_t>& bytes, size_t offset) {
    T value{};
    std::memcpy(&value, bytes.data() + offset, sizeof value);
    return value;
}

// A grey JPEG stream of a simple gradient.
inline std::vector<uint8_t> makeJpeg(int width, int height, int components = 1) {
    jpeg_compress_struct c{};
    jpeg_error_mgr error{};
    c.err = jpeg_std_error(&error);
    jpeg_create_compress(&c);
    // Starting from null and zero makes jpeg_mem_dest allocate the buffer itself; it belongs to
    // this function and is released with free below.
    unsigned char* out = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&c, &out, &size);
    c.image_width = static_cast<JDIMENSION>(width);
    c.image_height = static_cast<JDIMENSION>(height);
    c.input_components = components;
    c.in_color_space = components == 1 ? JCS_GRAYSCALE : JCS_RGB;
    // The defaults depend on the input colour space, so that is set first. Quality comes
    // afterwards because the defaults install their own quantization tables.
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, 90, TRUE);
    jpeg_start_compress(&c, TRUE);
    std::vector<uint8_t> row(static_cast<size_t>(width * components));
    while (c.next_scanline < c.image_height) {
        // The value wraps at 256: sample 70 of row 10 gives 280 + 20 = 300, stored as 44. With
        // three components x counts samples, not pixels.
        for (int x = 0; x < width * components; ++x) row[static_cast<size_t>(x)] = static_cast<uint8_t>((x * 4 + c.next_scanline * 2) & 0xFF);
        JSAMPROW rows[1] = {row.data()};
        jpeg_write_scanlines(&c, rows, 1);
    }
    // Finishing flushes the coder and sets the final pointer and size, so the copy has to come
    // after it. Destroying the compressor does not free the output buffer.
    jpeg_finish_compress(&c);
    std::vector<uint8_t> stream(out, out + size);
    jpeg_destroy_compress(&c);
    free(out);
    return stream;
}

// A bitonal image coded as CCITT Group 4 by libtiff; the raw strip.
inline std::vector<uint8_t> makeG4(const std::string& scratch, int width, int height,
                                   std::vector<uint8_t>* pixels = nullptr) {
    // Rows are padded to whole bytes: 1600 pixels take 200 bytes, 1601 would take 201.
    const int rowBytes = (width + 7) / 8;
    std::vector<uint8_t> bits(static_cast<size_t>(rowBytes * height));
    // Sets one 8 by 8 block in three, shifted by a block on each block row, which gives diagonal
    // steps. The leftmost pixel is the highest bit of its byte.
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            if (((x / 8) + (y / 8)) % 3 == 0) bits[static_cast<size_t>(y * rowBytes + x / 8)] |= static_cast<uint8_t>(0x80 >> (x % 8));
    TIFF* tif = TIFFOpen(scratch.c_str(), "w");
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, width);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, height);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 1);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX4);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
    // One strip holds the whole image, so reading strip 0 below returns all the coded data.
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, height);
    TIFFWriteEncodedStrip(tif, 0, bits.data(), static_cast<tmsize_t>(bits.size()));
    TIFFClose(tif);
    // Reopened for reading to get the coded size from the finished directory. The counts array
    // belongs to libtiff and is valid only until the close.
    tif = TIFFOpen(scratch.c_str(), "r");
    uint64_t* counts = nullptr;
    TIFFGetField(tif, TIFFTAG_STRIPBYTECOUNTS, &counts);
    std::vector<uint8_t> raw(static_cast<size_t>(counts[0]));
    TIFFReadRawStrip(tif, 0, raw.data(), static_cast<tmsize_t>(raw.size()));
    TIFFClose(tif);
    if (pixels) *pixels = bits;
    return raw;
}

// A rendition as the imaging stage hands it over: a little-endian TIFF with
// one directory in front of its data.
inline std::vector<uint8_t> makeRendition(uint16_t width, uint16_t height, uint16_t compression, uint16_t dpi,
                                          const std::vector<uint8_t>& data, bool jpegInterchange = false) {
    // Eight header bytes, a directory of seven entries (2 + 84 + 4) and two rationals: the
    // rationals start at 98 and the data at 114. The zero fill also supplies the next-directory
    // offset that ends the chain.
    std::vector<uint8_t> out(8 + 2 + 12 * 7 + 4 + 16, 0);
    out[0] = 'I';
    out[1] = 'I';
    out[2] = 42;
    const uint32_t ifd = 8;
    std::memcpy(&out[4], &ifd, 4);
    const uint32_t rationals = 8 + 2 + 12 * 7 + 4;
    const uint32_t dataOffset = static_cast<uint32_t>(out.size());
    const uint16_t count = 7;
    std::memcpy(&out[8], &count, 2);
    // Two 16-bit and two 32-bit members make 12 bytes without padding, so an entry can be copied
    // whole into the directory. Short values land in the right bytes on a little-endian host.
    struct E {
        uint16_t tag, type;
        uint32_t count, value;
    };
    // jpegInterchange only changes the tag in the fourth slot from 273 to 513; either way it holds
    // the data offset, and the length stays under 279.
    const E entries[7] = {{256, 4, 1, width},        {257, 4, 1, height},
                          {259, 3, 1, compression},  {static_cast<uint16_t>(jpegInterchange ? 513 : 273), 4, 1, dataOffset},
                          {279, 4, 1, static_cast<uint32_t>(data.size())}, {282, 5, 1, rationals},
                          {283, 5, 1, rationals + 8}};
    for (int i = 0; i < 7; ++i) std::memcpy(&out[10 + 12 * i], &entries[i], 12);
    const uint32_t r[4] = {dpi, 1, dpi, 1};
    std::memcpy(&out[rationals], r, 16);
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

}  // namespace storage::testing
