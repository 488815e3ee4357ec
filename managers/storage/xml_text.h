// Text helpers of the XML index: escaping, base64, the skew figure, reading
// the item numbering back and judging an index found on disk before it is
// continued.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace storage {

// Every item overwrites this and writes it again after itself, so the file
// is a whole document after every item.
inline constexpr std::string_view kXmlClosing = "\t</items>\n</idx>";
inline constexpr size_t kXmlBufferBytes = 0x20000;
// How far back from the end the last item number is looked for.
inline constexpr size_t kItemNumberWindow = 512;

// Standard alphabet with "=" padding, no line breaks.
std::string encodeBase64(const uint8_t* bytes, size_t length);

// Appends the first length bytes (up to a NUL) escaped for XML text; bytes
// from 0x80 become character references. False on a control character XML
// cannot carry; out is then unchanged.
bool escapeXmlText(const uint8_t* text, size_t length, std::string& out);

// True when the bytes (up to a NUL within length) can stand in a CDATA
// section as they are: well-formed UTF-8, only characters XML allows, no "]]>".
bool cdataSafe(const uint8_t* text, size_t length);

// The skew of the snippet's top edge in degrees, "%2.3f" with a "." whatever
// the locale; corners are luX, luY, ruX, ruY, ....
std::string formatSkew(const uint16_t* corners);

// The number after the last "<itemnum num=" in tail, plus one; 1 when there
// is none or it is not a plain decimal number in double quotes.
uint32_t readNextItemNumber(std::string_view tail);

// What to do with an index found on disk.
struct XmlIndexCheck {
    enum class Outcome : uint8_t {
        Continue,  // ends in the closing text: the next item overwrites it
        Repaired,  // torn by a crash: cut back to keep, closing text appended
        Unusable,  // not an index this storage can continue; left as it is
    };
    Outcome outcome = Outcome::Unusable;
    size_t keep = 0;          // bytes kept; the next item starts here
    uint32_t nextItem = 1;    // the numbering to continue with
    std::string problem;      // for the error log when not Continue
};
// parse: also have the kept text (with its closing text) parsed as XML, which
// catches damage before the tail.
XmlIndexCheck examineXmlIndex(std::string_view text, bool parse);

}  // namespace storage
