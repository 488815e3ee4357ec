/*
 * Parses little-endian TIFF data held in memory and produces two things from it: a Group 4 image
 * behind a fixed new header, or the bare JPEG stream of an image wrapped in TIFF. TIFF_FileReader
 * reads the header, then follows the chain of directories, each of which owns its tags; every step
 * checks its range against the data length before copying. KalvueImageUtility takes the first
 * directory, finds compression and strip through FindTag, and writes to output_ once all checks
 * have passed. CanonTiffHeaderMaker starts from a complete default header, so the tags the source
 * lacks keep usable values.
 */
#include "plugin/support/tiff_header.h"

#include <cstring>
#include <set>

#include "plugin/support/call_logger.h"

namespace {

// Both bytes are equal, so the mark reads the same in either byte order and can be tested before
// the order is known.
constexpr uint16_t kLittleEndian = 0x4949;  // "II"
constexpr uint16_t kTiffMagic = 42;
constexpr size_t kEntrySize = 12;
// Layout of the fixed header: the directory starts at 8 with a two-byte count, so the entries
// start at 10. Fourteen entries of 12 bytes end at 178, and the next-directory offset takes 178 to
// 181. The two resolutions, 8 bytes each, lie behind that at 192 and 208. A change to the entry
// count has to keep these ranges apart.
constexpr uint32_t kCanonDirectoryOffset = 8;
constexpr uint16_t kCanonEntryCount = 14;
constexpr size_t kCanonEntriesAt = 10;
constexpr size_t kCanonXResolutionAt = 192;
constexpr size_t kCanonYResolutionAt = 208;
constexpr uint32_t kCompressionGroup4 = 4;

constexpr const char* kTextInvalidHeaderType = "Invalid header type. Returning.";
constexpr const char* kTextReadFailed = "ReadFailed. Returning.";
constexpr const char* kTextNoOffset = "Offset Tag not found. Returning.";
constexpr const char* kTextNoCompression = "Compression Tag not found. Returning.";
constexpr const char* kTextNotGroup4 = "This image doesn't appear to be Tiff-G4. Returning.";
constexpr const char* kTextNotJpeg = "This image doesn't appear to be JPEG. Returning.";
constexpr const char* kTextNoLength = "Strip length Tag not found. Returning.";
constexpr const char* kTextStripOutside = "The strip lies outside the image. Returning.";
constexpr const char* kTextNoJpegStream = "The strip is not a JPEG stream. Returning.";

uint16_t tiffLe16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
// The top byte is widened to unsigned before the shift, because a value of 0x80 or more shifted by
// 24 would not fit a signed int.
uint32_t tiffLe32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }
void put16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
void put32(uint8_t* p, uint32_t v) {
    put16(p, static_cast<uint16_t>(v));
    put16(p + 2, static_cast<uint16_t>(v >> 16));
}

// Compares with the space left instead of adding offset and size, so huge values cannot wrap
// around. With length 100, offset 90 and size 10 pass and size 11 fails; offset 101 fails before
// the subtraction is reached. A size of 0 at the very end is inside.
bool inside(size_t length, uint64_t offset, uint64_t size) { return offset <= length && size <= length - offset; }

// Bytes per value of a type; 0 for types the reader does not know.
uint32_t typeSize(uint16_t type) {
    switch (type) {
    case kTiffByte: case kTiffAscii: case kTiffSByte: case kTiffUndefined: return 1;
    case kTiffShort: case kTiffSShort: return 2;
    case kTiffLong: case kTiffSLong: case kTiffFloat: return 4;
    case kTiffRational: case kTiffSRational: case kTiffDouble: return 8;
    // An entry of an unknown type thus counts as zero bytes, and TIFF_Tag::Read keeps it without
    // following its offset.
    default: return 0;
    }
}

// Where the strip lies, by the JPEG interchange tags first.
struct Strip {
    const TIFF_Tag* offset = nullptr;
    const TIFF_Tag* length = nullptr;
};

