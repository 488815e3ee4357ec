/*
 * Turns BMP, JPEG, TIFF and PNG bytes into one 8-bit grey raster and back, all in memory. CxImage
 * picks the codec: Decode passes the bytes to a decode function that fills a Decoded, whose
 * contents move into the image after success, and Encode hands the same members to the matching
 * encode function. BMP is parsed by hand, while the other formats go through libjpeg, libtiff and
 * libpng with callbacks for errors and, where needed, for memory access. Every decoder applies the
 * same pixel limit before it allocates the raster. Resolutions are kept as whole dots per inch,
 * with 0 for unknown, and converted at the edge of each format.
 */
#include "plugin/support/image_kit.h"

#include <algorithm>
#include <csetjmp>
#include <cstdlib>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

// jpeglib.h needs FILE and size_t declared before it.
#include <jpeglib.h>
#include <png.h>
#include <tiffio.h>

#include "platform/debug_output.h"

namespace {

// Refused as too large to decode: more pixels than a scanner page holds many
// times over.
constexpr uint64_t kMaxPixels = 200'000'000;
constexpr double kMetresPerInch = 0.0254;
constexpr size_t kBmpFileHeaderSize = 14;
constexpr size_t kBmpInfoHeaderSize = 40;
// A palette entry takes four bytes: blue, green, red and a reserved byte.
constexpr size_t kBmpGreyPaletteSize = 256 * 4;

// Callers pass values that fit in 32 bits, so the 64-bit product cannot wrap. Zero is refused too,
// which lets later code divide by a size or subtract 1 from it.
bool sizeAllowed(uint64_t width, uint64_t height) {
    return width > 0 && height > 0 && width * height <= kMaxPixels;
}

// The weights add up to 1000, so a grey input (r = g = b) comes back unchanged, and the largest
// sum, 255000, gives 255. The division truncates: pure red gives 76245 / 1000 = 76.
uint8_t luminance(uint32_t r, uint32_t g, uint32_t b) { return static_cast<uint8_t>((r * 299 + g * 587 + b * 114) / 1000); }

// Rounding lets whole dpi values survive the trip through pixels per metre: 300 dpi is written as
// 11811, and 11811 * 0.0254 = 299.9994 rounds back to 300.
int32_t dpiFromPerMetre(double perMetre) { return static_cast<int32_t>(std::lround(perMetre * kMetresPerInch)); }
uint32_t perMetreFromDpi(int32_t dpi) { return dpi > 0 ? static_cast<uint32_t>(std::lround(dpi / kMetresPerInch)) : 0; }

uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
// The top byte is widened to unsigned before the shift, because a value of 128 or more shifted by
// 24 would reach the sign bit of an int.
uint32_t le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }
uint32_t be32(const uint8_t* p) { return static_cast<uint32_t>(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]; }
void putLe16(std::vector<uint8_t>& out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
}
void putLe32(std::vector<uint8_t>& out, uint32_t v) {
    putLe16(out, static_cast<uint16_t>(v));
    putLe16(out, static_cast<uint16_t>(v >> 16));
}

// Result of one decoder: grey rows from top to bottom without padding, width * height bytes. A
// decoder that fails may leave it partly filled, so it counts only when the decoder returned true.
struct Decoded {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint8_t> pixels;
    int32_t xDpi = 0;
    int32_t yDpi = 0;
};

// ---- BMP ------------------------------------------------------------------

