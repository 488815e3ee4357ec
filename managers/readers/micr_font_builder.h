// Builds "MICRFONT.FON", the magnetic decoder's template file, from our own
// drawing of the E-13B characters: each character is drawn from the font's
// published construction (a grid of 0.013-inch squares, nine high, character
// pitch 0.125 inch) as a bitmap of inked squares, and a simple model of a read
// head (a triangular aperture) turns the ink into the waveform that the
// decoder sees. The templates are those waveforms under five head apertures;
// the feature table is what the decoder's own peak-feature measurement finds
// in them.
//
// The shipped file is rebuilt byte for byte from this code (a test checks it);
// `make_micr_font` writes it.
#pragma once

#include <cstdint>
#include <vector>

namespace kvmgr::readers {

// The whole file.
std::vector<uint8_t> BuildMicrFont();

// The modelled waveform of one E-13B character code ("0"-"9", 0x96-0x99) at
// 1000 samples per inch, as read from the right edge: a margin of 60 samples
// before and after the character. aperture in samples (1 to 8).
std::vector<int16_t> ModelE13bWaveform(uint8_t code, int aperture, int peak);

}  // namespace kvmgr::readers