// A member stays null when neither of its tags is present, so callers test each before use. The
// pointers belong to the directory and are valid as long as its tags are.
Strip findStrip(const TIFF_ImageFileDirectory& directory) {
    Strip strip;
    strip.offset = directory.FindTag(kTagJpegInterchangeFormat);
    if (!strip.offset) strip.offset = directory.FindTag(kTagStripOffsets);
    strip.length = directory.FindTag(kTagJpegInterchangeFormatLength);
    if (!strip.length) strip.length = directory.FindTag(kTagStripByteCounts);
    return strip;
}

}  // namespace

void TIFF_TagBase::Reset() {
    read_ = false;
    errors_.clear();
}

void TIFF_ImageFileHeader::Reset() {
    TIFF_TagBase::Reset();
    raw_.fill(0);
}

bool TIFF_ImageFileHeader::Read(const uint8_t* file, size_t length, uint64_t offset) {
    Reset();
    if (!inside(length, offset, raw_.size())) {
        errors_.push_back("The header lies outside the file.");
        return false;
    }
    std::memcpy(raw_.data(), file + offset, raw_.size());
    // Set before the content is judged: a header that was copied but turned down still counts as
    // read, and its raw bytes stay available.
    read_ = true;
    if (ByteOrder() != kLittleEndian || Magic() != kTiffMagic) {
        errors_.push_back("Not a little-endian TIFF.");
        return false;
    }
    return true;
}

size_t TIFF_ImageFileHeader::GetRawFields(const uint8_t** fields) const {
    *fields = raw_.data();
    return raw_.size();
}

uint16_t TIFF_ImageFileHeader::ByteOrder() const { return tiffLe16(raw_.data()); }
uint16_t TIFF_ImageFileHeader::Magic() const { return tiffLe16(raw_.data() + 2); }
uint32_t TIFF_ImageFileHeader::FirstDirectory() const { return tiffLe32(raw_.data() + 4); }

void TIFF_Tag::Reset() {
    TIFF_TagBase::Reset();
    raw_.fill(0);
    text_.clear();
    numerator_ = denominator_ = 0;
}

bool TIFF_Tag::Read(const uint8_t* file, size_t length, uint64_t offset) {
    Reset();
    if (!inside(length, offset, raw_.size())) {
        errors_.push_back("The entry lies outside the file.");
        return false;
    }
    std::memcpy(raw_.data(), file + offset, raw_.size());
    // The product is taken in 64 bits. A count of 0x20000000 rationals would come to 0 in 32 bits
    // and pass for a value stored in the entry.
    const uint64_t bytes = static_cast<uint64_t>(Count()) * typeSize(Type());
    const uint8_t* values = raw_.data() + 8;
    // Up to four bytes of values sit in the entry itself, at bytes 8 to 11; anything larger is
    // stored elsewhere and the field holds its offset. One SHORT takes 2 bytes and stays inside,
    // one RATIONAL takes 8 and is followed. The range is checked before the pointer moves.
    if (bytes > 4) {
        if (!inside(length, tiffLe32(values), bytes)) {
            errors_.push_back("The values of tag " + std::to_string(Tag()) + " lie outside the file.");
            return false;
        }
        values = file + tiffLe32(values);
    }
    if (Type() == kTiffAscii) {
        const uint32_t count = Count() <= 3 ? Count() : static_cast<uint32_t>(bytes);
        // The text ends at the first null, or after the given count when the file has no
        // terminator.
        text_.assign(reinterpret_cast<const char*>(values), strnlen(reinterpret_cast<const char*>(values), count));
    }
    // One rational is already 8 bytes, so values points to a checked range outside the entry here.
    // The denominator is taken as stored and may be 0.
    if ((Type() == kTiffRational || Type() == kTiffSRational) && Count() >= 1) {
        numerator_ = tiffLe32(values);
        denominator_ = tiffLe32(values + 4);
    }
    read_ = true;
    return true;
}

size_t TIFF_Tag::GetRawFields(const uint8_t** fields) const {
    *fields = raw_.data();
    return raw_.size();
}

