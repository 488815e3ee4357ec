// What the controller relies on of the code-line readers, the double-document
// detector and the endorser renderer: the layouts of their result items and
// the few process-wide values they publish. The workers that fill them run on
// the manager's worker rows 4 to 7; until the readers are built those rows
// run the stand-ins of stand_in_workers.h.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "managers/controller/buffer_item_header.h"

namespace kvmgr {

// ---- Code-line results (MicrResult and OcrResult items) ---------------------------
inline constexpr std::size_t kCodelineTickOpen = 7;
inline constexpr std::size_t kCodelineTickComplete = 11;
inline constexpr std::size_t kCodelineLength = 16;     // MicrResult: one byte
inline constexpr std::size_t kCodelineMicrWords = 28;  // three u32 the record keeps
inline constexpr std::size_t kCodelineMicrWordCount = 3;
inline constexpr std::size_t kCodelineText = 40;
// OcrResult: three lines, their lengths (a byte each) at 16, 20, 24 and their
// texts at 40, 137, 234: the first OCR reader's, the second's, and the
// magnetic line read by OCR.
inline constexpr std::size_t kOcrLines = 3;
inline constexpr std::array<std::size_t, kOcrLines> kOcrLengthAt{16, 20, 24};
inline constexpr std::array<std::size_t, kOcrLines> kOcrTextAt{40, 137, 234};
inline constexpr std::size_t kOcrTextBytes = 97;

// ---- Double-document results -------------------------------------------------------
inline constexpr std::size_t kDdocBitsAt = 15;
inline constexpr std::size_t kDdocCalibrationAt = 19;  // two bytes
inline constexpr std::size_t kDdocDetailsAt = kBufferItemHeaderSize;
inline constexpr std::size_t kDdocDetailsBytes = 512;
inline constexpr uint32_t kDdocBitDouble = 0x1;

// The four level bytes (levels A, B of one channel, C, D of the other) the
// detector leaves for the last document; the controller's histograms index
// by them.
enum DdocLevel : std::size_t { kDdocLevelA, kDdocLevelB, kDdocLevelC, kDdocLevelD, kDdocLevelCount };
std::array<std::atomic<uint8_t>, kDdocLevelCount>& DdocLevelBytes();

// ---- The scanner's double-document sensor -------------------------------------------
// Set where the capability record is read: 0 none; 1 capability bit 0x200;
// 2 only 0x800 (a camera line of 2592 pixels); from hardware level 85 on, 3
// when either bit is set, else 4. Kinds 1 to 3 have a detector.
inline constexpr uint32_t kCapabilitySensorBit = 0x200;
inline constexpr uint32_t kCapabilityLongLineBit = 0x800;
inline constexpr uint8_t kSensorKindHardwareLevel = 85;
int SensorKindFor(uint32_t capabilityBits, uint8_t hardwareLevel);
std::atomic<int>& SensorKind();
// The capability record's second text: the scanner's identity in dump file
// names.
// The image sources' pixel mode: 2 for a camera line of 2592 pixels, any
// other value 1296. Set where the capability record is read, from the
// long-line bit.
std::atomic<int>& CameraPixelMode();
inline constexpr int kCameraPixelModeLongLine = 2;
std::string MachineIdentity();
void SetMachineIdentity(std::string identity);

// ---- OCR reader set-up entries -----------------------------------------------------
// Mode of each of the two OCR reader entries (type-4 reader, type-6 reader).
inline constexpr uint32_t kOcrModeNone = 0;
inline constexpr uint32_t kOcrModeSetUp = 1;
inline constexpr uint32_t kOcrModeReadsMagneticFont = 2;
std::array<std::atomic<uint32_t>, 2>& OcrReaderSetupEntries();

// ---- Endorser renderer --------------------------------------------------------------
// One rendered endorsement: width in pixels (in: the width asked for), height
// in lines and the number of ink dots.
struct EndorserImage {
    int32_t width = 0;
    int32_t height = 0;
    uint32_t dots = 0;
    bool cut = false;  // text or logo left out to fit the width asked for
};
inline constexpr int32_t kEndorserImageHeight = 80;

// Renders the four lines and the logo (empty path: none) into a 1-bit image
// of image.width pixels in out; returns false when out is too small.
// \todo Until the endorser renderer is built this draws nothing: a blank
// image of the width asked for, no ink dots.
bool GenerateEndorserBMP(const std::array<std::string, 4>& lines, const std::string& logoPath,
                         int32_t columnPosition, int32_t blockPosition, EndorserImage& image,
                         std::span<uint8_t> out);

}  // namespace kvmgr
