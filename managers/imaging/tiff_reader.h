// A small reader of TIFF 6.0 files held in memory: where the first image's
// data lies, its size and the other baseline fields of its first directory,
// the length of the directory chain, and the nested image-quality directory
// that two private tags point to. Every read is clipped to the buffer: bytes
// past its end read as zero and offsets outside it are ignored, so a hostile
// file yields a reader that is not valid or holds zeros, never a stray read.
// The buffer stays the caller's and must outlive the reader.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kvmgr {

inline constexpr int kTiffRecordedEntries = 74;
inline constexpr int32_t kTiffMaxEntries = 256;
inline constexpr int32_t kTiffMaxChain = 32000;

struct TiffDirectoryEntry {
    uint16_t tag = 0;
    uint16_t type = 0;
    uint32_t count = 0;
    uint32_t field = 0;  // value or offset, in the file's byte order
    uint32_t value = 0;  // the first byte or short when it fits, else the field
    std::array<uint8_t, 4> fieldBytes{};  // the field as stored, for a text held in the entry
};

class CTIFFObject {
public:
    CTIFFObject() = default;
    virtual ~CTIFFObject() = default;
    CTIFFObject(const CTIFFObject&) = delete;
    CTIFFObject& operator=(const CTIFFObject&) = delete;
    virtual void ParseDirectory() = 0;

    uint8_t littleEndian = 0;
    const uint8_t* buffer = nullptr;
    int32_t length = 0;
    int32_t position = 0;

protected:
    uint8_t readByte();
    uint16_t read16();
    uint32_t read32();
    int32_t readBlock(uint8_t* out, int32_t n);
    // Moves the read position; an offset outside the buffer leaves it.
    bool seek(uint32_t offset);
    bool inside(uint32_t offset) const { return buffer != nullptr && offset < static_cast<uint32_t>(length); }
    TiffDirectoryEntry readEntry();
    // Up to n bytes from the offset, no more than the buffer holds.
    std::vector<uint8_t> bytesAt(uint32_t offset, uint64_t n) const;
    // Up to n bytes of an entry's text: from the entry itself when the text
    // fits in its four bytes, else from its offset.
    std::vector<uint8_t> textBytes(const TiffDirectoryEntry& e, uint64_t n) const;
    uint16_t to16(const uint8_t* p) const;
    uint32_t to32(const uint8_t* p) const;
};

class CTIFFMirevaleIQSD : public CTIFFObject {
public:
    CTIFFMirevaleIQSD(int32_t bufferLength, const uint8_t* data, uint32_t offset, uint8_t littleEndianOrder);
    void ParseDirectory() override;

    uint8_t value784 = 0;
    std::array<char, 81> text785{};
    std::array<std::array<char, 12>, 4> texts786{};  // 786 to 789
    uint8_t value1039 = 0;
    std::array<std::array<char, 18>, 3> texts1040{};  // 1040 to 1042
    uint8_t value1043 = 0;
    uint32_t value1044 = 0;
    std::vector<uint8_t> block1045;
    uint32_t offset1046 = 0;
    const uint8_t* address1046 = nullptr;  // the byte before the offset; null outside the buffer
    uint32_t value1047 = 0;
    uint8_t value1048 = 0;
    std::vector<uint8_t> block1049;
};

class CTIFF60 : public CTIFFObject {
public:
    CTIFF60(const uint8_t* data, int32_t bufferLength);
    void ParseDirectory() override;

    struct EntryRecord {
        uint16_t tag = 0;
        int32_t position = 0;
        std::string name;
    };
    std::vector<EntryRecord> entries;  // at most kTiffRecordedEntries
    int32_t firstIfdPosition = 0;
    int32_t ifdCount = 0;
    int32_t entryCount = 0;
    uint8_t valid = 0;
    std::array<uint8_t, 8> header{};

    uint16_t imageWidth = 0, imageLength = 0, bitsPerSample = 0, compression = 0, photometric = 0;
    uint16_t thresholding = 0, fillOrder = 0, samplesPerPixel = 0, resolutionUnit = 0;
    std::vector<uint16_t> bitsPerSampleList;
    uint32_t stripOffset = 0, stripByteCount = 0, rowsPerStrip = 0;
    std::vector<uint32_t> stripOffsets, stripByteCounts;
    float xResolution = 0, yResolution = 0, xPosition = 0, yPosition = 0;
    uint32_t t4Options = 0, t6Options = 0;
    std::string documentName, imageDescription, make, model, pageName;
    std::string software, dateTime, artist, hostComputer;
    std::string copyright;  // without its terminating zero
    uint32_t jpegTables = 0, jpegInterchangeFormat = 0, jpegInterchangeFormatLength = 0;
    uint32_t jpegQTables = 0, jpegDCTables = 0, jpegACTables = 0;
    uint16_t jpegProc = 0, jpegRestartInterval = 0;
    std::unique_ptr<CTIFFMirevaleIQSD> imageQuality;

private:
    void countChain(uint32_t firstOffset);
    std::vector<uint32_t> readList(const TiffDirectoryEntry& e, bool endAtZeroTerminator);
    float rationalAt(uint32_t offset) const;
};

// "ImageWidth" and the other baseline names, else "Tag" and the number.
std::string TiffTagName(uint16_t tag);

}  // namespace kvmgr
