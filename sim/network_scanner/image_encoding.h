// The simulated network scanner's image files: a grey render as a
// little-endian TIFF with CCITT Group 4 (ink below the threshold is black),
// or as a greyscale JPEG.
#pragma once

#include <cstdint>
#include <vector>

#include "sim/documents/document_render.h"

namespace sim::net {

std::vector<uint8_t> encodeTiffG4(const documents::GreyImage& image);
std::vector<uint8_t> encodeJpeg(const documents::GreyImage& image, int quality = 75);

}  // namespace sim::net