uint16_t TIFF_Tag::Tag() const { return tiffLe16(raw_.data()); }
uint16_t TIFF_Tag::Type() const { return tiffLe16(raw_.data() + 2); }
uint32_t TIFF_Tag::Count() const { return tiffLe32(raw_.data() + 4); }

// Works on the entry's own value field and never follows an offset. For values stored elsewhere,
// such as a rational, the result is therefore their offset; Numerator and Denominator give the
// number. Signed types are not sign-extended: a signed byte 0xFF comes back as 255.
uint32_t TIFF_Tag::Value() const {
    switch (Type()) {
    case kTiffByte: case kTiffSByte: case kTiffUndefined: return raw_[8];
    case kTiffShort: case kTiffSShort: return tiffLe16(raw_.data() + 8);
    default: return tiffLe32(raw_.data() + 8);
    }
}

void TIFF_ImageFileDirectory::Reset() {
    TIFF_TagBase::Reset();
    raw_.fill(0);
    tags_.clear();
    next_ = 0;
    nextUsable_ = false;
}

// Copies just the entry count in front of the directory; ReadDirectory goes on to the entries.
bool TIFF_ImageFileDirectory::Read(const uint8_t* file, size_t length, uint64_t offset) {
    Reset();
    if (!inside(length, offset, raw_.size())) {
        errors_.push_back("The directory lies outside the file.");
        return false;
    }
    std::memcpy(raw_.data(), file + offset, raw_.size());
    read_ = true;
    return true;
}

size_t TIFF_ImageFileDirectory::GetRawFields(const uint8_t** fields) const {
    *fields = raw_.data();
    return raw_.size();
}

bool TIFF_ImageFileDirectory::ReadDirectory(const uint8_t* file, size_t length, uint64_t offset) {
    if (!Read(file, length, offset)) return false;
    const uint16_t count = tiffLe16(raw_.data());
    const uint64_t entriesAt = offset + raw_.size();
    // One check covers the whole table and the four-byte offset behind it: 14 entries need 14 * 12
    // + 4 = 172 bytes. The read of next_ after the loop relies on it.
    if (!inside(length, entriesAt, count * kEntrySize + 4)) {
        errors_.push_back("The directory's entries lie outside the file.");
        return false;
    }
    for (uint16_t i = 0; i < count; ++i) {
        auto tag = std::make_unique<TIFF_Tag>();
        // One bad entry fails the whole directory. The tag's errors are copied out because the tag
        // itself is discarded.
        if (!tag->Read(file, length, entriesAt + i * kEntrySize)) {
            errors_.insert(errors_.end(), tag->Errors().begin(), tag->Errors().end());
            return false;
        }
        tags_.push_back(std::move(tag));
    }
    next_ = tiffLe32(file + entriesAt + count * kEntrySize);
    // Zero is the regular end of the chain. An offset at or beyond the end of the data is marked
    // unusable instead of failing this directory, whose own entries are intact.
    nextUsable_ = next_ == 0 || next_ < length;
    return true;
}

// Searches in file order, so the first of several entries with the same number wins. The directory
// keeps ownership; a Reset or a new read ends the pointer's life.
const TIFF_Tag* TIFF_ImageFileDirectory::FindTag(uint16_t tag) const {
    for (const auto& t : tags_)
        if (t->Tag() == tag) return t.get();
    return nullptr;
}

