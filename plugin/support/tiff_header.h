// TIFF and JPEG header utilities for the images the host receives.
//
// RebuildTiffHeader turns a little-endian Group 4 TIFF into a fixed 256-byte
// single-strip header followed by the strip; StripTiffHeaderFromJpeg returns
// the JPEG stream a TIFF wrapper points to. Both read the input with
// TIFF_FileReader, which never reads outside the given bytes: a header that is
// not "II" and 42, a directory or an out-of-line value that does not lie
// wholly inside the input, a directory offset already read, or a chain of more
// than kMaxTiffDirectories refuses the read. Every refusal leaves the output
// buffer as it was and reports its text through the call logger.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "plugin/support/image_buffer.h"

inline constexpr size_t kCanonTiffHeaderSize = 256;
inline constexpr size_t kMaxTiffDirectories = 64;

// TIFF field types and the tags the utilities read.
enum TiffType : uint16_t {
    kTiffByte = 1, kTiffAscii = 2, kTiffShort = 3, kTiffLong = 4, kTiffRational = 5,
    kTiffSByte = 6, kTiffUndefined = 7, kTiffSShort = 8, kTiffSLong = 9, kTiffSRational = 10,
    kTiffFloat = 11, kTiffDouble = 12,
};
enum TiffTagNumber : uint16_t {
    kTagNewSubfileType = 254, kTagImageWidth = 256, kTagImageLength = 257, kTagBitsPerSample = 258,
    kTagCompression = 259, kTagPhotometric = 262, kTagStripOffsets = 273, kTagOrientation = 274,
    kTagSamplesPerPixel = 277, kTagRowsPerStrip = 278, kTagStripByteCounts = 279, kTagXResolution = 282,
    kTagYResolution = 283, kTagResolutionUnit = 296, kTagJpegInterchangeFormat = 513,
    kTagJpegInterchangeFormatLength = 514,
};

// The raw fields of one TIFF structure, whether it was read, and what went
// wrong.
class TIFF_TagBase {
public:
    virtual ~TIFF_TagBase() = default;
    virtual void Reset();
    // Reads the structure at offset of the file; false when it does not lie
    // wholly inside.
    virtual bool Read(const uint8_t* file, size_t length, uint64_t offset) = 0;
    // Where the raw fields lie and how many bytes they take.
    virtual size_t GetRawFields(const uint8_t** fields) const = 0;

    bool IsRead() const { return read_; }
    const std::vector<std::string>& Errors() const { return errors_; }

protected:
    bool read_ = false;
    std::vector<std::string> errors_;
};

class TIFF_ImageFileHeader : public TIFF_TagBase {
public:
    void Reset() override;
    bool Read(const uint8_t* file, size_t length, uint64_t offset) override;
    size_t GetRawFields(const uint8_t** fields) const override;

    uint16_t ByteOrder() const;
    uint16_t Magic() const;
    uint32_t FirstDirectory() const;

private:
    std::array<uint8_t, 8> raw_{};
};

class TIFF_Tag : public TIFF_TagBase {
public:
    void Reset() override;
    bool Read(const uint8_t* file, size_t length, uint64_t offset) override;
    size_t GetRawFields(const uint8_t** fields) const override;

    uint16_t Tag() const;
    uint16_t Type() const;
    uint32_t Count() const;
    // The value field; SHORT and BYTE values as their own width.
    uint32_t Value() const;
    const std::string& Text() const { return text_; }
    uint32_t Numerator() const { return numerator_; }
    uint32_t Denominator() const { return denominator_; }

private:
    std::array<uint8_t, 12> raw_{};
    std::string text_;
    uint32_t numerator_ = 0;
    uint32_t denominator_ = 0;
};

class TIFF_ImageFileDirectory : public TIFF_TagBase {
public:
    void Reset() override;
    // Reads only the entry count.
    bool Read(const uint8_t* file, size_t length, uint64_t offset) override;
    size_t GetRawFields(const uint8_t** fields) const override;
    // The count, the entries and the next-directory offset.
    virtual bool ReadDirectory(const uint8_t* file, size_t length, uint64_t offset);

    const TIFF_Tag* FindTag(uint16_t tag) const;
    const std::vector<std::unique_ptr<TIFF_Tag>>& Tags() const { return tags_; }
    uint32_t NextDirectory() const { return next_; }
    bool NextUsable() const { return nextUsable_; }

private:
    std::array<uint8_t, 2> raw_{};
    std::vector<std::unique_ptr<TIFF_Tag>> tags_;
    uint32_t next_ = 0;
    bool nextUsable_ = false;
};

class TIFF_FileReader {
public:
    bool Read(const uint8_t* bytes, size_t length);
    // Directory numbers start at 1; null outside 1 to the count.
    const TIFF_ImageFileDirectory* GetDirectory(size_t number) const;
    size_t DirectoryCount() const { return directories_.size(); }
    const TIFF_ImageFileHeader& Header() const { return header_; }
    const std::vector<std::string>& Errors() const { return errors_; }

private:
    TIFF_ImageFileHeader header_;
    std::vector<std::unique_ptr<TIFF_ImageFileDirectory>> directories_;
    std::vector<std::string> errors_;
};

// The 256-byte canonical header: a Group 4 single strip at offset 256.
class CanonTiffHeaderMaker {
public:
    CanonTiffHeaderMaker();

    void SetWidth(uint32_t width);
    // Also sets RowsPerStrip.
    void SetHeight(uint32_t height);
    void SetBitsPerSample(uint32_t bits);
    void SetCompression(uint32_t compression);
    // 1 when minIsBlack, else 0.
    void SetPhotometric(bool minIsBlack);
    void SetOrientation(uint32_t orientation);
    void SetSamplesPerPixel(uint32_t samples);
    void SetRowsPerStrip(uint32_t rows);
    void SetStripByteCounts(uint32_t bytes);
    void SetStripOffset(uint32_t offset);
    void SetXResolution(uint32_t numerator, uint32_t denominator);
    void SetYResolution(uint32_t numerator, uint32_t denominator);
    void SetResolutionUnit(uint32_t unit);

    const std::array<uint8_t, kCanonTiffHeaderSize>& GetHeader() const { return header_; }

private:
    void SetEntry(size_t index, uint16_t tag, uint16_t type, uint32_t value);

    std::array<uint8_t, kCanonTiffHeaderSize> header_{};
};

class KalvueImageUtility {
public:
    // Header type 0 is the only one.
    bool RebuildTiffHeader(const uint8_t* bytes, size_t length, int32_t headerType);
    bool StripTiffHeaderFromJpeg(const uint8_t* bytes, size_t length);

    const uint8_t* GetData() const { return output_->Data(); }
    int32_t GetSize() const { return output_->Length(); }

private:
    std::unique_ptr<ImageBuffer> output_ = std::make_unique<ImageBuffer>();
};
