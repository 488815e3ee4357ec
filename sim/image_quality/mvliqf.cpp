// Stand-in for the image-quality library "mvlIQF.dll". It measures what it is
// handed and flags what the set-up file enables:
//  - compressed size, in units of 100 bytes (rounded up), against the minimum
//    and maximum of the image's kind (bitonal, JPEG, snippet);
//  - document height and length in tenths of an inch, from the TIFF's size
//    and resolution;
//  - light and dark from the decoded JPEG: too light when no pixel is darker
//    than the "too light" percentage of full white, too dark when the mean
//    brightness is below the "too dark" percentage (X9.37's keys; 57 and 11
//    in mode 2).
// A script forces flags per DIN: the file "IQFSCRIPT.INI" beside the set-up
// file, section "[<DIN>]", keys "f1", "r1", "f2", "r2", "fs1" holding flag
// numbers separated by commas (X9.37 numbers in mode 1, X9.100-180 numbers 0
// to 20 in mode 2, 16 to 20 being the detail byte's five).
//
// Each image's 64-byte measurement block (mode 2): u16 width and u16 height
// in tenths of an inch, u32 compressed bytes, u8 mean brightness, u8 darkest
// pixel (both in percent of white), the rest zero.
#include <algorithm>
#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include <jpeglib.h>

#include "managers/storage/image_quality_entries.h"
#include "platform/ini_file.h"

