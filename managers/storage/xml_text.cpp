#include "managers/storage/xml_text.h"

#include <rapidxml/rapidxml.hpp>

#include <charconv>
#include <cmath>
#include <vector>

namespace storage {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

bool forbiddenControl(uint8_t c) { return c <= 0x08 || c == 0x0B || c == 0x0C || (c >= 0x0E && c <= 0x1F); }

size_t lengthToNul(const uint8_t* text, size_t length) {
    size_t n = 0;
    while (n < length && text[n] != 0) ++n;
    return n;
}

// The kept part of a torn index ends after the last whole item, or after the
// configuration when no item survived.
size_t lastWholeEnd(std::string_view text) {
    size_t best = std::string_view::npos;
    for (std::string_view mark : {std::string_view("\t\t</item>\n"), std::string_view("\t\t</configuration>\n")}) {
        const size_t at = text.rfind(mark);
        if (at == std::string_view::npos) continue;
        const size_t end = at + mark.size();
        if (best == std::string_view::npos || end > best) best = end;
    }
    return best;
}

}  // namespace

std::string encodeBase64(const uint8_t* bytes, size_t length) {
    std::string out;
    out.reserve((length + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= length; i += 3) {
        const uint32_t v = (uint32_t{bytes[i]} << 16) | (uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
        out.push_back(kAlphabet[(v >> 18) & 63]);
        out.push_back(kAlphabet[(v >> 12) & 63]);
        out.push_back(kAlphabet[(v >> 6) & 63]);
        out.push_back(kAlphabet[v & 63]);
    }
    if (const size_t rest = length - i; rest != 0) {
        uint32_t v = uint32_t{bytes[i]} << 16;
        if (rest == 2) v |= uint32_t{bytes[i + 1]} << 8;
        out.push_back(kAlphabet[(v >> 18) & 63]);
        out.push_back(kAlphabet[(v >> 12) & 63]);
        out.push_back(rest == 2 ? kAlphabet[(v >> 6) & 63] : '=');
        out.push_back('=');
    }
    return out;
}

bool escapeXmlText(const uint8_t* text, size_t length, std::string& out) {
    static constexpr char kHex[] = "0123456789abcdef";
    const size_t n = lengthToNul(text, length);
    std::string escaped;
    escaped.reserve(n + n / 4);
    for (size_t i = 0; i < n; ++i) {
        const uint8_t c = text[i];
        switch (c) {
            case '"': escaped += "&quot;"; break;
            case '&': escaped += "&amp;"; break;
            case '\'': escaped += "&apos;"; break;
            case '<': escaped += "&lt;"; break;
            case '>': escaped += "&gt;"; break;
            default:
                if (forbiddenControl(c)) return false;
                if (c >= 0x80) {
                    escaped += "&#x";
                    escaped.push_back(kHex[c >> 4]);
                    escaped.push_back(kHex[c & 15]);
                    escaped.push_back(';');
                } else {
                    escaped.push_back(static_cast<char>(c));
                }
        }
    }
    out += escaped;
    return true;
}

bool cdataSafe(const uint8_t* text, size_t length) {
    const size_t n = lengthToNul(text, length);
    const std::string_view view(reinterpret_cast<const char*>(text), n);
    if (view.find("]]>") != std::string_view::npos) return false;
    for (size_t i = 0; i < n;) {
        const uint8_t c = text[i];
        if (c < 0x80) {
            if (forbiddenControl(c)) return false;
            ++i;
            continue;
        }
        size_t extra;
        uint32_t code;
        if ((c & 0xE0) == 0xC0) {
            extra = 1;
            code = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            extra = 2;
            code = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            extra = 3;
            code = c & 0x07;
        } else {
            return false;
        }
        if (i + extra >= n) return false;
        for (size_t k = 1; k <= extra; ++k) {
            const uint8_t next = text[i + k];
            if ((next & 0xC0) != 0x80) return false;
            code = (code << 6) | (next & 0x3F);
        }
        static constexpr uint32_t kSmallest[4] = {0, 0x80, 0x800, 0x10000};
        if (code < kSmallest[extra] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF) || code == 0xFFFE ||
            code == 0xFFFF)
            return false;
        i += extra + 1;
    }
    return true;
}

std::string formatSkew(const uint16_t* corners) {
    const double dx = static_cast<double>(corners[2]) - static_cast<double>(corners[0]);
    const double dy = static_cast<double>(corners[3]) - static_cast<double>(corners[1]);
    double degrees = 0.0;
    if (dx != 0.0 || dy != 0.0) degrees = std::atan(dx == 0.0 ? (dy > 0 ? INFINITY : -INFINITY) : dy / dx) * -57.29578;
    if (degrees == 0.0) degrees = 0.0;  // no "-0.000"
    char text[32];
    const auto result = std::to_chars(text, text + sizeof text, degrees, std::chars_format::fixed, 3);
    return std::string(text, result.ptr);
}

uint32_t readNextItemNumber(std::string_view tail) {
    static constexpr std::string_view kMark = "<itemnum num=";
    if (tail.size() > kItemNumberWindow) tail = tail.substr(tail.size() - kItemNumberWindow);
    const size_t at = tail.rfind(kMark);
    if (at == std::string_view::npos) return 1;
    size_t i = at + kMark.size();
    if (i >= tail.size() || tail[i] != '"') return 1;
    ++i;
    uint64_t value = 0;
    size_t digits = 0;
    while (i < tail.size() && tail[i] != '"') {
        if (tail[i] < '0' || tail[i] > '9') return 1;
        value = value * 10 + static_cast<uint64_t>(tail[i] - '0');
        if (value > 0xFFFFFFFEu) return 1;
        ++digits;
        ++i;
    }
    if (i >= tail.size() || digits == 0) return 1;
    return static_cast<uint32_t>(value + 1);
}

XmlIndexCheck examineXmlIndex(std::string_view text, bool parse) {
    XmlIndexCheck check;
    if (text.size() >= kXmlClosing.size() && text.substr(text.size() - kXmlClosing.size()) == kXmlClosing) {
        check.outcome = XmlIndexCheck::Outcome::Continue;
        check.keep = text.size() - kXmlClosing.size();
    } else {
        const size_t end = lastWholeEnd(text);
        if (end == std::string_view::npos) {
            check.problem = "no whole item or configuration found";
            return check;
        }
        check.outcome = XmlIndexCheck::Outcome::Repaired;
        check.keep = end;
        check.problem = "torn after byte " + std::to_string(end) + " of " + std::to_string(text.size());
    }
    std::string whole(text.substr(0, check.keep));
    whole += kXmlClosing;
    if (parse) {
        std::vector<char> buffer(whole.begin(), whole.end());
        buffer.push_back('\0');
        try {
            rapidxml::xml_document<> document;
            document.parse<rapidxml::parse_validate_closing_tags | rapidxml::parse_no_data_nodes>(buffer.data());
            const rapidxml::xml_node<>* root = document.first_node("idx");
            if (root == nullptr || root->first_node("items") == nullptr) {
                check.outcome = XmlIndexCheck::Outcome::Unusable;
                check.problem = "not an image index (no idx element with items)";
                return check;
            }
        } catch (const rapidxml::parse_error& error) {
            check.outcome = XmlIndexCheck::Outcome::Unusable;
            const auto* where = error.where<char>();
            const long offset = where ? static_cast<long>(where - buffer.data()) : -1;
            check.problem = std::string("broken XML: ") + error.what() + " at byte " + std::to_string(offset);
            return check;
        }
    }
    check.nextItem = readNextItemNumber(whole);
    return check;
}

}  // namespace storage
