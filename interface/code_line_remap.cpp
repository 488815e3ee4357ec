/*
 * Translates code-line symbols in place, one byte for one byte, so the text keeps its length in
 * both directions.
 */
#include "interface/code_line_remap.h"

#include <cstdint>

namespace prandek {
namespace {

constexpr uint8_t kManagerSymbolP = 0x1A;
constexpr uint8_t kManagerSymbolFirst = 145;  // 'a'
constexpr uint8_t kManagerSymbolLast = 159;   // 'o'
constexpr uint8_t kManagerBlankFrom = 160;
constexpr uint8_t kLetterOffset = 48;         // 145 - 'a'

}  // namespace

void RemapCodeLineIn(char* text) {
    if (!text) return;
    for (size_t i = 0; i < kRemapMaxChars && text[i] != '\0'; ++i) {
        // Where char is signed, byte 145 would be negative and miss the range checks below.
        const auto c = static_cast<uint8_t>(text[i]);
        if (c == kManagerSymbolP)
            text[i] = 'p';
        else if (c >= kManagerSymbolFirst && c <= kManagerSymbolLast)
            text[i] = static_cast<char>(c - kLetterOffset);
        else if (c >= kManagerBlankFrom)
            text[i] = ' ';
    }
}

// Not a full inverse of RemapCodeLineIn: bytes from 160 up became blanks there and stay blanks
// here.
void RemapCodeLineOut(char* text) {
    if (!text) return;
    for (size_t i = 0; i < kRemapMaxChars && text[i] != '\0'; ++i) {
        const char c = text[i];
        // 'p' lies outside 'a' to 'o' and has its own code, so it needs its own branch.
        if (c == 'p')
            text[i] = static_cast<char>(kManagerSymbolP);
        else if (c >= 'a' && c <= 'o')
            text[i] = static_cast<char>(static_cast<uint8_t>(c) + kLetterOffset);
    }
}

}  // namespace prandek