bool TIFF_FileReader::Read(const uint8_t* bytes, size_t length) {
    errors_.clear();
    directories_.clear();
    if (!bytes || !header_.Read(bytes, length, 0)) {
        errors_ = header_.Errors();
        return false;
    }
    std::set<uint32_t> seen;
    uint32_t offset = header_.FirstDirectory();
    // A first offset of 0 skips the loop and gives success with no directories, which is why
    // callers also test DirectoryCount.
    while (offset != 0) {
        // Remembering each offset catches a chain such as 8, 200, 8 at its third step; the limit
        // ends a long chain that never repeats.
        if (!seen.insert(offset).second || directories_.size() >= kMaxTiffDirectories) {
            errors_.push_back("The directory chain loops or is too long.");
            return false;
        }
        auto directory = std::make_unique<TIFF_ImageFileDirectory>();
        if (!directory->ReadDirectory(bytes, length, offset)) {
            errors_.insert(errors_.end(), directory->Errors().begin(), directory->Errors().end());
            return false;
        }
        // The link is read before the directory is moved into the list, since the pointer is null
        // afterwards. An unusable link ends the chain and what was read so far counts as a
        // success.
        const bool more = directory->NextUsable();
        offset = more ? directory->NextDirectory() : 0;
        directories_.push_back(std::move(directory));
    }
    return true;
}

// Numbers start at 1, so 1 is the first directory; 0 and numbers past the end give null.
const TIFF_ImageFileDirectory* TIFF_FileReader::GetDirectory(size_t number) const {
    if (number < 1 || number > directories_.size()) return nullptr;
    return directories_[number - 1].get();
}

// Fills all 14 entries, in the ascending tag order TIFF asks for. The defaults describe a one-bit
// Group 4 image at 200 by 200 dots per inch whose strip follows the header directly; size and
// strip length start at 0 and have to be set.
CanonTiffHeaderMaker::CanonTiffHeaderMaker() {
    uint8_t* h = header_.data();
    h[0] = h[1] = 'I';
    put16(h + 2, kTiffMagic);
    put32(h + 4, kCanonDirectoryOffset);
    put16(h + 8, kCanonEntryCount);
    SetEntry(0, kTagNewSubfileType, kTiffLong, 0);
    SetWidth(0);
    SetHeight(0);
    SetBitsPerSample(1);
    SetCompression(kCompressionGroup4);
    SetPhotometric(false);
    SetStripOffset(kCanonTiffHeaderSize);
    SetOrientation(1);
    SetSamplesPerPixel(1);
    SetRowsPerStrip(0);
    SetStripByteCounts(0);
    // These two entries hold the places of the resolutions, not their values. The places are
    // fixed, so later calls of SetXResolution and SetYResolution leave the entries alone.
    SetEntry(11, kTagXResolution, kTiffRational, kCanonXResolutionAt);
    SetEntry(12, kTagYResolution, kTiffRational, kCanonYResolutionAt);
    SetXResolution(200, 1);
    SetYResolution(200, 1);
    SetResolutionUnit(2);
}

// Overwrites entry index, which must be 0 to 13, with a count of 1. Entry 4 lies at 10 + 4 * 12 =
// 58.
void CanonTiffHeaderMaker::SetEntry(size_t index, uint16_t tag, uint16_t type, uint32_t value) {
    uint8_t* entry = header_.data() + kCanonEntriesAt + index * kEntrySize;
    put16(entry, tag);
    put16(entry + 2, type);
    put32(entry + 4, 1);
    // A SHORT uses the first two bytes of the field, which in little-endian order are the low
    // ones. The mask keeps the other two at zero: 0x10001 is stored as 1.
    put32(entry + 8, type == kTiffShort ? (value & 0xFFFF) : value);
}

