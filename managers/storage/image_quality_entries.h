// The entries of the outside image-quality library "mvlIQF.dll" and what they
// are handed, as the storage calls them. The library's stand-in defines its
// entries with these types: a call through a pointer of another type (an
// image structure of another name, a missing argument) is undefined, however
// alike the two look.
#pragma once

#include <cstddef>
#include <cstdint>

namespace storage {

// One image handed to the library, in the order front 1, rear 1, front 2,
// rear 2, front snippet; an absent image stays zero. The library is called in
// process, so the entry carries the address itself.
struct QualityInput {
    const uint8_t* image;  // the storage's TIFF header for the kind, then the image data
    uint32_t length;
    uint32_t xResolution;
    uint32_t yResolution;
    uint32_t compression;  // 4 bitonal, 6 JPEG, 5 snippet
};
inline constexpr size_t kQualityOutputBytes = 60;       // 12 per image
inline constexpr size_t kQualityMeasurementBytes = 64;  // per image, mode 2

using QualityLoadIniEntry = int32_t(const char* path);
using QualityOpenEntry = int32_t(const char* path);
using QualityCloseEntry = int32_t();
using QualityCloseFilesEntry = int32_t();
using QualityGenerateEntry = int32_t(int32_t din, const QualityInput* input, uint8_t* output);
using QualityGenerate2Entry = int32_t(int32_t din, const QualityInput* input, uint8_t* output, uint8_t* measurements);

}  // namespace storage