bool decodeBmp(const uint8_t* data, size_t size, Decoded& out) {
    // Both headers must be present in full before any of the fixed offsets below is read.
    if (size < kBmpFileHeaderSize + kBmpInfoHeaderSize) return false;
    const uint32_t pixelOffset = le32(data + 10);
    const uint8_t* info = data + kBmpFileHeaderSize;
    const uint32_t infoSize = le32(info);
    const auto width = static_cast<int32_t>(le32(info + 4));
    const auto height = static_cast<int32_t>(le32(info + 8));
    const uint16_t bits = le16(info + 14);
    const uint32_t compression = le32(info + 16);
    const auto xPerMetre = static_cast<int32_t>(le32(info + 24));
    const auto yPerMetre = static_cast<int32_t>(le32(info + 28));
    uint32_t colours = le32(info + 32);
    // Only uncompressed files pass. A negative height is legal and marks rows stored from top to
    // bottom, so only zero is refused there.
    if (infoSize < kBmpInfoHeaderSize || compression != 0 || width <= 0 || height == 0) return false;
    if (bits != 1 && bits != 8 && bits != 24 && bits != 32) return false;
    const bool topDown = height < 0;
    // The height is widened before it is negated, since the smallest 32-bit value has no positive
    // counterpart in 32 bits.
    const uint64_t rows = topDown ? -static_cast<int64_t>(height) : height;
    if (!sizeAllowed(static_cast<uint64_t>(width), rows)) return false;

    // Entries the file does not define stay 0, so a pixel that points past a short palette becomes
    // black instead of reading outside the table.
    uint8_t palette[256] = {};
    if (bits <= 8) {
        // A count of 0 means the full palette for the depth, 2 or 256 entries. Larger counts are
        // cut to that, which also keeps the loop inside the array.
        if (colours == 0 || colours > (1u << bits)) colours = 1u << bits;
        // The palette follows the info header at its stated size, which may be longer than the 40
        // bytes read here.
        const uint64_t paletteAt = kBmpFileHeaderSize + static_cast<uint64_t>(infoSize);
        if (paletteAt + colours * 4ull > size) return false;
        for (uint32_t i = 0; i < colours; ++i) {
            const uint8_t* entry = data + paletteAt + i * 4;
            palette[i] = luminance(entry[2], entry[1], entry[0]);
        }
    }
    // Rows are padded to whole 32-bit words: 3 pixels of 24 bits are 72 bits, (72 + 31) / 32 = 3
    // words, so 12 bytes.
    const uint64_t stride = ((static_cast<uint64_t>(width) * bits + 31) / 32) * 4;
    // The offset is compared first so that the subtraction cannot wrap. After this check every row
    // lies inside the data, and the loops below need no further bounds tests.
    if (pixelOffset > size || stride * rows > size - pixelOffset) return false;

    out.width = static_cast<uint32_t>(width);
    out.height = static_cast<uint32_t>(rows);
    // The kit's own BMPs carry the identity grey palette: their rows are
    // appended whole, without filling the image first.
    bool identity = bits == 8;
    for (uint32_t i = 0; identity && i < 256; ++i) identity = palette[i] == i;
    const uint32_t w = out.width;
    // Maps a row counted from the top to its place in the file. With 2 rows stored bottom-up, y =
    // 0 reads stored row 1 and y = 1 reads stored row 0.
    const auto sourceRow = [&](uint64_t y) { return data + pixelOffset + stride * (topDown ? y : rows - 1 - y); };
    if (identity) {
        out.pixels.reserve(static_cast<size_t>(w) * rows);
        // Only w bytes of each row are copied, which leaves the padding behind.
        for (uint64_t y = 0; y < rows; ++y) out.pixels.insert(out.pixels.end(), sourceRow(y), sourceRow(y) + w);
    } else {
        out.pixels.resize(static_cast<size_t>(w) * rows);
        for (uint64_t y = 0; y < rows; ++y) {
            const uint8_t* row = sourceRow(y);
            uint8_t* target = out.pixels.data() + y * w;
            if (bits == 8) {
                for (uint32_t x = 0; x < w; ++x) target[x] = palette[row[x]];
            } else if (bits == 1) {
                // The leftmost pixel sits in the highest bit: x = 0 shifts by 7 and x = 7 by 0,
                // then x = 8 starts the next byte.
                for (uint32_t x = 0; x < w; ++x) target[x] = palette[(row[x / 8] >> (7 - x % 8)) & 1];
            } else {
                // Either 3 or 4 bytes per pixel, in the order blue, green, red. The fourth byte of
                // a 32-bit pixel is ignored.
                const uint32_t step = bits / 8;
                for (uint32_t x = 0; x < w; ++x)
                    target[x] = luminance(row[x * step + 2], row[x * step + 1], row[x * step]);
            }
        }
    }
    out.xDpi = dpiFromPerMetre(xPerMetre);
    out.yDpi = dpiFromPerMetre(yPerMetre);
    return true;
}

