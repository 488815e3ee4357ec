// The magnetic code line read optically: the optical characters of an E-13B
// reader are aligned with the magnetic reading of the same document, the two
// are merged (the optical reading settles a magnetic reject only with one of
// the magnetic decoder's two best characters), and the routing and amount
// fields are cleaned.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace kvmgr::readers {

struct OcrReaderState;

// The magnetic reading, right to left: characters, positions along the
// document (thousandths of an inch from its right edge) and each position's
// two best characters.
struct MagneticLine {
    std::vector<uint8_t> chars;
    std::vector<int> positions;
    std::vector<std::array<uint8_t, 2>> alternatives;
};

inline constexpr double kBandLinesPerMil = 0.24;

// Maps magnetic positions to optical characters; empty when no run aligned.
std::vector<int> AlignMicrWithOcr(const OcrReaderState& r, const MagneticLine& g);
// The merged line, right to left, over the magnetic line's length.
std::vector<uint8_t> MergeMicrAndOcr(const OcrReaderState& r, const MagneticLine& g, const std::vector<int>& map);
// The whole output of a reader in this mode, in reading order.
std::string BuildMocrText(const OcrReaderState& r, const MagneticLine& g);

}  // namespace kvmgr::readers
