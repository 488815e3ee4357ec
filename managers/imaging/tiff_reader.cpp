#include "managers/imaging/tiff_reader.h"

#include <algorithm>
#include <cstring>
#include <optional>

namespace kvmgr {

namespace {

constexpr int32_t kTiffHeaderLength = 8;
constexpr uint16_t kTiffMagic = 42;
constexpr int32_t kEntryBytes = 12;

enum TiffType : uint16_t { kTypeByte = 1, kTypeAscii = 2, kTypeShort = 3, kTypeLong = 4 };

enum Tag : uint16_t {
    kImageWidth = 256, kImageLength = 257, kBitsPerSample = 258, kCompression = 259,
    kPhotometric = 262, kThresholding = 263, kFillOrder = 266, kDocumentName = 269,
    kImageDescription = 270, kMake = 271, kModel = 272, kStripOffsets = 273,
    kSamplesPerPixel = 277, kRowsPerStrip = 278, kStripByteCounts = 279, kXResolution = 282,
    kYResolution = 283, kPageName = 285, kXPosition = 286, kYPosition = 287, kT4Options = 292,
    kT6Options = 293, kResolutionUnit = 296, kSoftware = 305, kDateTime = 306, kArtist = 315,
    kHostComputer = 316, kJpegTables = 347, kJpegProc = 512, kJpegInterchangeFormat = 513,
    kJpegInterchangeFormatLength = 514, kJpegRestartInterval = 515, kJpegQTables = 519,
    kJpegDCTables = 520, kJpegACTables = 521, kCopyright = 33432,
    kMirevaleImageQualitySecurity = 33885, kMirevaleDocType = 50701,
};

struct TagName {
    uint16_t tag;
    const char* name;
};
constexpr TagName kTagNames[] = {
    {kImageWidth, "ImageWidth"}, {kImageLength, "ImageLength"}, {kBitsPerSample, "BitsPerSample"},
    {kCompression, "Compression"}, {kPhotometric, "PhotometricInterpretation"},
    {kThresholding, "Thresholding"}, {kFillOrder, "FillOrder"}, {kDocumentName, "DocumentName"},
    {kImageDescription, "ImageDescription"}, {kMake, "Make"}, {kModel, "Model"},
    {kStripOffsets, "StripOffsets"}, {kSamplesPerPixel, "SamplesPerPixel"},
    {kRowsPerStrip, "RowsPerStrip"}, {kStripByteCounts, "StripByteCounts"},
    {kXResolution, "XResolution"}, {kYResolution, "YResolution"}, {kPageName, "PageName"},
    {kXPosition, "XPosition"}, {kYPosition, "YPosition"}, {kT4Options, "T4Options"},
    {kT6Options, "T6Options"}, {kResolutionUnit, "ResolutionUnit"}, {kSoftware, "Software"},
    {kDateTime, "DateTime"}, {kArtist, "Artist"}, {kHostComputer, "HostComputer"},
    {kJpegTables, "JPEGTables"}, {kJpegProc, "JPEGProc"},
    {kJpegInterchangeFormat, "JPEGInterchangeFormat"},
    {kJpegInterchangeFormatLength, "JPEGInterchangeFormatLength"},
    {kJpegRestartInterval, "JPEGRestartInterval"}, {kJpegQTables, "JPEGQTables"},
    {kJpegDCTables, "JPEGDCTables"}, {kJpegACTables, "JPEGACTables"}, {kCopyright, "Copyright"},
    {kMirevaleImageQualitySecurity, "MirevaleImageQualitySecurity"},
    {kMirevaleDocType, "MirevaleDocType"},
};

// Tags of the nested image-quality directory.
enum QualityTag : uint16_t {
    kQ784 = 784, kQ785 = 785, kQ786 = 786, kQ789 = 789, kQ1039 = 1039, kQ1040 = 1040,
    kQ1042 = 1042, kQ1043 = 1043, kQ1044 = 1044, kQ1045 = 1045, kQ1046 = 1046, kQ1047 = 1047,
    kQ1048 = 1048, kQ1049 = 1049,
};

std::string asText(const std::vector<uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

template <std::size_t N>
void fillFixed(std::array<char, N>& field, const std::vector<uint8_t>& bytes) {
    field.fill(0);
    // A text outside the file reads as nothing (and an empty vector has no data to copy from).
    if (!bytes.empty()) std::memcpy(field.data(), bytes.data(), std::min(N, bytes.size()));
}

}  // namespace

std::string TiffTagName(uint16_t tag) {
    for (const TagName& t : kTagNames)
        if (t.tag == tag) return t.name;
    return "Tag" + std::to_string(tag);
}

// ---- Clipped reads ------------------------------------------------------------------

uint16_t CTIFFObject::to16(const uint8_t* p) const {
    return littleEndian ? static_cast<uint16_t>(p[0] | p[1] << 8) : static_cast<uint16_t>(p[0] << 8 | p[1]);
}

uint32_t CTIFFObject::to32(const uint8_t* p) const {
    return littleEndian ? (p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24)
                        : (static_cast<uint32_t>(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]);
}

int32_t CTIFFObject::readBlock(uint8_t* out, int32_t n) {
    std::memset(out, 0, static_cast<std::size_t>(std::max(0, n)));
    if (buffer == nullptr || n <= 0 || position < 0 || position >= length) return 0;
    const int32_t taken = std::min(n, length - position);
    std::memcpy(out, buffer + position, static_cast<std::size_t>(taken));
    position += taken;
    return taken;
}

uint8_t CTIFFObject::readByte() {
    uint8_t b[1];
    readBlock(b, 1);
    return b[0];
}

uint16_t CTIFFObject::read16() {
    uint8_t b[2];
    readBlock(b, 2);
    return to16(b);
}

uint32_t CTIFFObject::read32() {
    uint8_t b[4];
    readBlock(b, 4);
    return to32(b);
}

bool CTIFFObject::seek(uint32_t offset) {
    if (!inside(offset)) return false;
    position = static_cast<int32_t>(offset);
    return true;
}

TiffDirectoryEntry CTIFFObject::readEntry() {
    TiffDirectoryEntry e;
    e.tag = read16();
    e.type = read16();
    e.count = read32();
    readBlock(e.fieldBytes.data(), 4);
    const uint8_t* field = e.fieldBytes.data();
    e.field = to32(field);
    if (e.type == kTypeByte && e.count <= 4)
        e.value = field[0];
    else if (e.type == kTypeShort && e.count <= 2)
        e.value = to16(field);
    else
        e.value = e.field;
    return e;
}

std::vector<uint8_t> CTIFFObject::bytesAt(uint32_t offset, uint64_t n) const {
    if (!inside(offset)) return {};
    const uint64_t available = static_cast<uint64_t>(length) - offset;
    const auto taken = static_cast<std::size_t>(std::min(n, available));
    return {buffer + offset, buffer + offset + taken};
}

std::vector<uint8_t> CTIFFObject::textBytes(const TiffDirectoryEntry& e, uint64_t n) const {
    if (e.type == kTypeAscii && e.count <= 4) {
        const auto taken = static_cast<std::size_t>(std::min<uint64_t>(n, e.count));
        return {e.fieldBytes.begin(), e.fieldBytes.begin() + taken};
    }
    return bytesAt(e.field, n);
}

// ---- First directory ---------------------------------------------------------------------

CTIFF60::CTIFF60(const uint8_t* data, int32_t bufferLength) {
    if (data == nullptr) return;
    buffer = data;
    length = std::max(0, bufferLength);
    if (length < kTiffHeaderLength) return;
    readBlock(header.data(), kTiffHeaderLength);
    const bool intel = header[0] == 'I' && header[1] == 'I' && (header[2] | header[3] << 8) == kTiffMagic;
    const bool motorola = header[0] == 'M' && header[1] == 'M' && (header[2] << 8 | header[3]) == kTiffMagic;
    if (!intel && !motorola) return;
    littleEndian = intel ? 1 : 0;
    valid = 1;
    const uint32_t first = to32(header.data() + 4);
    if (seek(first)) firstIfdPosition = static_cast<int32_t>(first);
    ParseDirectory();
    countChain(first);
}

void CTIFF60::countChain(uint32_t offset) {
    ifdCount = 0;
    while (offset != 0 && inside(offset) && ifdCount < kTiffMaxChain) {
        ++ifdCount;
        position = static_cast<int32_t>(offset);
        const uint16_t n = read16();
        position = static_cast<int32_t>(std::min<int64_t>(length, int64_t{position} + int64_t{kEntryBytes} * n));
        offset = read32();
    }
}

std::vector<uint32_t> CTIFF60::readList(const TiffDirectoryEntry& e, bool bitsPerSampleList) {
    const uint32_t size = (bitsPerSampleList || e.type == kTypeShort) ? 2 : 4;
    const std::vector<uint8_t> bytes = bytesAt(e.field, uint64_t{e.count} * size);
    std::vector<uint32_t> out;
    out.reserve(bytes.size() / size);
    for (std::size_t i = 0; i + size <= bytes.size(); i += size)
        out.push_back(size == 2 ? to16(bytes.data() + i) : to32(bytes.data() + i));
    return out;
}

float CTIFF60::rationalAt(uint32_t offset) const {
    const std::vector<uint8_t> bytes = bytesAt(offset, 8);
    if (bytes.size() < 8) return 0.0f;
    const uint32_t numerator = to32(bytes.data()), denominator = to32(bytes.data() + 4);
    // A zero denominator has no value: kept as 0.
    return denominator == 0 ? 0.0f : static_cast<float>(numerator) / static_cast<float>(denominator);
}

void CTIFF60::ParseDirectory() {
    const int16_t count = static_cast<int16_t>(read16());
    entryCount = count;
    if (count > kTiffMaxEntries || count < 0) valid = 0;
    // The image-quality directory the last of its tags names: read once, after
    // the loop (each tag's reading would replace the one before, and a file of
    // such tags would cost a nested directory per entry).
    std::optional<uint32_t> qualityOffset;
    for (int32_t i = 0; i < count; ++i) {
        const int32_t at = position;
        // Past the buffer's end every entry reads as zeros, a tag that is not
        // stored: once no more are recorded, the rest of the count changes
        // nothing.
        if (at >= length && entries.size() >= kTiffRecordedEntries) break;
        const TiffDirectoryEntry e = readEntry();
        if (entries.size() < kTiffRecordedEntries) entries.push_back({e.tag, at, TiffTagName(e.tag)});
        const auto text = [&] { return asText(textBytes(e, e.count)); };
        // A list whose values fit in the entry's four bytes is stored as its value.
        const auto fits = [&](uint32_t size) { return uint64_t{e.count} * size <= 4; };
        switch (e.tag) {
        case kImageWidth: imageWidth = static_cast<uint16_t>(e.value); break;
        case kImageLength: imageLength = static_cast<uint16_t>(e.value); break;
        case kBitsPerSample:
            bitsPerSample = static_cast<uint16_t>(e.value);
            bitsPerSampleList.clear();
            if (e.count > 2)
                for (uint32_t v : readList(e, true)) bitsPerSampleList.push_back(static_cast<uint16_t>(v));
            if (!bitsPerSampleList.empty()) bitsPerSample = bitsPerSampleList[0];
            break;
        case kCompression: compression = static_cast<uint16_t>(e.value); break;
        case kPhotometric: photometric = static_cast<uint16_t>(e.value); break;
        case kThresholding: thresholding = static_cast<uint16_t>(e.value); break;
        case kFillOrder: fillOrder = static_cast<uint16_t>(e.value); break;
        case kDocumentName: documentName = text(); break;
        case kImageDescription: imageDescription = text(); break;
        case kMake: make = text(); break;
        case kModel: model = text(); break;
        case kPageName: pageName = text(); break;
        case kSoftware: software = text(); break;
        case kDateTime: dateTime = text(); break;
        case kArtist: artist = text(); break;
        case kHostComputer: hostComputer = text(); break;
        case kStripOffsets:
        case kStripByteCounts: {
            const bool offsets = e.tag == kStripOffsets;
            std::vector<uint32_t>& list = offsets ? stripOffsets : stripByteCounts;
            list.clear();
            if (e.count > 1 && !fits(e.type == kTypeShort ? 2 : 4)) list = readList(e, false);
            const uint32_t first = list.empty() ? e.value : list[0];
            (offsets ? stripOffset : stripByteCount) = first;
            break;
        }
        case kSamplesPerPixel: samplesPerPixel = static_cast<uint16_t>(e.value); break;
        case kRowsPerStrip: rowsPerStrip = e.type == kTypeShort ? static_cast<uint16_t>(e.value) : e.value; break;
        case kXResolution: xResolution = rationalAt(e.field); break;
        case kYResolution: yResolution = rationalAt(e.field); break;
        case kXPosition: xPosition = rationalAt(e.field); break;
        case kYPosition: yPosition = rationalAt(e.field); break;
        case kT4Options: t4Options = e.value; break;
        case kT6Options: t6Options = e.value; break;
        case kResolutionUnit: resolutionUnit = static_cast<uint16_t>(e.value); break;
        case kJpegTables: jpegTables = e.value; break;
        case kJpegProc: jpegProc = static_cast<uint16_t>(e.value); break;
        case kJpegInterchangeFormat: jpegInterchangeFormat = e.value; break;
        case kJpegInterchangeFormatLength: jpegInterchangeFormatLength = e.value; break;
        case kJpegRestartInterval: jpegRestartInterval = static_cast<uint16_t>(e.value); break;
        case kJpegQTables: jpegQTables = e.value; break;
        case kJpegDCTables: jpegDCTables = e.value; break;
        case kJpegACTables: jpegACTables = e.value; break;
        case kCopyright: {
            const std::string s = text();
            copyright = s.substr(0, s.find('\0'));
            break;
        }
        case kMirevaleImageQualitySecurity:
        case kMirevaleDocType: qualityOffset = e.field; break;
        default: break;
        }
    }
    if (qualityOffset) imageQuality = std::make_unique<CTIFFMirevaleIQSD>(length, buffer, *qualityOffset, littleEndian);
}

// ---- Nested image-quality directory ---------------------------------------------------

CTIFFMirevaleIQSD::CTIFFMirevaleIQSD(int32_t bufferLength, const uint8_t* data, uint32_t offset,
                                     uint8_t littleEndianOrder) {
    buffer = data;
    length = std::max(0, bufferLength);
    littleEndian = littleEndianOrder;
    seek(offset);
    ParseDirectory();
}

void CTIFFMirevaleIQSD::ParseDirectory() {
    const int16_t count = static_cast<int16_t>(read16());
    // Entries past the buffer's end read as zeros, a tag that is not stored.
    for (int32_t i = 0; i < count && position < length; ++i) {
        const TiffDirectoryEntry e = readEntry();
        const auto fixed = [&](std::size_t size) { return textBytes(e, std::min<uint64_t>(e.count, size)); };
        if (e.tag == kQ784) {
            value784 = static_cast<uint8_t>(e.value);
        } else if (e.tag == kQ785) {
            fillFixed(text785, fixed(text785.size()));
        } else if (e.tag >= kQ786 && e.tag <= kQ789) {
            fillFixed(texts786[e.tag - kQ786], fixed(12));
        } else if (e.tag == kQ1039) {
            value1039 = static_cast<uint8_t>(e.value);
        } else if (e.tag >= kQ1040 && e.tag <= kQ1042) {
            fillFixed(texts1040[e.tag - kQ1040], fixed(18));
        } else if (e.tag == kQ1043) {
            value1043 = static_cast<uint8_t>(e.value);
        } else if (e.tag == kQ1044) {
            value1044 = e.value;
        } else if (e.tag == kQ1045) {
            block1045 = bytesAt(e.field, e.count);
        } else if (e.tag == kQ1046) {
            offset1046 = e.field;
            address1046 = (e.field > 0 && inside(e.field)) ? buffer + e.field - 1 : nullptr;
        } else if (e.tag == kQ1047) {
            value1047 = e.value;
        } else if (e.tag == kQ1048) {
            value1048 = static_cast<uint8_t>(e.value);
        } else if (e.tag == kQ1049) {
            block1049 = bytesAt(e.field, e.count);
        }
    }
}

}  // namespace kvmgr