// Writes an 8-bit BMP with the identity grey palette, so that decodeBmp can take its fast path
// when reading it back.
bool encodeBmp(uint32_t width, uint32_t height, const std::vector<uint8_t>& pixels, int32_t xDpi, int32_t yDpi,
               std::vector<uint8_t>& out) {
    // Rounds up to a multiple of 4: a width of 5 gives 8, a width of 8 stays 8.
    const uint32_t stride = (width + 3) & ~3u;
    const uint32_t pixelOffset = kBmpFileHeaderSize + kBmpInfoHeaderSize + kBmpGreyPaletteSize;
    const uint64_t fileSize = pixelOffset + static_cast<uint64_t>(stride) * height;
    // The size field of the file header has 32 bits. Passing this test also means that stride *
    // height below fits in 32 bits.
    if (fileSize > UINT32_MAX) return false;
    out.clear();
    out.reserve(fileSize);
    out.push_back('B');
    out.push_back('M');
    putLe32(out, static_cast<uint32_t>(fileSize));
    putLe32(out, 0);
    putLe32(out, pixelOffset);
    putLe32(out, kBmpInfoHeaderSize);
    putLe32(out, width);
    // A positive height declares rows stored from bottom to top, so the row loop at the end has to
    // run in that order.
    putLe32(out, height);
    putLe16(out, 1);
    putLe16(out, 8);
    putLe32(out, 0);
    putLe32(out, stride * height);
    putLe32(out, perMetreFromDpi(xDpi));
    putLe32(out, perMetreFromDpi(yDpi));
    putLe32(out, 256);
    putLe32(out, 0);
    for (uint32_t i = 0; i < 256; ++i) {
        out.push_back(static_cast<uint8_t>(i));
        out.push_back(static_cast<uint8_t>(i));
        out.push_back(static_cast<uint8_t>(i));
        out.push_back(0);
    }
    // Testing before the decrement makes the body see height - 1 down to 0 and ends the loop
    // without the unsigned counter going below zero inside it.
    for (uint32_t y = height; y-- > 0;) {
        const uint8_t* row = pixels.data() + static_cast<size_t>(y) * width;
        out.insert(out.end(), row, row + width);
        out.insert(out.end(), stride - width, 0);
    }
    return true;
}

// ---- JPEG -----------------------------------------------------------------

struct JpegError {
    jpeg_error_mgr manager;
    jmp_buf jump;
};

// libjpeg expects this handler not to return. It formats the message while the codec object still
// exists, then jumps to the setjmp of decodeJpeg or encodeJpeg, which destroys the object and
// returns false.
[[noreturn]] void jpegErrorExit(j_common_ptr info) {
    char text[JMSG_LENGTH_MAX];
    (*info->err->format_message)(info, text);
    platform::debugPrintf("CxImage: JPEG: %s\n", text);
    std::longjmp(reinterpret_cast<JpegError*>(info->err)->jump, 1);
}
void jpegMessage(j_common_ptr) {}

// Unit 1 is dots per inch and unit 2 dots per centimetre: 118 per cm gives 299.72, rounded to 300.
// Any other unit gives just an aspect ratio, so the resolution is reported as unknown.
int32_t jpegDpi(uint8_t unit, uint16_t density) {
    if (unit == 1) return density;
    if (unit == 2) return static_cast<int32_t>(std::lround(density * 2.54));
    return 0;
}

// Objects with destructors live in the caller: the error path jumps over
// this frame.
bool decodeJpeg(const uint8_t* data, size_t size, Decoded* out) {
    jpeg_decompress_struct info;
    JpegError error;
    info.err = jpeg_std_error(&error.manager);
    error.manager.error_exit = jpegErrorExit;
    error.manager.output_message = jpegMessage;
    // The first call returns 0 and goes on; an error in any libjpeg call below comes back here
    // with 1. The jump target has to be set before the first call that can fail.
    if (setjmp(error.jump)) {
        jpeg_destroy_decompress(&info);
        return false;
    }
    jpeg_create_decompress(&info);
    jpeg_mem_src(&info, data, static_cast<unsigned long>(size));
    jpeg_read_header(&info, TRUE);
    // The header alone gives the size, so an oversized picture is refused before decompression
    // starts and before the raster is allocated.
    if (!sizeAllowed(info.image_width, info.image_height)) {
        jpeg_destroy_decompress(&info);
        return false;
    }
    // Has to be set between reading the header, which fills in defaults, and starting the
    // decompression, which acts on it. It makes each output pixel one byte, as the row arithmetic
    // below assumes.
    info.out_color_space = JCS_GRAYSCALE;
    jpeg_start_decompress(&info);
    out->width = info.output_width;
    out->height = info.output_height;
    out->pixels.resize(static_cast<size_t>(out->width) * out->height);
    // libjpeg advances output_scanline itself with every row it delivers, so the counter gives
    // both the target row and the end of the loop.
    while (info.output_scanline < info.output_height) {
        JSAMPROW row = out->pixels.data() + static_cast<size_t>(info.output_scanline) * out->width;
        jpeg_read_scanlines(&info, &row, 1);
    }
    out->xDpi = jpegDpi(info.density_unit, info.X_density);
    out->yDpi = jpegDpi(info.density_unit, info.Y_density);
    jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
    return true;
}

