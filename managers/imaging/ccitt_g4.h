// CCITT Group 4 (T.6) coding of a bitonal plane into a rendition TIFF.
#pragma once

#include <cstdint>

#include "managers/imaging/doc_image.h"

namespace kvmgr {

// Codes the bitmap in the image's padded work buffer (as the spot filter left
// it: first pixel in the most significant bit, 1 white, the image's bottom line
// first) for the plane's width rounded up to whole bytes and its height, last
// buffer line first, behind a 512-byte TIFF header. Returns 512 + the coded
// bytes, or 0 when they do not fit: nothing is ever written past capacity.
uint32_t CompressG4(CDocImage& image, uint8_t* output, uint32_t capacity, int slot);

// The same coder over any bitmap: rows of ceil(width / 8) bytes, coded from the
// last row to the first into output; the coded byte count, or -1 when the coding
// would pass capacity or the room check before a line fails (capacity of 2048 or
// more: more than capacity − 2048 bytes written). runLists: room for two lists
// of width + 4 entries, or null to use a buffer of its own.
int64_t EncodeG4Lines(const uint8_t* bitmap, uint32_t width, uint32_t lines, uint8_t* output,
                      uint32_t capacity, uint32_t roomCheckCapacity, uint32_t* runLists);

}  // namespace kvmgr
