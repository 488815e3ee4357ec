/*
 * Composes in memory the little-endian TIFF header that stands directly in front of a stored
 * image, so the image's file offset equals the header size. buildTiffHeader picks a tag list by
 * kind, works out where each directory and value area will lie, and only then writes them through
 * writeIfd. For JPEG kinds it first runs scanJpegTables over the stream, whose stream-relative
 * offsets it turns into file offsets by adding the header size. The functions keep no state
 * between calls; sizes reserved in the layout step must match the entries written later.
 */
#include "managers/storage/tiff_headers.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace storage {
namespace {

enum TiffType : uint16_t { kByte = 1, kAscii = 2, kShort = 3, kLong = 4, kRational = 5, kUndefined = 7 };

// The first 48 bytes have a fixed layout: file header, two 8-byte rationals at 8 and 16, and the
// three bit depths at 24, which end at 30. The variable part starts with the first directory.
constexpr uint32_t kFirstIfdOffset = 48;
constexpr uint32_t kXResolutionOffset = 8;
constexpr uint32_t kYResolutionOffset = 16;
constexpr uint32_t kBitsTripleOffset = 24;

// The value is either the datum itself or the file offset of data too long for four bytes; whoever
// fills the entry decides which.
struct Entry {
    uint16_t tag;
    uint16_t type;
    uint32_t count;
    uint32_t value;
};

// memcpy allows any alignment, which the layout does not guarantee. It writes host byte order, so
// the result matches the "II" mark on a little-endian host.
void put16(uint8_t* p, uint16_t v) { std::memcpy(p, &v, 2); }
void put32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }

// Writes a directory at offset; returns the offset after it.
uint32_t writeIfd(uint8_t* out, uint32_t offset, const std::vector<Entry>& entries) {
    put16(out + offset, static_cast<uint16_t>(entries.size()));
    uint32_t at = offset + 2;
    for (const Entry& e : entries) {
        put16(out + at, e.tag);
        put16(out + at + 2, e.type);
        put32(out + at + 4, e.count);
        // A single short or byte fills only the start of the four-byte field; the rest stays zero
        // because buildTiffHeader cleared the buffer.
        if (e.type == kShort && e.count == 1)
            put16(out + at + 8, static_cast<uint16_t>(e.value));
        else if (e.type == kByte && e.count == 1)
            out[at + 8] = static_cast<uint8_t>(e.value);
        else
            put32(out + at + 8, e.value);
        at += 12;
    }
    // Zero ends the directory chain. The private and document type directories are reached through
    // tags of the first one, not through this link.
    put32(out + at, 0);
    return at + 4;
}

// Must agree with what writeIfd writes, since offsets are computed from it beforehand: 12 entries
// take 2 + 144 + 4 = 150 bytes.
uint32_t ifdBytes(size_t entries) { return static_cast<uint32_t>(2 + 12 * entries + 4); }

}  // namespace

// Kind 6 is recorded at half the resolution, 200 becoming 100; an odd value rounds down.
uint16_t headerResolution(uint16_t kind, uint16_t resolution) {
    return kind == 6 ? static_cast<uint16_t>(resolution / 2) : resolution;
}

// Kind 8 becomes 6 on either side, kind 5 only on the rear; the others pass through.
uint16_t recordedKind(uint16_t kind, bool rear) {
    if (kind == 8) return 6;
    if (rear && kind == 5) return 6;
    return kind;
}