namespace {

// The image structure and the entries' types are the storage's own: the
// storage calls the entries through pointers of those types.
using Input = storage::QualityInput;

struct Measured {
    uint32_t compressed = 0;
    uint32_t widthTenths = 0, heightTenths = 0;
    bool decoded = false;
    uint32_t brightness = 100, darkest = 100;
};

std::mutex g_lock;
std::string g_path;
bool g_open = false;

int32_t value(const char* section, const char* key, int32_t fallback) {
    return platform::ini::getInt(section, key, fallback, g_path);
}

uint32_t get(const uint8_t* p, size_t n) {
    uint32_t v = 0;
    for (size_t i = 0; i < n; ++i) v |= static_cast<uint32_t>(p[i]) << (8 * i);
    return v;
}

// The tags of the TIFF's first directory that the measures need.
struct Directory {
    uint32_t width = 0, height = 0, dataOffset = 0, dataLength = 0;
};
Directory readDirectory(const uint8_t* tiff, uint32_t length) {
    Directory d;
    if (length < 8 || tiff[0] != 'I' || tiff[1] != 'I') return d;
    const uint32_t ifd = get(tiff + 4, 4);
    if (ifd + 2 > length) return d;
    const uint32_t count = get(tiff + ifd, 2);
    for (uint32_t i = 0; i < count && ifd + 2 + 12 * (i + 1) <= length; ++i) {
        const uint8_t* e = tiff + ifd + 2 + 12 * i;
        const uint32_t tag = get(e, 2), type = get(e + 2, 2);
        const uint32_t v = type == 3 ? get(e + 8, 2) : get(e + 8, 4);
        if (tag == 256) d.width = v;
        if (tag == 257) d.height = v;
        if (tag == 273 || tag == 513) d.dataOffset = v;
        if (tag == 279 || tag == 514) d.dataLength = v;
    }
    if (d.dataOffset > length) d.dataOffset = 0;
    if (d.dataLength == 0 || d.dataOffset + d.dataLength > length) d.dataLength = length - d.dataOffset;
    return d;
}

struct JpegError {
    jpeg_error_mgr base;
    std::jmp_buf jump;
};

bool decodeJpeg(const uint8_t* data, uint32_t length, Measured& m) {
    jpeg_decompress_struct c{};
    JpegError error{};
    c.err = jpeg_std_error(&error.base);
    error.base.error_exit = [](j_common_ptr info) { std::longjmp(reinterpret_cast<JpegError*>(info->err)->jump, 1); };
    if (setjmp(error.jump)) {
        jpeg_destroy_decompress(&c);
        return false;
    }
    jpeg_create_decompress(&c);
    jpeg_mem_src(&c, data, length);
    jpeg_read_header(&c, TRUE);
    c.out_color_space = JCS_GRAYSCALE;
    jpeg_start_decompress(&c);
    std::vector<uint8_t> row(c.output_width);
    uint64_t sum = 0, count = 0;
    uint32_t darkest = 255;
    while (c.output_scanline < c.output_height) {
        JSAMPROW rows[1] = {row.data()};
        jpeg_read_scanlines(&c, rows, 1);
        for (uint8_t p : row) {
            sum += p;
            darkest = std::min<uint32_t>(darkest, p);
        }
        count += row.size();
    }
    jpeg_finish_decompress(&c);
    jpeg_destroy_decompress(&c);
    if (count == 0) return false;
    m.decoded = true;
    m.brightness = static_cast<uint32_t>(sum * 100 / (count * 255));
    m.darkest = darkest * 100 / 255;
    return true;
}

Measured measure(const Input& in) {
    Measured m;
    const Directory d = readDirectory(in.image, in.length);
    m.compressed = d.dataLength;
    if (in.xResolution) m.widthTenths = d.width * 10 / in.xResolution;
    if (in.yResolution) m.heightTenths = d.height * 10 / in.yResolution;
    if (in.compression != 4 && d.dataLength) decodeJpeg(in.image + d.dataOffset, d.dataLength, m);
    return m;
}

void setFlag(uint8_t* out, int n) { out[n / 8] = static_cast<uint8_t>(out[n / 8] | (1u << (n % 8))); }

// The script's forced flags of one image.
std::vector<int> forced(int32_t din, const char* side) {
    const size_t slash = g_path.find_last_of('/');
    const std::string script = (slash == std::string::npos ? std::string() : g_path.substr(0, slash + 1)) +
                               "IQFSCRIPT.INI";
    std::vector<int> flags;
    std::stringstream list(platform::ini::getString(std::to_string(din), side, "", script));
    for (std::string item; std::getline(list, item, ',');)
        if (!item.empty()) flags.push_back(std::atoi(item.c_str()));
    return flags;
}

constexpr const char* kSides[5] = {"f1", "r1", "f2", "r2", "fs1"};

// X9.37: flags 3, 5, 6 and the private 23 to 26, 35, 36, where enabled.
void flags37(const Input& in, const Measured& m, uint8_t* out) {
    const char* s = "Image Quality Flags";
    auto on = [&](const char* key) { return value(s, key, 0) != 0; };
    const char* kind = in.compression == 4 ? "CCITT" : in.compression == 5 ? "JPEGSnippet" : "JPEG";
    const uint32_t units = (m.compressed + 99) / 100;
    const int32_t minimum = value(s, (std::string("Minimum_") + kind + "_CompressedPacketSize").c_str(),
                                  in.compression == 4 ? 6 : in.compression == 5 ? 10 : 30);
    const int32_t maximum = value(s, (std::string("Maximum_") + kind + "_CompressedPacketSize").c_str(),
                                  in.compression == 4 ? 400 : in.compression == 5 ? 2500 : 480);
    if (on("EnableBelowMinimumImageSizeFlag") && static_cast<int32_t>(units) < minimum) setFlag(out, 5);
    if (on("EnableExceedsMaximumImageSizeFlag") && static_cast<int32_t>(units) > maximum) setFlag(out, 6);
    if (on("EnableBelowMinimumDocumentHeightFlag") &&
        static_cast<int32_t>(m.heightTenths) < value(s, "MinimumCompressorDocumentHeight", 24))
        setFlag(out, 23);
    if (on("EnableExceedsMaximumDocumentHeightFlag") &&
        static_cast<int32_t>(m.heightTenths) > value(s, "MaximumCompressorDocumentHeight", 49))
        setFlag(out, 24);
    if (on("EnableBelowMinimumDocumentLengthFlag") &&
        static_cast<int32_t>(m.widthTenths) < value(s, "MinimumCompressorDocumentLength", 56))
        setFlag(out, 25);
    if (on("EnableExceedsMaximumDocumentLengthFlag") &&
        static_cast<int32_t>(m.widthTenths) > value(s, "MaximumCompressorDocumentLength", 94))
        setFlag(out, 26);
    if (m.decoded) {
        const bool light = static_cast<int32_t>(m.darkest) > value(s, "Maximum_JPEG_TooLight", 57);
        const bool dark = static_cast<int32_t>(m.brightness) < value(s, "Minimum_JPEG_TooDark", 11);
        if (on("EnableImageTooLightOrTooDarkFlag") && (light || dark)) setFlag(out, 3);
        if (on("EnableTooLightFlag") && light) setFlag(out, 35);
        if (on("EnableTooDarkFlag") && dark) setFlag(out, 36);
    }
}

// X9.100-180: flags 7, 8, 10 and 11 of the image's group, where enabled.
void flags100(int slot, const Input& in, const Measured& m, uint8_t* out) {
    const char* s = "X9.100 Image Quality Flags";
    const bool rear = slot == 1 || slot == 3;
    const std::string group = slot == 4 ? "Front_Snippet"
                              : std::string(rear ? "Rear" : "Front") + (in.compression == 4 ? "_CCITT" : "_JPEG");
    auto on = [&](const char* flag) { return value(s, (group + "_Enable_" + flag).c_str(), 0) != 0; };
    const std::string side = rear ? "Rear" : "Front";
    const std::string kind = in.compression == 4 ? "CCITT" : "JPEG";
    const uint32_t units = (m.compressed + 99) / 100;
    const int32_t minimum = slot == 4 ? value(s, "Minimum_Snippet_Compressed_Image_Size", 100)
                                      : value(s, (side + "_Minimum_" + kind + "_Compressed_Image_Size").c_str(),
                                              in.compression == 4 ? 60 : 300);
    const int32_t maximum = slot == 4 ? value(s, "Maximum_Snippet_Compressed_Image_Size", 25000)
                                      : value(s, (side + "_Maximum_" + kind + "_Compressed_Image_Size").c_str(),
                                              in.compression == 4 ? 4000 : 4800);
    if (on("X9100_BelowMinCompressedImgSizeFlag") && static_cast<int32_t>(units) < minimum) setFlag(out, 10);
    if (on("X9100_AboveMaxCompressedImgSizeFlag") && static_cast<int32_t>(units) > maximum) setFlag(out, 11);
    // The X9.37 defaults of light and dark serve here too.
    if (m.decoded) {
        if (on("X9100_ImageTooLightFlag") && m.darkest > 57) setFlag(out, 7);
        if (on("X9100_ImageTooDarkFlag") && m.brightness < 11) setFlag(out, 8);
    }
}

int32_t generate(int mode, int32_t din, const Input* input, uint8_t* output, uint8_t* measurements) {
    std::lock_guard<std::mutex> guard(g_lock);
    if (g_path.empty() || input == nullptr || output == nullptr) return 2;
    std::memset(output, 0, storage::kQualityOutputBytes);
    if (measurements) std::memset(measurements, 0, 5 * storage::kQualityMeasurementBytes);
    for (int slot = 0; slot < 5; ++slot) {
        const Input& in = input[slot];
        if (in.image == nullptr || in.length == 0) continue;
        const Measured m = measure(in);
        uint8_t* out = output + slot * 12;
        if (mode == 1)
            flags37(in, m, out);
        else
            flags100(slot, in, m, out);
        for (int n : forced(din, kSides[slot])) {
            if (n < 0 || n >= (mode == 1 ? 96 : 21)) continue;
            setFlag(out, n);
        }
        if (measurements) {
            uint8_t* b = measurements + slot * storage::kQualityMeasurementBytes;
            const uint16_t w = static_cast<uint16_t>(m.widthTenths), h = static_cast<uint16_t>(m.heightTenths);
            std::memcpy(b, &w, 2);
            std::memcpy(b + 2, &h, 2);
            std::memcpy(b + 4, &m.compressed, 4);
            b[8] = static_cast<uint8_t>(m.brightness);
            b[9] = static_cast<uint8_t>(m.darkest);
        }
    }
    return 0;
}

}  // namespace

