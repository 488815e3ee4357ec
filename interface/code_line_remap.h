// Code-line characters between the manager's and the application's
// conventions: the manager reports the CMC-7 and E-13B special symbols as
// bytes 0x1A and 145-159, applications that ask for it (pupRemapCharsAbove80Hex)
// see them as the letters "p" and "a" to "o".
#pragma once

#include <cstddef>

namespace prandek {

// At most this many characters of a code line are translated.
inline constexpr size_t kRemapMaxChars = 254;

// Manager to application, in place: 0x1A becomes 'p', 145-159 become 'a' to
// 'o', 160 and above a blank; each byte is judged by its value before any
// change. Stops at the terminator or after kRemapMaxChars characters.
void RemapCodeLineIn(char* text);

// Application to manager, in place: 'p' becomes 0x1A, 'a' to 'o' become
// 145-159.
void RemapCodeLineOut(char* text);

}  // namespace prandek