// Walks the marker segments up to the first scan and notes where each table's content begins,
// counted from the start of the stream. Data without a JPEG start marker returns the untouched
// defaults, and a malformed segment ends the walk with what was found so far.
JpegTables scanJpegTables(const uint8_t* data, size_t length) {
    JpegTables tables;
    if (!data || length < 4 || data[0] != 0xFF || data[1] != 0xD8) return tables;
    size_t at = 2;
    while (at + 4 <= length) {
        if (data[at] != 0xFF) break;
        const uint8_t marker = data[at + 1];
        if (marker == 0xFF) {  // fill byte
            ++at;
            continue;
        }
        // Coded image data follows the start of scan and has no segment lengths to step over.
        if (marker == 0xD9 || marker == 0xDA) break;  // end of image, start of scan
        // The length is big-endian and counts its own two bytes, so less than 2 is invalid. Bytes
        // 00 43 give 67: the length, one table's id byte and its 64 values.
        const size_t segment = static_cast<size_t>(data[at + 2]) << 8 | data[at + 3];
        if (segment < 2 || at + 2 + segment > length) break;
        const size_t body = at + 4;
        const size_t end = at + 2 + segment;
        if (marker == 0xDB) {
            // One segment may carry several tables. The high half of the first byte selects 16-bit
            // values, which double the size to 128; the low half is the table number. The noted
            // offset skips this byte, and a later table of the same number replaces an earlier
            // one.
            for (size_t p = body; p < end;) {
                const uint8_t pq = data[p] >> 4, tq = data[p] & 0x0F;
                const size_t bytes = pq ? 128 : 64;
                // A table its segment cuts short is none: its tag would point past the stream.
                if (p + 1 + bytes > end) break;
                if (tq < 4) tables.quantization[tq] = static_cast<int32_t>(p + 1);
                p += 1 + bytes;
            }
        } else if (marker == 0xC4) {
            // A Huffman table is an id byte, 16 code counts and as many values as the counts add
            // up to: counts totalling 12 make it 29 bytes long. The noted offset points at the
            // counts.
            for (size_t p = body; p + 17 <= end;) {
                const uint8_t tc = data[p] >> 4, th = data[p] & 0x0F;
                size_t values = 0;
                for (size_t i = 1; i <= 16; ++i) values += data[p + i];
                if (p + 17 + values > end) break;
                if (th < 4) (tc == 0 ? tables.dc : tables.ac)[th] = static_cast<int32_t>(p + 1);
                p += 17 + values;
            }
        } else if (marker >= 0xC0 && marker <= 0xC3 && body + 6 <= end) {
            // In a frame header the component count follows one byte of precision and two each of
            // height and width.
            tables.components = data[body + 5];
        }
        // The next marker is found from the segment length, however far the table loops got.
        at = end;
    }
    return tables;
}

