// In-memory JPEG coding of a Windows bitmap into a rendition TIFF, through
// libjpeg (interface 62) with our own bitmap reader, memory destination and
// source, quality rule and luminance Huffman tables. Library errors come back
// to the codec, never end the process. Callers hold the process's JPEG lock.
#pragma once

#include <cstdint>

#include "managers/imaging/doc_image.h"

namespace kvmgr {

// Codes the bitmap (8-bit with palette or 24-bit) as a baseline JPEG stream
// 512 bytes into output and puts the TIFF header (kind 8 colour, 5 grey) in
// front. fixedQuality: 0, or a libjpeg quality that overrides the level
// (0 to 15). side: 'r' chooses the rear Huffman tables and the rear
// low-resolution quantisation table. Returns 512 + the stream's length, or 0
// on any error (bad bitmap, library error, no room); nothing is written past
// capacity.
uint32_t CompressJpegFromBmp(bool colour, int fixedQuality, CDocImage& image, uint8_t* output,
                             uint32_t capacity, const uint8_t* bitmap, uint32_t bitmapLength,
                             uint16_t dpi, int level, char side);

// The message codes of the bitmap reader, after the library's own.
inline constexpr int kBitmapReaderFirstMessage = 1000;
inline constexpr int kBitmapReaderLastMessage = 1043;

}  // namespace kvmgr
