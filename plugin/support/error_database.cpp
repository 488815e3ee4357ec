/*
 * Loads error entries from XML and finds the one that fits a code text best. Load cuts the file's
 * text into <ErrorList> blocks, parses each on its own and appends an entry; Lookup converts its
 * text with the same ConvertCode and compares numbers, so the spelling of leading zeros does not
 * matter. The caller gets a copy of the entry, and the wording is changed only in that copy.
 */
#include "plugin/support/error_database.h"

#include <algorithm>
#include <cctype>
#include <string_view>

#include "platform/ini_file.h"
#include "plugin/support/xml_element_info.h"

namespace {

constexpr size_t kLowPartDigits = 8;
constexpr int kMaskStepBits = 8;

// A signed 32-bit hexadecimal number with an optional "0x"; saturates at
// 7FFFFFFF; 0 when empty or not hexadecimal.
int32_t hexPart(std::string_view text) {
    if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) text.remove_prefix(2);
    if (text.empty()) return 0;
    int64_t value = 0;
    for (char c : text) {
        if (!std::isxdigit(static_cast<unsigned char>(c))) return 0;
        const int digit = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : std::tolower(c) - 'a' + 10;
        // The clamp after each digit keeps the value below 2^31, so the next multiplication by 16
        // cannot overflow 64 bits however long the text is.
        value = std::min<int64_t>(value * 16 + digit, 0x7FFFFFFF);
    }
    return static_cast<int32_t>(value);
}

void replaceAll(std::string& text, std::string_view from, std::string_view to) {
    // The search goes on behind the inserted text, so a replacement is not searched again.
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

}  // namespace

// Splits by counting eight characters from the end: "0x0001630009" gives high "0x00" = 0 and low
// "01630009" = 0x1630009. Both halves are at most 7FFFFFFF, so the result is never negative and
// the OR cannot spill sign bits of the low half into the high one.
int64_t ErrorDatabase::ConvertCode(const std::string& text) {
    const std::string_view view = text;
    const size_t split = view.size() > kLowPartDigits ? view.size() - kLowPartDigits : 0;
    const int64_t high = hexPart(view.substr(0, split));
    const int64_t low = hexPart(view.substr(split));
    return static_cast<int64_t>(static_cast<uint64_t>(high) << 32) | low;
}

void ErrorDatabase::Load(const std::string& path) {
    XmlFileInfo file;
    if (!file.LoadFile(path)) return;
    std::string text;
    file.GetXml(text);
    text.erase(std::remove(text.begin(), text.end(), '\n'), text.end());

    constexpr std::string_view kOpen = "<ErrorList>";
    constexpr std::string_view kClose = "</ErrorList>";
    size_t from = 0;
    while (true) {
        const size_t start = text.find(kOpen, from);
        if (start == std::string::npos) break;
        const size_t closing = text.find(kClose, start);
        if (closing == std::string::npos) break;
        const size_t end = text.find('>', closing);
        XmlFileInfo block;
        block.Parse(std::string_view(text).substr(start, end - start + 1));
        auto entry = std::make_unique<ErrorEntry>();
        std::string code = block.GetValue("/ErrorList/ErrorCode", true);
        // Blanks must go before the conversion, which finds the high part by character count.
        code.erase(std::remove(code.begin(), code.end(), ' '), code.end());
        entry->code = ConvertCode(code);
        entry->description = block.GetValue("/ErrorList/ErrorDescription", true);
        entry->name = block.GetValue("/ErrorList/ErrorName", true);
        entry->severity = platform::ini::parseInt(block.GetValue("/ErrorList/Severity", true));
        entries_.push_back(std::move(entry));
        // On past the block: entries never nest, and a text whose names hide
        // opening tags would otherwise read its tail again for each of them.
        from = end + 1;
    }
}

// Tries the exact code against the whole table first, then with 8, 16 and more low bits cleared:
// 0x800602 misses, then becomes 0x800600 and matches an entry of that code. Among entries with
// equal codes the one loaded first wins.
void ErrorDatabase::Lookup(const std::string& codeText, ErrorEntry& result, bool keepStartButton) const {
    const int64_t code = ConvertCode(codeText);
    const ErrorEntry* found = nullptr;
    for (int cleared = 0; !found && cleared <= 64; cleared += kMaskStepBits) {
        // A shift by 64 is undefined for a 64-bit value, so the last step sets the mask to 0
        // directly.
        const uint64_t mask = cleared == 64 ? 0 : ~uint64_t{0} << cleared;
        const auto masked = static_cast<int64_t>(static_cast<uint64_t>(code) & mask);
        for (const auto& entry : entries_) {
            if (entry->code == masked) {
                found = entry.get();
                break;
            }
        }
        // Clearing more bits of 0 changes nothing, so the search ends once 0 itself has been
        // tried.
        if (masked == 0) break;
    }
    if (found) {
        result = *found;
    } else {
        // No entry can carry -1, since ConvertCode yields no negative numbers.
        result.code = -1;
        result.severity = kUnknownErrorSeverity;
        result.name = codeText;
        result.description = kUnknownErrorDescription;
    }
    if (!keepStartButton) {
        replaceAll(result.description, "and press the Start Button.", "and refeed.");
        replaceAll(result.description, ". Press the Start Button to resume processing.", " and refeed.");
        replaceAll(result.description, "and press the Start Button to refeed.", "and refeed.");
    }
}

void ErrorDatabase::Clear() {
    entries_.clear();
    entries_.shrink_to_fit();
}