// Compresses into memory that libjpeg allocates when *buffer is null on entry; on success the
// caller owns it. Like decodeJpeg, it takes plain pointers because an error jumps over this frame.
bool encodeJpeg(uint32_t width, uint32_t height, const uint8_t* pixels, int32_t xDpi, int32_t yDpi, int32_t quality,
                unsigned char** buffer, unsigned long* size) {
    jpeg_compress_struct info;
    JpegError error;
    info.err = jpeg_std_error(&error.manager);
    error.manager.error_exit = jpegErrorExit;
    error.manager.output_message = jpegMessage;
    if (setjmp(error.jump)) {
        jpeg_destroy_compress(&info);
        return false;
    }
    jpeg_create_compress(&info);
    jpeg_mem_dest(&info, buffer, size);
    info.image_width = width;
    info.image_height = height;
    info.input_components = 1;
    info.in_color_space = JCS_GRAYSCALE;
    // The defaults depend on in_color_space, so that comes first. This call also resets quality
    // and density, so those settings must follow it.
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, quality, TRUE);
    info.write_JFIF_header = TRUE;
    info.density_unit = 1;
    // JFIF stores densities in 16 bits: a negative value becomes 0 and 70000 becomes 65535 instead
    // of wrapping.
    info.X_density = static_cast<UINT16>(std::clamp(xDpi, 0, 65535));
    info.Y_density = static_cast<UINT16>(std::clamp(yDpi, 0, 65535));
    jpeg_start_compress(&info, TRUE);
    while (info.next_scanline < info.image_height) {
        JSAMPROW row = const_cast<uint8_t*>(pixels) + static_cast<size_t>(info.next_scanline) * width;
        jpeg_write_scanlines(&info, &row, 1);
    }
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    return true;
}

// ---- TIFF -----------------------------------------------------------------

// A TIFF file in memory for libtiff's client interface.
struct TiffStream {
    const uint8_t* input = nullptr;
    std::vector<uint8_t>* output = nullptr;
    uint64_t size = 0;
    uint64_t position = 0;
};

tmsize_t tiffRead(thandle_t handle, void* buffer, tmsize_t count) {
    auto* s = static_cast<TiffStream*>(handle);
    // A position at or past the end reads as end of file, which also keeps the subtraction below
    // from wrapping.
    if (count < 0 || s->position >= s->size) return 0;
    const uint64_t n = std::min<uint64_t>(static_cast<uint64_t>(count), s->size - s->position);
    // While writing, libtiff may read back what it has already stored, so the output vector serves
    // as the source then.
    const uint8_t* from = s->input ? s->input : s->output->data();
    std::memcpy(buffer, from + s->position, n);
    s->position += n;
    return static_cast<tmsize_t>(n);
}

tmsize_t tiffWrite(thandle_t handle, void* buffer, tmsize_t count) {
    auto* s = static_cast<TiffStream*>(handle);
    if (!s->output || count < 0) return -1;
    const uint64_t end = s->position + static_cast<uint64_t>(count);
    // Grows only when the write passes the end; libtiff also goes back to patch earlier bytes, and
    // those writes overwrite in place.
    if (end > s->output->size()) s->output->resize(end);
    std::memcpy(s->output->data() + s->position, buffer, static_cast<size_t>(count));
    s->position = end;
    s->size = std::max(s->size, end);
    return count;
}