void CanonTiffHeaderMaker::SetWidth(uint32_t width) { SetEntry(1, kTagImageWidth, kTiffLong, width); }
// Also sets the rows per strip, since the image is one strip. A different row count has to be set
// after the height, or it is overwritten.
void CanonTiffHeaderMaker::SetHeight(uint32_t height) {
    SetEntry(2, kTagImageLength, kTiffLong, height);
    SetRowsPerStrip(height);
}
void CanonTiffHeaderMaker::SetBitsPerSample(uint32_t bits) { SetEntry(3, kTagBitsPerSample, kTiffShort, bits); }
void CanonTiffHeaderMaker::SetCompression(uint32_t compression) {
    SetEntry(4, kTagCompression, kTiffShort, compression);
}
void CanonTiffHeaderMaker::SetPhotometric(bool minIsBlack) {
    SetEntry(5, kTagPhotometric, kTiffShort, minIsBlack ? 1 : 0);
}
void CanonTiffHeaderMaker::SetStripOffset(uint32_t offset) { SetEntry(6, kTagStripOffsets, kTiffLong, offset); }
void CanonTiffHeaderMaker::SetOrientation(uint32_t orientation) {
    SetEntry(7, kTagOrientation, kTiffShort, orientation);
}
void CanonTiffHeaderMaker::SetSamplesPerPixel(uint32_t samples) {
    SetEntry(8, kTagSamplesPerPixel, kTiffShort, samples);
}
void CanonTiffHeaderMaker::SetRowsPerStrip(uint32_t rows) { SetEntry(9, kTagRowsPerStrip, kTiffLong, rows); }
void CanonTiffHeaderMaker::SetStripByteCounts(uint32_t bytes) {
    SetEntry(10, kTagStripByteCounts, kTiffLong, bytes);
}
void CanonTiffHeaderMaker::SetXResolution(uint32_t numerator, uint32_t denominator) {
    put32(header_.data() + kCanonXResolutionAt, numerator);
    put32(header_.data() + kCanonXResolutionAt + 4, denominator);
}
void CanonTiffHeaderMaker::SetYResolution(uint32_t numerator, uint32_t denominator) {
    put32(header_.data() + kCanonYResolutionAt, numerator);
    put32(header_.data() + kCanonYResolutionAt + 4, denominator);
}
void CanonTiffHeaderMaker::SetResolutionUnit(uint32_t unit) {
    SetEntry(13, kTagResolutionUnit, kTiffShort, unit);
}

// Builds the new file in output_ as the fixed header followed by the unchanged strip bytes.
// Accepts header type 0 and Group 4 data; every refusal is logged and leaves output_ as it was.
bool KalvueImageUtility::RebuildTiffHeader(const uint8_t* bytes, size_t length, int32_t headerType) {
    ApiCallLogger logger("KalvueImageUtility::RebuildTiffHeader(...,...,%d)", headerType);
    if (headerType != 0) {
        logger.Message(kTextInvalidHeaderType);
        return false;
    }
    TIFF_FileReader reader;
    if (!reader.Read(bytes, length) || reader.DirectoryCount() == 0) {
        logger.Message(kTextReadFailed);
        return false;
    }
    // Directory 1 exists because the count was checked above. All tag pointers below belong to
    // reader, which lives to the end of the function.
    const TIFF_ImageFileDirectory& directory = *reader.GetDirectory(1);
    const Strip strip = findStrip(directory);
    if (!strip.offset) {
        logger.Message(kTextNoOffset);
        return false;
    }
    const TIFF_Tag* compression = directory.FindTag(kTagCompression);
    if (!compression) {
        logger.Message(kTextNoCompression);
        return false;
    }
    if (compression->Value() != kCompressionGroup4) {
        logger.Message(kTextNotGroup4);
        return false;
    }
    if (!strip.length) {
        logger.Message(kTextNoLength);
        return false;
    }
    const uint32_t stripAt = strip.offset->Value();
    const uint32_t stripLength = strip.length->Value();
    // The second test keeps header plus strip within a signed 32-bit size, so the cast for Reserve
    // cannot overflow.
    if (!inside(length, stripAt, stripLength) || stripLength > INT32_MAX - kCanonTiffHeaderSize) {
        logger.Message(kTextStripOutside);
        return false;
    }

    CanonTiffHeaderMaker maker;
    // Copies each tag the source has; one that is missing keeps the maker's default, for example
    // 200/1 for a resolution.
    if (const TIFF_Tag* t = directory.FindTag(kTagImageWidth)) maker.SetWidth(t->Value());
    if (const TIFF_Tag* t = directory.FindTag(kTagImageLength)) maker.SetHeight(t->Value());
    if (const TIFF_Tag* t = directory.FindTag(kTagBitsPerSample)) maker.SetBitsPerSample(t->Value());
    maker.SetCompression(compression->Value());
    // A value of 1 means that black is the minimum; all others are written as 0.
    if (const TIFF_Tag* t = directory.FindTag(kTagPhotometric)) maker.SetPhotometric(t->Value() == 1);
    if (const TIFF_Tag* t = directory.FindTag(kTagOrientation)) maker.SetOrientation(t->Value());
    if (const TIFF_Tag* t = directory.FindTag(kTagSamplesPerPixel)) maker.SetSamplesPerPixel(t->Value());
    // Comes after SetHeight, which has already set the rows to the full height; that stays in
    // force when the source has no such tag.
    if (const TIFF_Tag* t = directory.FindTag(kTagRowsPerStrip)) maker.SetRowsPerStrip(t->Value());
    if (const TIFF_Tag* t = directory.FindTag(kTagXResolution)) maker.SetXResolution(t->Numerator(), t->Denominator());
    if (const TIFF_Tag* t = directory.FindTag(kTagYResolution)) maker.SetYResolution(t->Numerator(), t->Denominator());
    if (const TIFF_Tag* t = directory.FindTag(kTagResolutionUnit)) maker.SetResolutionUnit(t->Value());
    // The strip's place in the source no longer applies: in the output it starts right behind the
    // header.
    maker.SetStripOffset(kCanonTiffHeaderSize);
    maker.SetStripByteCounts(stripLength);

    // Room for both parts is made before Data() is asked for; the header then fills the front and
    // the strip the rest.
    output_->Reserve(static_cast<int32_t>(kCanonTiffHeaderSize + stripLength));
    std::memcpy(output_->Data(), maker.GetHeader().data(), kCanonTiffHeaderSize);
    if (stripLength) std::memcpy(output_->Data() + kCanonTiffHeaderSize, bytes + stripAt, stripLength);
    return true;
}

