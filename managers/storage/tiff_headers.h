// The TIFF header that storage writes in front of every stored image: built
// per image from the slot's kind and resolution, with the image's size, the
// JPEG tables found in its stream, and the private tags (image security and
// the document type) of the network form.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace storage {

inline constexpr uint16_t kTiffHeaderBytes = 512;
inline constexpr uint16_t kTiffHeaderBytesLarge = 1024;  // with image security or quality tags
inline constexpr size_t kSecurityNameChars = 17;

struct TiffHeaderOptions {
    uint16_t kind = 0;
    uint16_t resolution = 0;
    uint16_t headerSize = kTiffHeaderBytes;
    bool privateTags = false;   // tag 33885 and its private directory
    bool documentTypeTag = false;  // tag 50701 and its document-type directory
    bool signing = false;
    uint8_t qualityMode = 0;  // image-quality tags 784 to 789 (1) or 784 to 793 (2) in the private directory
};

struct TiffImageInfo {
    uint16_t width = 0;
    uint16_t height = 0;
    const uint8_t* data = nullptr;  // for the JPEG table scan
    uint32_t length = 0;
    uint16_t documentType = 0;
    // Signing (tags 1040 to 1049).
    uint32_t signatureLength = 0;
    uint32_t certificateLength = 0;
    uint8_t certificateInfo = 0;
    std::array<std::array<char, kSecurityNameChars>, 3> names{};  // originator, authenticator, active key
    // Image quality (tags 785 to 793).
    std::array<char, 81> qualityRecord{};          // the 80-character image view analysis record
    std::array<uint8_t, 12> qualityEnabled{};      // X9.37 flags enabled
    std::array<uint8_t, 12> qualityDetected{};     // and those found among them
    std::array<uint8_t, 3> x9100Enabled{};         // mode 2: mask of the image's class
    std::array<uint8_t, 3> x9100Detected{};        // mode 2: its flags under that mask
    std::array<uint8_t, 66> x9100MaskTable{};      // mode 2: the masks of every class
    std::array<uint8_t, 57> x9100Measurements{};   // mode 2: what the quality library measured
};

// Writes options.headerSize bytes into out (zero-filled first).
void buildTiffHeader(const TiffHeaderOptions& options, const TiffImageInfo& image, uint8_t* out);

// The resolution a kind's header carries: halved for kind 6.
uint16_t headerResolution(uint16_t kind, uint16_t resolution);
// The kind recorded in the index: 8 as 6; on a rear slot 5 as 6.
uint16_t recordedKind(uint16_t kind, bool rear);

// Where the JPEG tables of a stream lie (stream offsets of the table data),
// by table number; -1 when absent. The scan stays inside the stream.
struct JpegTables {
    std::array<int32_t, 4> quantization{-1, -1, -1, -1};
    std::array<int32_t, 4> dc{-1, -1, -1, -1};
    std::array<int32_t, 4> ac{-1, -1, -1, -1};
    int components = 1;
};
JpegTables scanJpegTables(const uint8_t* data, size_t length);

}  // namespace storage