toff_t tiffSeek(thandle_t handle, toff_t offset, int whence) {
    auto* s = static_cast<TiffStream*>(handle);
    uint64_t base = 0;
    if (whence == SEEK_CUR) base = s->position;
    if (whence == SEEK_END) base = s->size;
    // Any other whence counts from the start. The unsigned sum wraps, so a negative offset passed
    // as toff_t still moves backwards.
    s->position = base + offset;
    // Seeking past the end while writing fills the gap with zero bytes, so that a later tiffWrite
    // has its start inside the vector. An input stream just keeps the position, and tiffRead then
    // returns 0.
    if (s->output && s->position > s->output->size()) {
        s->output->resize(s->position);
        s->size = s->position;
    }
    return s->position;
}

// Nothing to release: the caller owns both the stream object and the bytes behind it.
int tiffClose(thandle_t) { return 0; }
toff_t tiffSize(thandle_t handle) { return static_cast<TiffStream*>(handle)->size; }
// Returning 0 says that mapping is not available, so libtiff uses tiffRead instead.
int tiffMap(thandle_t, void**, toff_t*) { return 0; }
void tiffUnmap(thandle_t, void*, toff_t) {}

// Serves errors and warnings alike. Returning 1 tells libtiff that the message is handled, so it
// does not go on to the library's global handlers.
int tiffMessage(TIFF*, void*, const char* module, const char* format, va_list args) {
    const std::string text = platform::formatDebugText(format, args);
    platform::debugPrintf("CxImage: TIFF: %s: %s\n", module ? module : "", text.c_str());
    return 1;
}

// The handlers are set per file through the options, which leaves the process-wide libtiff
// handlers alone. The options can be freed right after opening, but the stream is used through its
// address until TIFFClose.
TIFF* openTiff(TiffStream& stream, const char* mode) {
    TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
    TIFFOpenOptionsSetErrorHandlerExtR(options, tiffMessage, nullptr);
    TIFFOpenOptionsSetWarningHandlerExtR(options, tiffMessage, nullptr);
    TIFF* tiff = TIFFClientOpenExt("memory", mode, &stream, tiffRead, tiffWrite, tiffSeek, tiffClose, tiffSize,
                                   tiffMap, tiffUnmap, options);
    TIFFOpenOptionsFree(options);
    return tiff;
}

// A missing resolution gives 0. Centimetres are converted, so 118.11 per cm becomes 300; every
// other unit value is taken as inches.
int32_t tiffDpi(TIFF* tiff, ttag_t tag) {
    float resolution = 0;
    uint16_t unit = RESUNIT_INCH;
    if (!TIFFGetField(tiff, tag, &resolution)) return 0;
    TIFFGetFieldDefaulted(tiff, TIFFTAG_RESOLUTIONUNIT, &unit);
    if (unit == RESUNIT_CENTIMETER) return static_cast<int32_t>(std::lround(resolution * 2.54));
    return static_cast<int32_t>(std::lround(resolution));
}

bool decodeTiff(const uint8_t* data, size_t size, Decoded& out) {
    TiffStream stream{data, nullptr, size, 0};
    // The "m" turns off memory mapping.
    TIFF* tiff = openTiff(stream, "rm");
    if (!tiff) return false;
    // The zeros matter: a tag that is absent leaves its variable untouched, and sizeAllowed then
    // refuses the image.
    uint32_t width = 0;
    uint32_t height = 0;
    TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &height);
    bool ok = sizeAllowed(width, height);
    std::vector<uint32_t> raster;
    if (ok) {
        raster.resize(static_cast<size_t>(width) * height);
        // libtiff converts whatever layout the file has into 32-bit RGBA, at four bytes per pixel
        // on top of the grey result. The orientation is given because the plain call would put the
        // bottom row first.
        ok = TIFFReadRGBAImageOriented(tiff, width, height, raster.data(), ORIENTATION_TOPLEFT, 0) != 0;
    }
    if (ok) {
        out.width = width;
        out.height = height;
        out.pixels.resize(raster.size());
        for (size_t i = 0; i < raster.size(); ++i)
            out.pixels[i] = luminance(TIFFGetR(raster[i]), TIFFGetG(raster[i]), TIFFGetB(raster[i]));
        // The tags are read through the open handle, so this has to happen before TIFFClose.
        out.xDpi = tiffDpi(tiff, TIFFTAG_XRESOLUTION);
        out.yDpi = tiffDpi(tiff, TIFFTAG_YRESOLUTION);
    }
    TIFFClose(tiff);
    return ok;
}