// Fills exactly headerSize bytes at out, zeroing them first; later steps rely on those zeros for
// padding, unused slots and string ends. The caller must provide a headerSize that covers all the
// areas laid out below.
void buildTiffHeader(const TiffHeaderOptions& options, const TiffImageInfo& image, uint8_t* out) {
    const uint32_t size = options.headerSize;
    std::memset(out, 0, size);
    out[0] = 'I';
    out[1] = 'I';
    put16(out + 2, 42);
    put32(out + 4, kFirstIfdOffset);
    const uint16_t resolution = headerResolution(options.kind, options.resolution);
    put32(out + kXResolutionOffset, resolution);
    put32(out + kXResolutionOffset + 4, 1);
    put32(out + kYResolutionOffset, resolution);
    put32(out + kYResolutionOffset + 4, 1);

    // Defaults, adjusted per kind below.
    uint32_t bits = 8, compression = 3, photometric = 0, orientation = 1, t4 = 1;
    // Each list is in ascending order, as TIFF requires of a directory. An unlisted kind leaves it
    // empty, so only the optional private and document type entries are written.
    std::vector<uint16_t> tags;
    const uint16_t kind = options.kind;
    const bool jpeg = kind == 5 || kind == 6 || kind == 8;
    if (kind == 1 || kind == 37 || kind == 38) {
        tags = {256, 257, 258, 259, 262, 266, 273, 274, 278, 279, 282, 283, 293, 296};
        compression = 1;
        photometric = 1;
        if (kind == 1)
            bits = 1;
        else
            orientation = 7;
    } else if (kind == 2 || kind == 3) {
        // Kinds 2 and 3 differ only in tag 292: 0 for one-dimensional Group 3 coding, 1 for
        // two-dimensional.
        tags = {256, 257, 259, 262, 266, 273, 278, 279, 282, 283, 292, 296};
        if (kind == 2) t4 = 0;
    } else if (kind == 4) {
        tags = {256, 257, 259, 262, 266, 273, 278, 279, 282, 283, 293, 296};
        compression = 4;
    } else if (kind == 5 || kind == 6) {
        tags = {256, 257, 258, 259, 262, 266, 273, 278, 279, 282, 283, 296, 512, 513, 514, 515, 519, 520, 521};
        compression = 6;
        photometric = 1;
    } else if (kind == 8) {
        // Kind 8 is the colour JPEG case: unlike 5 and 6 it adds orientation and three samples per
        // pixel, and is marked YCbCr.
        tags = {256, 257, 258, 259, 262, 266, 273, 274, 277, 278, 279, 282, 283, 296, 512, 513, 514, 515, 519, 520, 521};
        compression = 6;
        photometric = 6;
    }

    // These counts must equal the entries pushed into priv further down, or the value area would
    // not start where the directory ends. Signing with quality mode 2 gives 11 + 10 = 21 entries.
    const size_t qualityEntries = options.qualityMode == 1 ? 6 : options.qualityMode == 2 ? 10 : 0;
    const size_t privateEntries = options.privateTags ? (options.signing ? 11 : 1) + qualityEntries : 0;
    const size_t firstEntries = tags.size() + (options.privateTags ? 1 : 0) + (options.documentTypeTag ? 1 : 0);
    // Areas are stacked in order, each starting where the last ends. Kind 2 with private and
    // document type tags but no signing or quality has 14 first entries: the private directory
    // lies at 48 + 174 = 222, the document type directory at 240, and the end is 258.
    const uint32_t privateIfd = kFirstIfdOffset + ifdBytes(firstEntries);
    uint32_t valueArea = privateIfd + (options.privateTags ? ifdBytes(privateEntries) : 0);
    const uint32_t qualityValues = valueArea;
    if (options.privateTags) valueArea += options.qualityMode == 1 ? 130 : options.qualityMode == 2 ? 262 : 0;
    const uint32_t namesOffset = valueArea;
    if (options.privateTags && options.signing) valueArea += 3 * (kSecurityNameChars + 1);
    const uint32_t docTypeIfd = valueArea;
    if (options.documentTypeTag) valueArea += ifdBytes(1);
    const uint32_t tableSlots = valueArea;  // three 12-byte slots for the JPEG table tags
    if (jpeg) valueArea += 36;

    const uint32_t length = image.length;
    // With one component the tag's single value is itself the table's file offset; with three it
    // is the offset of a slot listing one per component. If a single-component table is missing,
    // the value stays on its slot, which remains zero.
    uint32_t tableValue[3] = {tableSlots, tableSlots + 12, tableSlots + 24};
    uint32_t tableCount = 1;
    if (jpeg) {
        const JpegTables found = scanJpegTables(image.data, length);
        const std::array<int32_t, 4>* lists[3] = {&found.quantization, &found.dc, &found.ac};
        // No frame header, reported as 0, counts as one component, and four are limited to three.
        // Two also use the three-entry form.
        const int components = std::clamp(found.components, 1, 3);
        tableCount = components == 1 ? 1 : 3;
        for (int t = 0; t < 3; ++t) {
            const auto& list = *lists[t];
            if (components == 1) {
                // Moves from stream to file position: a table at 25 behind a 512-byte header is at
                // 537.
                if (list[0] >= 0) tableValue[t] = size + static_cast<uint32_t>(list[0]);
            } else {
                // Luminance takes table 0, both chroma components table 1 (or 0 when it is alone).
                for (int c = 0; c < 3; ++c) {
                    const int table = c == 0 ? 0 : (list[1] >= 0 ? 1 : 0);
                    // Each tag owns 12 bytes and each component 4 within them, so the second
                    // component of the AC list is at tableSlots + 28. An absent table is written
                    // as 0.
                    put32(out + tableSlots + 12 * t + 4 * c, list[table] >= 0 ? size + list[table] : 0);
                }
            }
        }
    }
    // Three shorts take six bytes and cannot sit inside an entry, so tag 258 points here for this
    // kind.
    if (kind == 8) {
        put16(out + kBitsTripleOffset, 8);
        put16(out + kBitsTripleOffset + 2, 8);
        put16(out + kBitsTripleOffset + 4, 8);
    }

    std::vector<Entry> entries;
    // A tag added to a list needs a case here as well, since the default adds nothing and the
    // directory would come out shorter than the space reserved.
    for (const uint16_t tag : tags) {
        switch (tag) {
            case 256: entries.push_back({256, kLong, 1, image.width}); break;
            case 257: entries.push_back({257, kLong, 1, image.height}); break;
            case 258:
                entries.push_back(kind == 8 ? Entry{258, kShort, 3, kBitsTripleOffset} : Entry{258, kShort, 1, bits});
                break;
            case 259: entries.push_back({259, kShort, 1, compression}); break;
            case 262: entries.push_back({262, kShort, 1, photometric}); break;
            case 266: entries.push_back({266, kShort, 1, 1}); break;
            // The image is one strip starting right after the header, hence rows per strip equal
            // to the height. For JPEG kinds 513 and 514 repeat this offset and length.
            case 273: entries.push_back({273, kLong, 1, size}); break;
            case 274: entries.push_back({274, kShort, 1, orientation}); break;
            case 277: entries.push_back({277, kShort, 1, 3}); break;
            case 278: entries.push_back({278, kLong, 1, image.height}); break;
            case 279: entries.push_back({279, kLong, 1, length}); break;
            case 282: entries.push_back({282, kRational, 1, kXResolutionOffset}); break;
            case 283: entries.push_back({283, kRational, 1, kYResolutionOffset}); break;
            case 292: entries.push_back({292, kLong, 1, t4}); break;
            case 293: entries.push_back({293, kLong, 1, 0}); break;
            case 296: entries.push_back({296, kShort, 1, 2}); break;
            case 512: entries.push_back({512, kShort, 1, 1}); break;
            case 513: entries.push_back({513, kLong, 1, size}); break;
            case 514: entries.push_back({514, kLong, 1, length}); break;
            case 515: entries.push_back({515, kShort, 1, 0}); break;
            case 519: entries.push_back({519, kLong, tableCount, tableValue[0]}); break;
            case 520: entries.push_back({520, kLong, tableCount, tableValue[1]}); break;
            case 521: entries.push_back({521, kLong, tableCount, tableValue[2]}); break;
            default: break;
        }
    }
    // Both numbers are above every tag in the lists, so appending them in this order keeps the
    // directory sorted.
    if (options.privateTags) entries.push_back({33885, kLong, 1, privateIfd});
    if (options.documentTypeTag) entries.push_back({50701, kLong, 1, docTypeIfd});
    writeIfd(out, kFirstIfdOffset, entries);

    if (options.privateTags) {
        std::vector<Entry> priv;
        if (options.qualityMode != 0) {
            // 82 bytes of record text, four 12-byte flag sets, then in mode 2 the masks and measurements.
            std::memcpy(out + qualityValues, image.qualityRecord.data(), image.qualityRecord.size());
            std::memcpy(out + qualityValues + 82, image.qualityEnabled.data(), 12);
            std::memcpy(out + qualityValues + 94, image.qualityDetected.data(), 12);
            priv.push_back({784, kByte, 1, 3});
            priv.push_back({785, kAscii, 81, qualityValues});
            // The four sets lie at 82, 94, 106 and 118 within the quality area. Only the first two
            // are copied; the others stay zero from the initial clearing.
            for (uint16_t n = 0; n < 4; ++n)
                priv.push_back({static_cast<uint16_t>(786 + n), kUndefined, 12, qualityValues + 82u + 12u * n});
            if (options.qualityMode == 2) {
                // Three bytes fit inside the entry, so they are packed into its value instead of
                // being given an offset.
                uint32_t inlineEnabled = 0, inlineDetected = 0;
                std::memcpy(&inlineEnabled, image.x9100Enabled.data(), 3);
                std::memcpy(&inlineDetected, image.x9100Detected.data(), 3);
                // 66 bytes from 138 end at 204, where the 57 measurement bytes begin; those end at
                // 261, within the 262 reserved.
                std::memcpy(out + qualityValues + 138, image.x9100MaskTable.data(), 66);
                std::memcpy(out + qualityValues + 204, image.x9100Measurements.data(), 57);
                priv.push_back({790, kUndefined, 3, inlineEnabled});
                priv.push_back({791, kUndefined, 3, inlineDetected});
                priv.push_back({792, kUndefined, 66, qualityValues + 138});
                priv.push_back({793, kUndefined, 57, qualityValues + 204});
            }
        }
        priv.push_back({1039, kByte, 1, options.signing ? 1u : 0u});
        if (options.signing) {
            const uint32_t imagePad = length & 1;
            // The header records positions only; the signature and certificate must be placed
            // there by whoever writes the file. Both start after padding to even lengths: a
            // 512-byte header and 1001 image bytes put the signature at 1514, and with 127
            // signature bytes the certificate is at 1642.
            const uint32_t signatureAt = size + length + imagePad;
            const uint32_t certificateAt = signatureAt + image.signatureLength + (image.signatureLength & 1);
            for (uint32_t n = 0; n < 3; ++n) {
                uint8_t* field = out + namesOffset + n * (kSecurityNameChars + 1);
                // Names are padded with spaces to a fixed width and cut at that width if longer.
                // The extra byte after each stays zero and is not included in the entry's count.
                std::memset(field, ' ', kSecurityNameChars);
                const auto& name = image.names[n];
                for (size_t i = 0; i < kSecurityNameChars && name[i] != '\0'; ++i) field[i] = static_cast<uint8_t>(name[i]);
                priv.push_back({static_cast<uint16_t>(1040 + n), kAscii, kSecurityNameChars,
                                namesOffset + n * static_cast<uint32_t>(kSecurityNameChars + 1)});
            }
            priv.push_back({1043, kByte, 1, 4});
            priv.push_back({1044, kLong, 1, 160});
            priv.push_back({1045, kUndefined, image.signatureLength, signatureAt});
            // One more than the offset in tag 273: 513 for a 512-byte header.
            priv.push_back({1046, kLong, 1, size + 1u});
            priv.push_back({1047, kLong, 1, length});
            priv.push_back({1048, kByte, 1, image.certificateInfo});
            priv.push_back({1049, kUndefined, image.certificateLength, certificateAt});
        }
        writeIfd(out, privateIfd, priv);
    }
    if (options.documentTypeTag) writeIfd(out, docTypeIfd, {{1280, kLong, 1, image.documentType}});
}

}  // namespace storage
