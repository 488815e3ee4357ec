#include "managers/imaging/jpeg_codec.h"

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <cmath>

#include <jpeglib.h>

#include "platform/debug_output.h"

namespace kvmgr {

namespace {

constexpr int kColourQualityBase = 99;
constexpr int kColourQualityStep = 3;
constexpr int kQuantScaleAsGiven = 100;
constexpr uint32_t kBmpSignatureBytes = 14;
constexpr uint32_t kCoreHeaderSize = 12;
constexpr uint32_t kInfoHeaderSize = 40;
constexpr uint32_t kInfoHeaderSize2 = 64;
constexpr uint32_t kMaxPaletteEntries = 256;
constexpr uint32_t kRowsPerCall = 64;  // bitmap rows handed to the library at once

// The bitmap reader's messages (codes 1000 to 1043).
enum BitmapMessage {
    kMsgNotBitmap = 1000,
    kMsgBadHeaderSize,
    kMsgBadPlanes,
    kMsgBadDepth,
    kMsgCompressed,
    kMsgBadPalette,
    kMsgTruncated,
    kMsgBadSize,
    kMsgOutputFull,
};
const char* const kBitmapMessages[kBitmapReaderLastMessage - kBitmapReaderFirstMessage + 2] = {
    "Bitmap: the data do not begin with \"BM\"",
    "Bitmap: information header of %d bytes is not understood",
    "Bitmap: the plane count must be 1",
    "Bitmap: only 8 and 24 bits per pixel can be coded",
    "Bitmap: compressed bitmaps cannot be coded",
    "Bitmap: the palette holds more than 256 entries",
    "Bitmap: the data end before the image does",
    "Bitmap: the image has no pixels or is too large",
    "JPEG: the output buffer is full",
    "Bitmap: reserved 1009", "Bitmap: reserved 1010", "Bitmap: reserved 1011", "Bitmap: reserved 1012",
    "Bitmap: reserved 1013", "Bitmap: reserved 1014", "Bitmap: reserved 1015", "Bitmap: reserved 1016",
    "Bitmap: reserved 1017", "Bitmap: reserved 1018", "Bitmap: reserved 1019", "Bitmap: reserved 1020",
    "Bitmap: reserved 1021", "Bitmap: reserved 1022", "Bitmap: reserved 1023", "Bitmap: reserved 1024",
    "Bitmap: reserved 1025", "Bitmap: reserved 1026", "Bitmap: reserved 1027", "Bitmap: reserved 1028",
    "Bitmap: reserved 1029", "Bitmap: reserved 1030", "Bitmap: reserved 1031", "Bitmap: reserved 1032",
    "Bitmap: reserved 1033", "Bitmap: reserved 1034", "Bitmap: reserved 1035", "Bitmap: reserved 1036",
    "Bitmap: reserved 1037", "Bitmap: reserved 1038", "Bitmap: reserved 1039", "Bitmap: reserved 1040",
    "Bitmap: reserved 1041", "Bitmap: reserved 1042", "Bitmap: reserved 1043",
    nullptr,
};

// Luminance Huffman tables, front and rear: code-length counts for lengths 1
// to 16, then the symbols.
struct HuffmanTable {
    uint8_t counts[16];
    uint8_t symbols[162];
    int symbolCount;
};
constexpr HuffmanTable kDcFront{{0, 3, 1, 1, 1, 1, 0, 2, 3, 0, 0, 0, 0, 0, 0, 0},
                               {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x0B, 0x07, 0x08, 0x09, 0x0A},
                               12};
constexpr HuffmanTable kDcRear{{0, 3, 1, 1, 1, 1, 1, 0, 3, 1, 0, 0, 0, 0, 0, 0},
                              {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x0A, 0x0B, 0x08, 0x09},
                              12};
constexpr HuffmanTable kAcFront{
    {0, 2, 1, 3, 3, 1, 4, 5, 7, 6, 9, 6, 1, 1, 2, 111},
    {0x01, 0x02, 0x11, 0x00, 0x03, 0x21, 0x04, 0x12, 0x31, 0x41, 0x13, 0x22, 0x51, 0x61, 0x05, 0x32, 0x71,
     0x81, 0x91, 0x14, 0x42, 0xA1, 0xB1, 0xC1, 0xD1, 0xF0, 0x15, 0x23, 0x52, 0x92, 0xD2, 0xE1, 0x06, 0x33,
     0x53, 0x54, 0x62, 0x72, 0x93, 0xB2, 0xF1, 0x16, 0x24, 0x34, 0x43, 0x44, 0x73, 0x82, 0xA2, 0xB3, 0xD3,
     0x35, 0x63, 0x83, 0xA3, 0xC2, 0x25, 0x74, 0xE2, 0x55, 0x64, 0x94, 0xC3, 0x84, 0xE3, 0x45, 0xA4, 0xD4,
     0xF2, 0x56, 0xB4, 0x65, 0x75, 0xC4, 0x26, 0x36, 0x95, 0x46, 0x66, 0xE4, 0x85, 0xF3, 0x09, 0x0A, 0x17,
     0x18, 0x19, 0x1A, 0x27, 0x28, 0x29, 0x2A, 0x37, 0x38, 0x39, 0x3A, 0x47, 0x48, 0x49, 0x4A, 0x57, 0x58,
     0x59, 0x5A, 0x67, 0x68, 0x69, 0x6A, 0x76, 0x77, 0x78, 0x79, 0x7A, 0x86, 0x87, 0x88, 0x89, 0x8A, 0x96,
     0x97, 0x98, 0x99, 0x9A, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9, 0xAA, 0xB5, 0xB6, 0xB7, 0xB8, 0xB9, 0xBA, 0xC5,
     0xC6, 0xC7, 0xC8, 0xC9, 0xCA, 0xD5, 0xD6, 0xD7, 0xD8, 0xD9, 0xDA, 0xE5, 0xE6, 0xE7, 0xE8, 0xE9, 0xEA,
     0xF4, 0xF5, 0xF6, 0xF7, 0xF8, 0xF9, 0xFA, 0x07, 0x08},
    162};
constexpr HuffmanTable kAcRear{
    {0, 2, 2, 0, 4, 2, 5, 7, 9, 7, 2, 0, 0, 1, 2, 119},
    {0x00, 0x01, 0x02, 0x11, 0x03, 0x12, 0x21, 0x31, 0x41, 0x51, 0x22, 0x61, 0x71, 0x81, 0x91, 0x04, 0x13,
     0x32, 0x72, 0xA1, 0xB1, 0xD1, 0x14, 0x15, 0x33, 0x42, 0x52, 0x53, 0x92, 0xB2, 0xC1, 0x05, 0x23, 0x62,
     0x73, 0x82, 0xE1, 0xF0, 0x43, 0xA2, 0xC2, 0xD2, 0x34, 0xF1, 0x63, 0xE2, 0x24, 0x83, 0x93, 0x44, 0xA3,
     0xD3, 0x54, 0xBA, 0xC3, 0xC4, 0xC5, 0xC6, 0xC7, 0xC8, 0xC9, 0xCA, 0xD4, 0xD5, 0xD6, 0xD7, 0xD8, 0xD9,
     0xDA, 0xE3, 0xE4, 0xE5, 0xE6, 0xE7, 0xE8, 0xE9, 0xEA, 0xF2, 0xF3, 0xF4, 0xF5, 0xF6, 0xF7, 0xF8, 0xF9,
     0xFA, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x16, 0x17, 0x18, 0x19, 0x1A, 0x25, 0x26, 0x27, 0x28, 0x29, 0x2A,
     0x35, 0x36, 0x37, 0x38, 0x39, 0x3A, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4A, 0x55, 0x56, 0x57, 0x58, 0x59,
     0x5A, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6A, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7A, 0x84, 0x85,
     0x86, 0x87, 0x88, 0x89, 0x8A, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9A, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8,
     0xA9, 0xAA, 0xB3, 0xB4, 0xB5, 0xB6, 0xB7, 0xB8, 0xB9},
    162};

void installHuffman(j_compress_ptr c, JHUFF_TBL*& table, const HuffmanTable& given) {
    if (table == nullptr) table = jpeg_alloc_huff_table(reinterpret_cast<j_common_ptr>(c));
    table->bits[0] = 0;
    std::memcpy(table->bits + 1, given.counts, 16);
    std::memset(table->huffval, 0, sizeof table->huffval);
    std::memcpy(table->huffval, given.symbols, static_cast<std::size_t>(given.symbolCount));
    table->sent_table = FALSE;
}

// Errors of the library and of the bitmap reader end the coding here.
struct ErrorManager {
    jpeg_error_mgr pub;
    std::jmp_buf jump;
};

[[noreturn]] void raiseToCodec(j_common_ptr info) {
    ErrorManager* e = reinterpret_cast<ErrorManager*>(info->err);
    (*info->err->output_message)(info);
    std::longjmp(e->jump, 1);
}

void messageToDebugSink(j_common_ptr info) {
    char text[JMSG_LENGTH_MAX];
    (*info->err->format_message)(info, text);
    platform::debugPrintf("JPEG: %s\n", text);
}

[[noreturn]] void failWith(j_compress_ptr c, int code, int value = 0) {
    c->err->msg_code = code;
    c->err->msg_parm.i[0] = value;
    (*c->err->error_exit)(reinterpret_cast<j_common_ptr>(c));
    std::abort();  // error_exit does not return
}

// The memory destination: the stream goes straight into the caller's buffer.
struct MemoryDestination {
    jpeg_destination_mgr pub;
    JOCTET* start;
    std::size_t capacity;
    std::size_t written;
};
void destinationStart(j_compress_ptr c) {
    auto* d = reinterpret_cast<MemoryDestination*>(c->dest);
    d->pub.next_output_byte = d->start;
    d->pub.free_in_buffer = d->capacity;
    d->written = 0;
}
boolean destinationFull(j_compress_ptr c) {
    failWith(c, kMsgOutputFull);
}
void destinationFinish(j_compress_ptr c) {
    auto* d = reinterpret_cast<MemoryDestination*>(c->dest);
    d->written = d->capacity - d->pub.free_in_buffer;
}

uint32_t le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }
uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

// What the bitmap reader found in the headers.
struct BitmapLayout {
    uint32_t width = 0, height = 0, bitsPerPixel = 0;
    bool topDown = false;
    uint32_t pixelOffset = 0, rowBytes = 0;
    int32_t xPelsPerMetre = 0, yPelsPerMetre = 0;
    uint8_t palette[kMaxPaletteEntries][3] = {};  // red, green, blue
    bool greyPalette = true;   // every entry with red = green = blue
    bool identityPalette = true;
};

void readBitmapHeaders(j_compress_ptr c, const uint8_t* bmp, uint32_t length, BitmapLayout& out) {
    if (length < kBmpSignatureBytes + 4 || bmp[0] != 'B' || bmp[1] != 'M') failWith(c, kMsgNotBitmap);
    out.pixelOffset = le32(bmp + 10);
    const uint32_t headerSize = le32(bmp + kBmpSignatureBytes);
    if (headerSize != kCoreHeaderSize && headerSize != kInfoHeaderSize && headerSize != kInfoHeaderSize2)
        failWith(c, kMsgBadHeaderSize, static_cast<int>(headerSize));
    if (length < kBmpSignatureBytes + headerSize) failWith(c, kMsgTruncated);
    const uint8_t* h = bmp + kBmpSignatureBytes;
    int64_t width, height;
    uint32_t planes, bits, coloursUsed = 0, entryBytes;
    if (headerSize == kCoreHeaderSize) {
        width = le16(h + 4);
        height = static_cast<int16_t>(le16(h + 6));
        planes = le16(h + 8);
        bits = le16(h + 10);
        entryBytes = 3;
    } else {
        width = static_cast<int32_t>(le32(h + 4));
        height = static_cast<int32_t>(le32(h + 8));
        planes = le16(h + 12);
        bits = le16(h + 14);
        if (le32(h + 16) != 0) failWith(c, kMsgCompressed);
        out.xPelsPerMetre = static_cast<int32_t>(le32(h + 24));
        out.yPelsPerMetre = static_cast<int32_t>(le32(h + 28));
        coloursUsed = le32(h + 32);
        entryBytes = 4;
    }
    if (planes != 1) failWith(c, kMsgBadPlanes);
    if (bits != 8 && bits != 24) failWith(c, kMsgBadDepth, static_cast<int>(bits));
    out.topDown = height < 0;
    if (height < 0) height = -height;
    if (width <= 0 || height <= 0 || width > JPEG_MAX_DIMENSION || height > JPEG_MAX_DIMENSION)
        failWith(c, kMsgBadSize);
    out.width = static_cast<uint32_t>(width);
    out.height = static_cast<uint32_t>(height);
    out.bitsPerPixel = bits;
    if (bits == 8) {
        const uint32_t entries = coloursUsed == 0 ? kMaxPaletteEntries : coloursUsed;
        if (entries > kMaxPaletteEntries) failWith(c, kMsgBadPalette, static_cast<int>(entries));
        const uint64_t paletteAt = kBmpSignatureBytes + headerSize;
        if (paletteAt + static_cast<uint64_t>(entries) * entryBytes > length) failWith(c, kMsgTruncated);
        for (uint32_t i = 0; i < entries; ++i) {
            const uint8_t* e = bmp + paletteAt + i * entryBytes;
            out.palette[i][0] = e[2];
            out.palette[i][1] = e[1];
            out.palette[i][2] = e[0];
            if (e[0] != e[1] || e[1] != e[2]) out.greyPalette = false;
            if (e[0] != i) out.identityPalette = false;
        }
        if (entries < kMaxPaletteEntries) out.identityPalette = false;
    }
    out.rowBytes = static_cast<uint32_t>(((out.width * bits + 31) / 32) * 4);
    if (static_cast<uint64_t>(out.pixelOffset) + static_cast<uint64_t>(out.rowBytes) * out.height > length)
        failWith(c, kMsgTruncated);
}

// Everything the coding touches, so that the part that may longjmp holds no
// object with a destructor.
struct Codec {
    jpeg_compress_struct c;
    ErrorManager error;
    MemoryDestination destination;
    BitmapLayout layout;
};

// The coding proper; false on any error raised by the library or the reader.
bool code(Codec& k, bool colour, int fixedQuality, CDocImage& image, uint8_t* output, uint32_t capacity,
          const uint8_t* bmp, uint32_t bmpLength, uint16_t dpi, int level, char side, uint32_t& streamLength) {
    if (setjmp(k.error.jump) != 0) return false;
    jpeg_compress_struct& c = k.c;
    readBitmapHeaders(&c, bmp, bmpLength, k.layout);
    const BitmapLayout& b = k.layout;
    // A grey-palette bitmap coded as grey goes in as one component: the
    // library's own conversion of equal red, green and blue gives the same values.
    const bool feedGrey = !colour && b.bitsPerPixel == 8 && b.greyPalette;
    c.image_width = b.width;
    c.image_height = b.height;
    c.input_components = feedGrey ? 1 : 3;
    c.in_color_space = feedGrey ? JCS_GRAYSCALE : (b.bitsPerPixel == 24 ? JCS_EXT_BGR : JCS_RGB);
    jpeg_set_defaults(&c);
    if (fixedQuality != 0) {
        jpeg_set_quality(&c, fixedQuality, TRUE);
    } else if (colour) {
        jpeg_set_quality(&c, kColourQualityBase - kColourQualityStep * level, TRUE);
    } else {
        unsigned int table[kJpegCoefficients];
        const int32_t* q = GetJpegQuantTable(dpi, side, level);
        for (int i = 0; i < kJpegCoefficients; ++i) table[i] = static_cast<unsigned int>(q[i]);
        jpeg_add_quant_table(&c, 0, table, kQuantScaleAsGiven, TRUE);
    }
    const bool rear = side == 'r';
    installHuffman(&c, c.dc_huff_tbl_ptrs[0], rear ? kDcRear : kDcFront);
    installHuffman(&c, c.ac_huff_tbl_ptrs[0], rear ? kAcRear : kAcFront);
    if (b.xPelsPerMetre >= 1 && b.yPelsPerMetre >= 1) {
        c.density_unit = 1;
        c.X_density = static_cast<UINT16>(std::floor(b.xPelsPerMetre / kInchesPerMetre + 0.5));
        c.Y_density = static_cast<UINT16>(std::floor(b.yPelsPerMetre / kInchesPerMetre + 0.5));
    }
    image.imageQualityOptions = 0;
    image.BuildTiffHeader(colour ? kTiffColourJpeg : kTiffGreyJpeg, dpi);
    jpeg_set_colorspace(&c, colour ? JCS_YCbCr : JCS_GRAYSCALE);

    k.destination.pub.init_destination = destinationStart;
    k.destination.pub.empty_output_buffer = destinationFull;
    k.destination.pub.term_destination = destinationFinish;
    k.destination.start = output + kTiffHeaderBytes;
    k.destination.capacity = capacity - kTiffHeaderBytes;
    c.dest = &k.destination.pub;
    c.restart_in_rows = 1;

    jpeg_start_compress(&c, TRUE);
    const uint8_t* pixels = bmp + b.pixelOffset;
    const auto rowAt = [&](uint32_t y) {
        return pixels + static_cast<std::size_t>(b.topDown ? y : b.height - 1 - y) * b.rowBytes;
    };
    if (b.bitsPerPixel == 24 || (feedGrey && b.identityPalette)) {
        // The bitmap's own rows, handed over a batch at a time.
        JSAMPROW rows[kRowsPerCall];
        while (c.next_scanline < c.image_height) {
            const uint32_t first = c.next_scanline;
            const uint32_t n = std::min<uint32_t>(kRowsPerCall, c.image_height - first);
            for (uint32_t i = 0; i < n; ++i) rows[i] = const_cast<JSAMPLE*>(rowAt(first + i));
            jpeg_write_scanlines(&c, rows, n);
        }
    } else {
        // Rows through the palette, one at a time into a row of the library's
        // image pool.
        JSAMPROW row = static_cast<JSAMPROW>((*c.mem->alloc_small)(reinterpret_cast<j_common_ptr>(&c), JPOOL_IMAGE,
                                                                     3 * static_cast<std::size_t>(b.width)));
        while (c.next_scanline < c.image_height) {
            const uint8_t* src = rowAt(c.next_scanline);
            if (feedGrey)
                for (uint32_t x = 0; x < b.width; ++x) row[x] = b.palette[src[x]][0];
            else
                for (uint32_t x = 0; x < b.width; ++x) std::memcpy(row + 3 * x, b.palette[src[x]], 3);
            jpeg_write_scanlines(&c, &row, 1);
        }
    }
    jpeg_finish_compress(&c);
    streamLength = static_cast<uint32_t>(k.destination.written);
    // Coded at full scale: the frame's size is the bitmap's.
    image.codedWidth = c.image_width;
    image.codedHeight = c.image_height;
    return true;
}

}  // namespace