// Writes one grey image in strips. When it returns false, out may hold part of a file and must not
// be used.
bool encodeTiff(uint32_t width, uint32_t height, const std::vector<uint8_t>& pixels, int32_t xDpi, int32_t yDpi,
                uint32_t compression, int32_t quality, std::vector<uint8_t>& out) {
    out.clear();
    // The stream starts at size 0, which matches the vector just cleared.
    TiffStream stream{nullptr, &out, 0, 0};
    // The "l" asks for little-endian byte order on any machine.
    TIFF* tiff = openTiff(stream, "wl");
    if (!tiff) return false;
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, width);
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, height);
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
    TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tiff, TIFFTAG_COMPRESSION, compression);
    // The quality tag belongs to the JPEG codec and is known to libtiff only once the compression
    // tag has selected that codec.
    if (compression == COMPRESSION_JPEG) TIFFSetField(tiff, TIFFTAG_JPEGQUALITY, quality);
    TIFFSetField(tiff, TIFFTAG_XRESOLUTION, static_cast<float>(xDpi));
    TIFFSetField(tiff, TIFFTAG_YRESOLUTION, static_cast<float>(yDpi));
    TIFFSetField(tiff, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
    // The suggested strip height depends on the row size and the codec, so the dimensions, sample
    // layout and compression have to be set before.
    TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(tiff, 0));
    bool ok = true;
    for (uint32_t y = 0; ok && y < height; ++y)
        ok = TIFFWriteScanline(tiff, const_cast<uint8_t*>(pixels.data()) + static_cast<size_t>(y) * width, y, 0) == 1;
    ok = ok && TIFFWriteDirectory(tiff) == 1;
    TIFFClose(tiff);
    // Done after TIFFClose, when nothing writes through the stream any more.
    out.resize(stream.size);
    return ok;
}

// ---- PNG ------------------------------------------------------------------

constexpr uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

// The pHYs chunk's resolution; 0 when absent or not in pixels per metre.
void pngDpi(const uint8_t* data, size_t size, Decoded& out) {
    size_t at = sizeof kPngSignature;
    // A chunk is a 4-byte length, a 4-byte type, the body and a 4-byte checksum, so 12 bytes
    // besides the body. The test guarantees a readable length and type and keeps the subtraction
    // below from wrapping.
    while (at + 12 <= size) {
        const uint32_t length = be32(data + at);
        if (length > size - at - 12) return;
        const uint8_t* type = data + at + 4;
        // The body holds two 4-byte densities and one unit byte, 9 in all; unit 1 is the metre.
        if (std::memcmp(type, "pHYs", 4) == 0 && length == 9) {
            const uint8_t* body = type + 4;
            if (body[8] == 1) {
                out.xDpi = dpiFromPerMetre(be32(body));
                out.yDpi = dpiFromPerMetre(be32(body + 4));
            }
            return;
        }
        // pHYs has to come before the image data, so the search can stop at the first IDAT.
        if (std::memcmp(type, "IDAT", 4) == 0) return;
        // After the 8-byte signature, the 13-byte IHDR body moves the position from 8 to 8 + 12 +
        // 13 = 33.
        at += 12 + length;
    }
}

bool decodePng(const uint8_t* data, size_t size, Decoded& out) {
    png_image image;
    // libpng's simplified interface needs a cleared struct with the version filled in before the
    // first call.
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, data, size)) return false;
    if (!sizeAllowed(image.width, image.height)) {
        png_image_free(&image);
        return false;
    }
    // Requests one grey byte per pixel whatever the file holds. It must be set before
    // PNG_IMAGE_SIZE, which computes the buffer size from it.
    image.format = PNG_FORMAT_GRAY;
    out.width = image.width;
    out.height = image.height;
    out.pixels.resize(PNG_IMAGE_SIZE(image));
    // With a null background libpng blends transparent pixels over what the buffer already holds,
    // here the zeros from resize, so they turn towards black. A row stride of 0 means rows without
    // gaps.
    if (!png_image_finish_read(&image, nullptr, out.pixels.data(), 0, nullptr)) {
        png_image_free(&image);
        return false;
    }
    // The simplified interface does not report the resolution, so the chunks are walked separately
    // once the image has decoded.
    pngDpi(data, size, out);
    return true;
}

