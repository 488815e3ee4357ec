// The format rules of the trace catalogue's texts: the conversions of the
// Windows wsprintfA function, applied to 32-bit data words instead of a
// variable argument list, so a format can never read past its three words
// or dereference one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace kvmgr {

// Longest text wsprintfA produces: its output buffer is 1024 bytes with the
// terminating zero.
inline constexpr std::size_t kWsprintfMaxChars = 1023;

// Appends format applied to words to out, at most kWsprintfMaxChars
// characters. Supported: flags '-', '0', '#'; width; precision (least digits);
// size 'h', 'l'; conversions d i u x X c C p, "%%". A conversion that needs a
// word beyond the given ones prints as if the word were 0. "%s" takes a word
// and prints "(null)" (a 32-bit word is never a usable pointer here). An
// unknown conversion letter is printed as itself and takes no word, as
// wsprintfA does.
void appendWsprintf(std::string& out, std::string_view format, std::span<const uint32_t> words);

}  // namespace kvmgr
