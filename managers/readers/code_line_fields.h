// The routing (transit) and amount fields of an E-13B code line held right
// to left (index 0 is the rightmost character): finding them, checking the
// routing number's check digit and repairing one unreadable digit, and
// combining the fields of the magnetic, optical and merged readings.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "managers/readers/micr_decoder.h"  // the code-line characters

namespace kvmgr::readers {

inline constexpr uint8_t kCodeLineReject = kMicrReject;
inline constexpr uint8_t kCodeLineBlank = kMicrBlank;

// Results of the field search and check (all 240 or more).
inline constexpr int kFieldSearchCodes = 240;
inline constexpr int kRoutingTwoRejects = 251;
inline constexpr int kRoutingInvalid = 252;  // a dash, or a number no bank can have
inline constexpr int kTransitThree = 253;
inline constexpr int kTransitAmbiguous = 254;
inline constexpr int kRoutingNotFound = 255;
inline constexpr int kRoutingDigits = 9;

// A code line right to left with, where known, each character's position
// along the document in thousandths of an inch.
struct CodeLineText {
    std::vector<uint8_t> chars;
    std::vector<int> positions;
};

// 0 when the nine characters (right to left) check; the digit ('0'..'9')
// that one reject must be for the sum to check; or 251, 252, 255.
int CheckRoutingField(std::span<const uint8_t> nine);

// Start of the routing field in the first length characters, or 253, 254,
// 255; with positions, a lone transit symbol is placed by its position.
// A field or its marks not wholly inside the line is not found (255).
int FindTransitField(std::span<const uint8_t> text, int length, std::span<const int> positions);

// Index of the first of the two amount symbols, or -1.
int FindAmountField(int length, std::span<const uint8_t> text);

// Combines the routing fields of the merged line m, the optical reading o and
// the magnetic reading g into m; the field's start or -1.
int MergeTransitField(const CodeLineText& o, CodeLineText& m, const CodeLineText& g);

}  // namespace kvmgr::readers