void pngWrite(png_structp png, png_bytep data, png_size_t length) {
    auto* out = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(png));
    out->insert(out->end(), data, data + length);
}
void pngFlush(png_structp) {}
// libpng requires that an error handler does not return. This one jumps to the setjmp in
// encodePng, which frees both structs.
[[noreturn]] void pngError(png_structp png, png_const_charp text) {
    platform::debugPrintf("CxImage: PNG: %s\n", text);
    png_longjmp(png, 1);
}
void pngWarning(png_structp, png_const_charp) {}

// The vector comes in as a pointer and no local here has a destructor, since the error path jumps
// over this frame. Bytes already written stay in out after a failure.
bool encodePng(uint32_t width, uint32_t height, const uint8_t* pixels, int32_t xDpi, int32_t yDpi,
               std::vector<uint8_t>* out) {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, pngError, pngWarning);
    if (!png) return false;
    png_infop info = png_create_info_struct(png);
    // A failed info allocation and a later libpng error share this cleanup, and the destroy call
    // accepts a null info.
    if (!info || setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_set_write_fn(png, out, pngWrite, pngFlush);
    png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    // An unknown resolution is written as 0 and read back as 0.
    png_set_pHYs(png, info, perMetreFromDpi(xDpi), perMetreFromDpi(yDpi), PNG_RESOLUTION_METER);
    png_write_info(png, info);
    for (uint32_t y = 0; y < height; ++y) png_write_row(png, pixels + static_cast<size_t>(y) * width);
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return true;
}

}  // namespace

// The pixel count must equal width * height. On a mismatch the object becomes the empty image, so
// callers find out through IsValid.
CxImage::CxImage(uint32_t width, uint32_t height, std::vector<uint8_t> pixels, int32_t dpi)
    : width_(width), height_(height), pixels_(std::move(pixels)), xDpi_(dpi), yDpi_(dpi) {
    if (pixels_.size() != static_cast<size_t>(width) * height) *this = CxImage();
}

// Looks at signatures only, so a match does not mean that the file decodes. Null data or fewer
// than 4 bytes is unknown, and PNG needs its full 8 bytes.
int32_t CxImage::DetectFormat(const uint8_t* data, size_t size) {
    if (!data || size < 4) return kCxFormatUnknown;
    if (data[0] == 'B' && data[1] == 'M') return kCxFormatBmp;
    if (data[0] == 0xFF && data[1] == 0xD8 && data[2] == 0xFF) return kCxFormatJpeg;
    // The TIFF byte-order mark decides where the 42 stands: "II" stores the low byte first, "MM"
    // the high byte first.
    if ((data[0] == 'I' && data[1] == 'I' && data[2] == 42 && data[3] == 0) ||
        (data[0] == 'M' && data[1] == 'M' && data[2] == 0 && data[3] == 42))
        return kCxFormatTiff;
    if (size >= sizeof kPngSignature && std::memcmp(data, kPngSignature, sizeof kPngSignature) == 0)
        return kCxFormatPng;
    return kCxFormatUnknown;
}

// Starts by resetting the whole object, including the TIFF compression and JPEG quality, so set
// those after decoding. A failure therefore leaves an empty image, not the previous one. A format
// given explicitly skips detection and goes straight to that codec.
bool CxImage::Decode(const uint8_t* data, size_t size, int32_t format) {
    *this = CxImage();
    if (format == kCxFormatUnknown) format = DetectFormat(data, size);
    Decoded decoded;
    bool ok = false;
    switch (format) {
    case kCxFormatBmp: ok = decodeBmp(data, size, decoded); break;
    case kCxFormatJpeg: ok = decodeJpeg(data, size, &decoded); break;
    case kCxFormatTiff: ok = decodeTiff(data, size, decoded); break;
    case kCxFormatPng: ok = decodePng(data, size, decoded); break;
    default: break;
    }
    if (!ok) return false;
    width_ = decoded.width;
    height_ = decoded.height;
    pixels_ = std::move(decoded.pixels);
    xDpi_ = decoded.xDpi;
    yDpi_ = decoded.yDpi;
    return true;
}