// Copies the first directory's strip alone to output_, with nothing of the TIFF around it. As in
// RebuildTiffHeader, a refusal is logged and output_ stays untouched.
bool KalvueImageUtility::StripTiffHeaderFromJpeg(const uint8_t* bytes, size_t length) {
    ApiCallLogger logger("KalvueImageUtility::StripTiffHeaderFromJpeg(...)");
    TIFF_FileReader reader;
    if (!reader.Read(bytes, length) || reader.DirectoryCount() == 0) {
        logger.Message(kTextReadFailed);
        return false;
    }
    const TIFF_ImageFileDirectory& directory = *reader.GetDirectory(1);
    const TIFF_Tag* compression = directory.FindTag(kTagCompression);
    if (!compression) {
        logger.Message(kTextNoCompression);
        return false;
    }
    // 5 is the scanner's high-resolution JPEG, 6 and 7 the TIFF JPEG forms.
    const uint32_t kind = compression->Value();
    if (kind != 5 && kind != 6 && kind != 7) {
        logger.Message(kTextNotJpeg);
        return false;
    }
    const Strip strip = findStrip(directory);
    if (!strip.offset) {
        logger.Message(kTextNoOffset);
        return false;
    }
    if (!strip.length) {
        logger.Message(kTextNoLength);
        return false;
    }
    const uint32_t stripAt = strip.offset->Value();
    const uint32_t stripLength = strip.length->Value();
    // Assign takes a signed 32-bit length, so a longer strip is refused even when it lies inside
    // the data.
    if (!inside(length, stripAt, stripLength) || stripLength > INT32_MAX) {
        logger.Message(kTextStripOutside);
        return false;
    }
    // A JPEG stream starts with the bytes FF D8. The length is tested first, so that both bytes
    // are known to belong to the strip before they are read.
    if (stripLength < 2 || bytes[stripAt] != 0xFF || bytes[stripAt + 1] != 0xD8) {
        logger.Message(kTextNoJpegStream);
        return false;
    }
    output_->Assign(bytes + stripAt, static_cast<int32_t>(stripLength));
    return true;
}
