/*
 * Turns a trace number and its data words into text by using the number directly as an index into
 * a constant table. The compile-time checks guarantee what that indexing relies on, so a
 * misnumbered or missing row stops the build. The static functions of TraceCatalogue go through
 * the same table, and its appendBody shares the code of TraceCatalogueRef, which works on
 * whichever rows it is given.
 */
#include "managers/shell/trace_catalogue.h"

#include <array>
#include <string_view>

#include "managers/shell/trace_format.h"

namespace kvmgr {
namespace {

constexpr CatalogueRow kRows[] = {
#include "managers/shell/trace_catalogue.inc"
};

// Lookups never compare the id stored in a row. With rows numbered 0, 2, 1, asking for 1 would
// silently give the text of 2.
constexpr bool rowsNumberedInOrder() {
    for (std::size_t i = 0; i < std::size(kRows); ++i)
        if (kRows[i].id != static_cast<int>(i)) return false;
    return true;
}

static_assert(std::size(kRows) == TraceCatalogue::kEntryCount,
              "the trace catalogue must have exactly 538 rows");
static_assert(rowsNumberedInOrder(), "trace catalogue rows must be numbered 0, 1, 2, ... in order");
static_assert(std::string_view(kRows[TraceCatalogue::kSentinelId].format) ==
                  TraceCatalogue::kSentinelText,
              "the last trace catalogue row must be the sentinel");
static_assert(std::string_view(kRows[TraceCatalogue::kFreeTextId].format).empty(),
              "the free-text row must have an empty format");

constexpr char kHexDigits[] = "0123456789abcdef";

}  // namespace

const char* TraceCatalogue::format(int id) {
    return contains(id) ? kRows[id].format : nullptr;
}

TraceCatalogueRef TraceCatalogue::table() { return {kRows, kEntryCount}; }

void TraceCatalogueRef::appendBody(std::string& out, int id, uint32_t data1, uint32_t data2,
                                   uint32_t data3) const {
    if (!contains(id)) {
        // Needs row 0 to exist. A negative id survives the cast: -1 travels as 0xFFFFFFFF and %d
        // prints it as -1 again.
        const std::array<uint32_t, 1> word{static_cast<uint32_t>(id)};
        appendWsprintf(out, rows[0].format, word);
        return;
    }
    const std::array<uint32_t, 3> words{data1, data2, data3};
    appendWsprintf(out, rows[id].format, words);
}

void TraceCatalogue::appendBody(std::string& out, int id, uint32_t data1, uint32_t data2,
                                uint32_t data3) {
    table().appendBody(out, id, data1, data2, data3);
}

void TraceCatalogue::appendAttached(std::string& out, const uint8_t* bytes, std::size_t length,
                                    bool textFlag) {
    if (bytes == nullptr) return;
    if (textFlag) {
        // Goes by length, so zero bytes inside the text are kept.
        out.append(reinterpret_cast<const char*>(bytes), length);
        return;
    }
    for (std::size_t i = 0; i < length; ++i) {
        out.push_back(kHexDigits[bytes[i] >> 4]);
        out.push_back(kHexDigits[bytes[i] & 0x0F]);
        out.push_back(' ');
    }
}

}  // namespace kvmgr