#define ZQ_EXPORT extern "C" __attribute__((visibility("default")))

ZQ_EXPORT int32_t loadINI(const char* path) {
    std::lock_guard<std::mutex> guard(g_lock);
    if (path == nullptr || *path == '\0') return -1;
    g_path = path;
    return 0;
}

ZQ_EXPORT int32_t mvlIQFopenA(const char* path) {
    std::lock_guard<std::mutex> guard(g_lock);
    if (g_open) return 23;
    if (path == nullptr || *path == '\0') return -1;
    g_path = path;
    g_open = true;
    return 0;
}

ZQ_EXPORT int32_t mvlIQFclose() {
    std::lock_guard<std::mutex> guard(g_lock);
    g_open = false;
    return 0;
}

ZQ_EXPORT int32_t CloseFiles() { return 0; }

ZQ_EXPORT int32_t TrivoGenerateIQF(int32_t din, const Input* input, uint8_t* output) {
    return generate(1, din, input, output, nullptr);
}

ZQ_EXPORT int32_t TrivoGenerateIQF2(int32_t din, const Input* input, uint8_t* output, uint8_t* measurements) {
    return generate(2, din, input, output, measurements);
}

static_assert(std::is_same_v<decltype(loadINI), storage::QualityLoadIniEntry>);
static_assert(std::is_same_v<decltype(mvlIQFopenA), storage::QualityOpenEntry>);
static_assert(std::is_same_v<decltype(mvlIQFclose), storage::QualityCloseEntry>);
static_assert(std::is_same_v<decltype(CloseFiles), storage::QualityCloseFilesEntry>);
static_assert(std::is_same_v<decltype(TrivoGenerateIQF), storage::QualityGenerateEntry>);
static_assert(std::is_same_v<decltype(TrivoGenerateIQF2), storage::QualityGenerate2Entry>);