// Blends up to four neighbouring source pixels for each target pixel; when shrinking by more than
// two, some source pixels do not contribute. The resolution stays as it was, so a caller that
// wants it to follow the new size must set it. On failure the image is unchanged.
bool CxImage::Resample(uint32_t width, uint32_t height) {
    if (!IsValid() || !sizeAllowed(width, height)) return false;
    std::vector<uint8_t> out(static_cast<size_t>(width) * height);
    const double scaleX = static_cast<double>(width_) / width;
    const double scaleY = static_cast<double>(height_) / height;
    // Source column pairs and weights, once per column.
    std::vector<uint32_t> left(width), right(width);
    std::vector<uint32_t> weight(width);
    for (uint32_t x = 0; x < width; ++x) {
        // Maps pixel centres onto each other. Going from 4 columns to 2, x = 0 gives 0.5 * 2 - 0.5
        // = 0.5, halfway between columns 0 and 1. Going from 2 to 4 it gives -0.25, which is
        // clamped to 0.
        const double sx = std::clamp((x + 0.5) * scaleX - 0.5, 0.0, static_cast<double>(width_ - 1));
        left[x] = static_cast<uint32_t>(sx);
        // At the last column both neighbours are the same pixel, so nothing is read past the row.
        right[x] = std::min(left[x] + 1, width_ - 1);
        // The fraction in 256ths: 0.5 becomes 128. It stays below 256, so 256 - wx never goes
        // under zero.
        weight[x] = static_cast<uint32_t>((sx - left[x]) * 256);
    }
    for (uint32_t y = 0; y < height; ++y) {
        const double sy = std::clamp((y + 0.5) * scaleY - 0.5, 0.0, static_cast<double>(height_ - 1));
        const auto top = static_cast<uint32_t>(sy);
        const uint32_t bottom = std::min(top + 1, height_ - 1);
        const auto wy = static_cast<uint32_t>((sy - top) * 256);
        const uint8_t* rowTop = pixels_.data() + static_cast<size_t>(top) * width_;
        const uint8_t* rowBottom = pixels_.data() + static_cast<size_t>(bottom) * width_;
        uint8_t* target = out.data() + static_cast<size_t>(y) * width;
        for (uint32_t x = 0; x < width; ++x) {
            const uint32_t wx = weight[x];
            const uint32_t upper = rowTop[left[x]] * (256 - wx) + rowTop[right[x]] * wx;
            const uint32_t lower = rowBottom[left[x]] * (256 - wx) + rowBottom[right[x]] * wx;
            // The weights multiply to 65536 in total, so adding 32768 and shifting by 16 rounds to
            // nearest. A flat area of 77 stays 77, and the largest sum, 255 * 65536 + 32768, fits
            // in 32 bits.
            target[x] = static_cast<uint8_t>((upper * (256 - wy) + lower * wy + 32768) >> 16);
        }
    }
    width_ = width;
    height_ = height;
    pixels_ = std::move(out);
    return true;
}

// The value is stored unchecked; Encode refuses an unsupported one.
void CxImage::SetCodecOption(uint32_t option, int32_t format) {
    if (format == kCxFormatTiff) tiffCompression_ = option;
}

// Empties out first. Use its contents only when the result is true, since a codec that fails
// midway can leave partial data.
bool CxImage::Encode(std::vector<uint8_t>& out, int32_t format) const {
    out.clear();
    if (!IsValid()) return false;
    switch (format) {
    case kCxFormatBmp: return encodeBmp(width_, height_, pixels_, xDpi_, yDpi_, out);
    case kCxFormatJpeg: {
        unsigned char* buffer = nullptr;
        unsigned long size = 0;
        const bool ok = encodeJpeg(width_, height_, pixels_.data(), xDpi_, yDpi_, jpegQuality_, &buffer, &size);
        // The bytes are copied because the vector cannot take over memory allocated by libjpeg,
        // which comes from malloc and is therefore released with std::free.
        if (ok) out.assign(buffer, buffer + size);
        std::free(buffer);
        return ok;
    }
    case kCxFormatTiff:
        // Only these three codes are accepted, even if libtiff itself could write others. The JPEG
        // quality is passed on as well but has an effect only for kCxTiffJpeg.
        if (tiffCompression_ != kCxTiffNone && tiffCompression_ != kCxTiffLzw && tiffCompression_ != kCxTiffJpeg)
            return false;
        return encodeTiff(width_, height_, pixels_, xDpi_, yDpi_, tiffCompression_, jpegQuality_, out);
    case kCxFormatPng: return encodePng(width_, height_, pixels_.data(), xDpi_, yDpi_, &out);
    default: return false;
    }
}
