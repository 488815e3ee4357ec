// The rendition TIFF: a fixed 512-byte header area (file header, one image file
// directory, the out-of-line values) in front of the coded image as its only
// strip. BuildTiffHeader lays the directory down before coding; WrapTiff fills
// in what only the finished coding knows.
#include <algorithm>
#include <cstring>

#include "managers/imaging/doc_image.h"

namespace kvmgr {

namespace {

constexpr uint16_t kTypeShort = 3;
constexpr uint16_t kTypeLong = 4;
constexpr uint16_t kTypeRational = 5;

// The two resolution rationals fill bytes 8 to 23. The directory's two-byte entry count is at 48,
// which puts the first entry at 50.
constexpr uint32_t kDirectoryOffset = 48;
constexpr uint32_t kXResolutionAt = 8;
constexpr uint32_t kYResolutionAt = 16;
constexpr uint32_t kEntriesAt = 50;
constexpr uint32_t kEntryBytes = 12;
// Out-of-line values of the colour header.
constexpr uint32_t kBitsPerSampleAt = 306;
// Each list holds three four-byte offsets, one a component, so the lists follow one another at
// steps of 12 and end at 348, inside the 512 bytes.
constexpr uint32_t kQTablesAt = 312;
constexpr uint32_t kDcTablesAt = 324;
constexpr uint32_t kAcTablesAt = 336;
constexpr int kMaxTablesTaken = 4;

enum Tag : uint16_t {
    kImageWidth = 256, kImageLength = 257, kBitsPerSample = 258, kCompression = 259,
    kPhotometric = 262, kFillOrder = 266, kStripOffsets = 273, kOrientation = 274,
    kSamplesPerPixel = 277, kRowsPerStrip = 278, kStripByteCounts = 279, kXResolution = 282,
    kYResolution = 283, kT6Options = 293, kResolutionUnit = 296, kJpegProc = 512,
    kJpegInterchangeFormat = 513, kJpegInterchangeFormatLength = 514, kJpegRestartInterval = 515,
    kJpegQTables = 519, kJpegDcTables = 520, kJpegAcTables = 521,
};

struct Entry {
    uint16_t tag, type;
    uint32_t count, value;
};

// The header is marked II, so numbers are stored low byte first whatever the host's order.
void put16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
void put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

// Position of the value field of the directory entry with the tag, 0 if none.
uint16_t valueSlot(const uint8_t* area, uint16_t tag) {
    const uint16_t count = get16(area + kDirectoryOffset);
    for (uint16_t i = 0; i < count; ++i) {
        const uint8_t* e = area + kEntriesAt + kEntryBytes * i;
        // The first entry's value field is at 50 + 8 = 58 and the second's at 70. No slot can be
        // 0, which leaves 0 free to mean that the tag is absent.
        if (get16(e) == tag) return static_cast<uint16_t>(kEntriesAt + kEntryBytes * i + 8);
    }
    return 0;
}

struct TableFind {
    int count = 0;
    uint32_t first = 0;                // stream position of the first table found
    uint32_t byId[16] = {};            // by identifier, 0 when never seen
    bool seen[16] = {};
};

// What one pass over the stream finds: the quantisation tables, the DC and AC
// Huffman tables (a table starts 5 bytes after its marker, its identifier in
// the low four bits of the byte before it; at most four of each), the first
// baseline frame header and the first start of scan.
struct StreamMarkers {
    TableFind quant, dc, ac;
    int64_t frame = -1, scan = -1;
};

// The first position stays fixed while a repeated identifier takes the later position. Repeats add
// to the count too, so a count of 2 does not prove two different identifiers.
void take(TableFind& f, uint32_t at, uint8_t classId) {
    if (f.count >= kMaxTablesTaken) return;
    if (f.count == 0) f.first = at;
    f.byId[classId & 0x0F] = at;
    f.seen[classId & 0x0F] = true;
    ++f.count;
}

// Looks at each FF byte in turn. Inside entropy-coded data JPEG follows FF with 00 or a restart
// marker, and neither matches here.
StreamMarkers findMarkers(const uint8_t* s, uint32_t length) {
    StreamMarkers m;
    if (s == nullptr || length < 2) return m;
    const uint8_t* p = s;
    const uint8_t* end = s + length - 1;  // a marker needs a byte after its FF
    while (p < end) {
        p = static_cast<const uint8_t*>(std::memchr(p, 0xFF, static_cast<std::size_t>(end - p)));
        if (p == nullptr) break;
        const uint32_t i = static_cast<uint32_t>(p - s);
        const uint8_t marker = p[1];
        // The marker and the segment length take two bytes each, so the class byte is at i + 4.
        // For a marker at 20 it is at 24 and the table at 25.
        const bool hasClassByte = i + 4 < length;
        if (marker == 0xDB && hasClassByte) take(m.quant, i + 5, s[i + 4]);
        else if (marker == 0xC4 && hasClassByte) take(s[i + 4] < 16 ? m.dc : m.ac, i + 5, s[i + 4]);
        else if (marker == 0xC0 && m.frame < 0) m.frame = i;
        else if (marker == 0xDA && m.scan < 0) m.scan = i;
        // One byte at a time, so in a run of FF fill bytes the last one is still paired with the
        // marker code.
        ++p;
    }
    return m;
}

}  // namespace

// Sizes and stream lengths are left at zero, and the positions of their value fields are kept in
// tiffSlots for WrapTiff to fill.
void CDocImage::BuildTiffHeader(uint16_t kind, uint16_t dpi) {
    uint8_t* a = tiffArea.data();
    // Later steps rely on the zeros: the unused half of a short's field and the next-directory
    // offset are not written.
    std::memset(a, 0, kTiffAreaBytes);
    a[0] = 'I';
    a[1] = 'I';
    put16(a + 2, 42);
    put32(a + 4, kDirectoryOffset);
    put32(a + kXResolutionAt, dpi);
    put32(a + kXResolutionAt + 4, 1);
    put32(a + kYResolutionAt, dpi);
    put32(a + kYResolutionAt + 4, 1);

    // The colour header uses all 21 places. Its entries end at 50 + 12 * 21 = 302 and the next
    // offset at 306, just where the bits-per-sample values start; one more entry would need a
    // larger array and would move those values.
    Entry entries[21];
    int n = 0;
    // Entries are stored in the order of the calls, and TIFF wants tags ascending, so a new call
    // belongs at its place by number.
    const auto add = [&](uint16_t tag, uint16_t type, uint32_t count, uint32_t value) {
        entries[n++] = {tag, type, count, value};
    };
    const bool jpeg = kind != kTiffGroup4;
    const bool colour = kind == kTiffColourJpeg;
    add(kImageWidth, kTypeLong, 1, 0);
    add(kImageLength, kTypeLong, 1, 0);
    // Three shorts need six bytes, more than the field holds, so colour stores an offset where
    // grey stores the value 8.
    if (jpeg) add(kBitsPerSample, kTypeShort, colour ? 3 : 1, colour ? kBitsPerSampleAt : 8);
    add(kCompression, kTypeShort, 1, jpeg ? 6 : 4);
    add(kPhotometric, kTypeShort, 1, colour ? 6 : (jpeg ? 1 : 0));
    add(kFillOrder, kTypeShort, 1, 1);
    add(kStripOffsets, kTypeLong, 1, kTiffHeaderBytes);
    if (colour) {
        add(kOrientation, kTypeShort, 1, 1);
        add(kSamplesPerPixel, kTypeShort, 1, 3);
    }
    add(kRowsPerStrip, kTypeLong, 1, 0);
    add(kStripByteCounts, kTypeLong, 1, 0);
    add(kXResolution, kTypeRational, 1, kXResolutionAt);
    add(kYResolution, kTypeRational, 1, kYResolutionAt);
    if (!jpeg) add(kT6Options, kTypeLong, 1, 0);
    add(kResolutionUnit, kTypeShort, 1, 2);
    if (jpeg) {
        add(kJpegProc, kTypeShort, 1, 1);
        add(kJpegInterchangeFormat, kTypeLong, 1, kTiffHeaderBytes);
        add(kJpegInterchangeFormatLength, kTypeLong, 1, 0);
        add(kJpegRestartInterval, kTypeShort, 1, 0);
        // Colour reserves room for three offsets; grey has one table, whose offset WrapTiff writes
        // into the entry itself.
        add(kJpegQTables, kTypeLong, colour ? 3 : 1, colour ? kQTablesAt : 0);
        add(kJpegDcTables, kTypeLong, colour ? 3 : 1, colour ? kDcTablesAt : 0);
        add(kJpegAcTables, kTypeLong, colour ? 3 : 1, colour ? kAcTablesAt : 0);
    }
    put16(a + kDirectoryOffset, static_cast<uint16_t>(n));
    for (int i = 0; i < n; ++i) {
        uint8_t* e = a + kEntriesAt + kEntryBytes * i;
        put16(e, entries[i].tag);
        put16(e + 2, entries[i].type);
        put32(e + 4, entries[i].count);
        if (entries[i].type == kTypeShort && entries[i].count == 1)
            put16(e + 8, static_cast<uint16_t>(entries[i].value));
        else
            put32(e + 8, entries[i].value);
    }
    // The next-directory offset after the entries stays zero.
    tiffHeaderLength = kTiffHeaderBytes;
    // WrapTiff compares this with 5 and 6 to decide whether the JPEG fields need filling.
    tiffCompression = kind == kTiffColourJpeg ? 6 : kind;
    tiffSlots.imageWidth = valueSlot(a, kImageWidth);
    tiffSlots.imageLength = valueSlot(a, kImageLength);
    tiffSlots.rowsPerStrip = valueSlot(a, kRowsPerStrip);
    tiffSlots.stripByteCounts = valueSlot(a, kStripByteCounts);
    tiffSlots.jpegLength = valueSlot(a, kJpegInterchangeFormatLength);
    tiffSlots.jpegRestartInterval = valueSlot(a, kJpegRestartInterval);
}

// Needs the header from BuildTiffHeader and the final codedWidth and codedHeight. The first four
// slots are used untested because every kind of header has those tags.
void CDocImage::WrapTiff(uint32_t length, int /*codec*/, uint16_t /*dpi*/, const uint8_t* coded) {
    uint8_t* a = tiffArea.data();
    put32(a + tiffSlots.imageWidth, codedWidth);
    put32(a + tiffSlots.imageLength, codedHeight);
    put32(a + tiffSlots.rowsPerStrip, codedHeight);
    put32(a + tiffSlots.stripByteCounts, length);
    if (tiffCompression == 5 || tiffCompression == 6) {
        if (tiffSlots.jpegLength) put32(a + tiffSlots.jpegLength, length);
        // The interval is the width in blocks of eight pixels, rounded up: 1700 gives 1707 / 8 =
        // 213.
        if (tiffSlots.jpegRestartInterval)
            put16(a + tiffSlots.jpegRestartInterval, static_cast<uint16_t>((codedWidth + 7) / 8));
    }
    // The slot less 8 is the entry's start, and 4 further on is its count. Only colour has 3
    // there, and its samples go to 306, 308 and 310.
    if (const uint16_t bps = valueSlot(a, kBitsPerSample); bps != 0 && get16(a + bps - 8 + 4) == 3) {
        const uint32_t at = a[bps] | a[bps + 1] << 8;
        for (int i = 0; i < 3; ++i) put16(a + at + 2 * i, 8);
    }
    const uint8_t* s = coded;
    // Without a stream nothing is searched, but the strip length stored above stays as given.
    if (s == nullptr) length = 0;

    // Fills the count and the value (or the three out-of-line offsets) of a table tag.
    const auto fill = [&](uint16_t tag, const TableFind& found, int64_t scan, uint32_t scanReach,
                          const int selectorBytes[3], bool highNibble) {
        const uint16_t slot = valueSlot(a, tag);
        if (slot == 0) return;
        uint8_t* countField = a + slot - 4;
        // For colour this is the reserved place, 312, 324 or 336. For grey it is 0, which fails
        // the range test below and leads to the single offset.
        const uint32_t outOfLine = a[slot] | a[slot + 1] << 8 | a[slot + 2] << 16 | static_cast<uint32_t>(a[slot + 3]) << 24;
        // With no table found, the entry points at the start of the stream, byte 512 of the file.
        if (found.count == 0) {
            put32(countField, 1);
            put32(a + slot, kTiffHeaderBytes);
            return;
        }
        // One offset per component is written only if the header names three components, its last
        // selector lies inside the stream and the 12 bytes fit the header area. The component
        // count is 9 bytes after a frame marker but 4 after a scan marker.
        if (found.count >= 2 && scan >= 0 && static_cast<uint64_t>(scan) + scanReach < length &&
            s[scan + (tag == kJpegQTables ? 9 : 4)] == 3 && outOfLine >= kBitsPerSampleAt &&
            outOfLine + 12 <= kTiffHeaderBytes) {
            put32(countField, 3);
            for (int c = 0; c < 3; ++c) {
                const uint8_t sel = s[scan + selectorBytes[c]];
                // A scan selector holds the DC identifier in its high four bits and the AC one in
                // its low four, so 0x10 means DC table 1 and AC table 0.
                const int id = highNibble ? (sel >> 4) & 0x0F : sel & 0x0F;
                // Stream positions become file positions by adding the header: a table at 25 is
                // stored as 537. An identifier that was never seen gives 0.
                put32(a + outOfLine + 4 * c, found.seen[id] ? found.byId[id] + kTiffHeaderBytes : 0);
            }
            return;
        }
        put32(countField, 1);
        put32(a + slot, found.first + kTiffHeaderBytes);
    };
    if (tiffCompression == 5 || tiffCompression == 6) {
        const StreamMarkers m = findMarkers(s, length);
        // Quantisation selectors are in the frame header, three bytes apart, so the frame position
        // is passed where the Huffman calls pass the scan. The reach of 18 or 10 is the last
        // selector's distance from its marker.
        const int qSelectors[3] = {12, 15, 18};
        fill(kJpegQTables, m.quant, m.quant.count >= 2 ? m.frame : -1, 18, qSelectors, false);
        const int hSelectors[3] = {6, 8, 10};
        fill(kJpegDcTables, m.dc, m.dc.count >= 2 ? m.scan : -1, 10, hSelectors, true);
        fill(kJpegAcTables, m.ac, m.ac.count >= 2 ? m.scan : -1, 10, hSelectors, false);
    }
}

}  // namespace kvmgr
