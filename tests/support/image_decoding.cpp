#include "tests/support/image_decoding.h"

// clang-format off
#include <cstdio>
#include <jpeglib.h>
// clang-format on
#include <tiffio.h>

#include <csetjmp>
#include <cstring>
#include <fstream>

#include "sim/documents/pixel_loops.h"

namespace zqtest {

namespace {

struct JumpingErrors {
    jpeg_error_mgr pub;
    std::jmp_buf jump;
};

uint32_t le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }

// Black where a pixel's red is below half.
SIM_PIXEL_LOOP void blackOf(const uint32_t* rgba, std::size_t n, uint8_t* black) {
    for (std::size_t i = 0; i < n; ++i) black[i] = (rgba[i] & 0xFF) < 128;
}

constexpr std::size_t kBmpHeaders = 54;
constexpr double kInchesPerMetre = 39.37;

}  // namespace

Picture decodeJpeg(const uint8_t* data, std::size_t length) {
    Picture out;
    jpeg_decompress_struct d{};
    JumpingErrors errors{};
    d.err = jpeg_std_error(&errors.pub);
    errors.pub.error_exit = [](j_common_ptr info) { std::longjmp(reinterpret_cast<JumpingErrors*>(info->err)->jump, 1); };
    errors.pub.output_message = [](j_common_ptr) {};
    if (setjmp(errors.jump)) {
        jpeg_destroy_decompress(&d);
        return Picture{};
    }
    jpeg_create_decompress(&d);
    jpeg_mem_src(&d, data, static_cast<unsigned long>(length));
    jpeg_read_header(&d, TRUE);
    for (int i = 0; i < 64; ++i)
        out.quant[static_cast<std::size_t>(i)] = d.quant_tbl_ptrs[0] ? d.quant_tbl_ptrs[0]->quantval[i] : 0;
    out.density = d.X_density;
    jpeg_start_decompress(&d);
    out.width = static_cast<int>(d.output_width);
    out.height = static_cast<int>(d.output_height);
    out.components = d.output_components;
    out.bits = 8 * out.components;
    out.pixels.resize(static_cast<std::size_t>(out.width) * out.height * out.components);
    while (d.output_scanline < d.output_height) {
        JSAMPROW row = out.pixels.data() + static_cast<std::size_t>(d.output_scanline) * out.width * out.components;
        jpeg_read_scanlines(&d, &row, 1);
    }
    jpeg_finish_decompress(&d);
    jpeg_destroy_decompress(&d);
    out.read = true;
    return out;
}

Picture decodeBmp(const uint8_t* b, std::size_t length) {
    Picture out;
    if (b == nullptr || length < kBmpHeaders || b[0] != 'B' || b[1] != 'M') return out;
    const uint32_t offset = le32(&b[10]);
    out.width = static_cast<int>(le32(&b[18]));
    out.height = static_cast<int>(le32(&b[22]));
    out.bits = b[28];
    out.components = out.bits / 8;
    out.density = static_cast<int>(static_cast<int32_t>(le32(&b[38])) / kInchesPerMetre + 0.5);
    out.paletteEntries = offset >= kBmpHeaders ? (offset - static_cast<uint32_t>(kBmpHeaders)) / 4 : 0;
    const std::size_t row = (static_cast<std::size_t>(out.width) * out.components + 3) & ~std::size_t{3};
    if (out.components == 0 || out.width <= 0 || out.height <= 0 || offset + row * out.height > length) return out;
    const std::size_t line = static_cast<std::size_t>(out.width) * out.components;
    out.pixels.resize(line * out.height);
    for (int y = 0; y < out.height; ++y)  // bottom-up
        std::memcpy(&out.pixels[static_cast<std::size_t>(y) * line], &b[offset + row * (out.height - 1 - y)], line);
    if (out.components == 3)
        for (std::size_t at = 0; at + 2 < out.pixels.size(); at += 3) std::swap(out.pixels[at], out.pixels[at + 2]);
    out.read = true;
    return out;
}

Picture decodeJpegRendition(const uint8_t* data, std::size_t length, bool bare) {
    if (bare) {
        if (length < 2 || data[0] != 0xFF || data[1] != 0xD8) return {};
        return decodeJpeg(data, length);
    }
    if (length <= kRenditionTiffHeaderBytes || std::memcmp(data, "II*", 4) != 0) return {};
    return decodeJpeg(data + kRenditionTiffHeaderBytes, length - kRenditionTiffHeaderBytes);
}

DecodedTiff decodeTiff(const std::filesystem::path& scratch, const uint8_t* data, std::size_t length) {
    DecodedTiff d;
    std::ofstream(scratch, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(length));
    TIFF* tif = TIFFOpen(scratch.c_str(), "r");
    if (tif == nullptr) return d;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &d.width);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &d.height);
    TIFFGetField(tif, TIFFTAG_COMPRESSION, &d.compression);
    TIFFGetField(tif, TIFFTAG_XRESOLUTION, &d.xResolution);
    d.strips = TIFFNumberOfStrips(tif);
    uint64_t* offsets = nullptr;
    if (TIFFGetField(tif, TIFFTAG_STRIPOFFSETS, &offsets) && offsets) d.stripOffset = offsets[0];
    std::vector<uint32_t> rgba = sim::pixelBuffer<uint32_t>(static_cast<std::size_t>(d.width) * d.height);
    d.read = d.width && d.height &&
             TIFFReadRGBAImageOriented(tif, d.width, d.height, rgba.data(), ORIENTATION_TOPLEFT, 0) == 1;
    TIFFClose(tif);
    d.black = sim::pixelBuffer(rgba.size());
    blackOf(rgba.data(), rgba.size(), d.black.data());
    return d;
}

}  // namespace zqtest