uint32_t CompressJpegFromBmp(bool colour, int fixedQuality, CDocImage& image, uint8_t* output, uint32_t capacity,
                             const uint8_t* bitmap, uint32_t bitmapLength, uint16_t dpi, int level, char side) {
    if (output == nullptr || bitmap == nullptr || capacity <= kTiffHeaderBytes) return 0;
    Codec k{};
    k.c.err = jpeg_std_error(&k.error.pub);
    k.error.pub.error_exit = raiseToCodec;
    k.error.pub.output_message = messageToDebugSink;
    k.error.pub.addon_message_table = kBitmapMessages;
    k.error.pub.first_addon_message = kBitmapReaderFirstMessage;
    k.error.pub.last_addon_message = kBitmapReaderLastMessage;
    jpeg_create_compress(&k.c);
    uint32_t streamLength = 0;
    const bool ok = code(k, colour, fixedQuality, image, output, capacity, bitmap, bitmapLength, dpi, level, side,
                         streamLength);
    jpeg_destroy_compress(&k.c);
    if (!ok) return 0;
    image.WrapTiff(streamLength, kTiffCodecJpeg, dpi, output + kTiffHeaderBytes);
    std::memcpy(output, image.tiffHeaderArea(), kTiffHeaderBytes);
    return kTiffHeaderBytes + streamLength;
}

}  // namespace kvmgr
