/*
 * Checks the catalogue from two sides: the texts found by number, and the lines that come out once
 * data words are applied to them. The catalogue tests use the real table, so a changed row text
 * can fail them. The Wsprintf tests call appendWsprintf directly with formats of their own, which
 * separates a formatter error from a wrong row. Both kinds are mostly tables of cases run by a
 * loop that prints the id or format of a failing case.
 */
#include "managers/shell/trace_catalogue.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>

#include "managers/shell/trace_format.h"

namespace kvmgr {
namespace {

std::string body(int id, uint32_t d1 = 0, uint32_t d2 = 0, uint32_t d3 = 0) {
    std::string out;
    TraceCatalogue::appendBody(out, id, d1, d2, d3);
    return out;
}

TEST(TraceCatalogueTest, TableIsWholeAndLookedUpByNumber) {
    EXPECT_STREQ(TraceCatalogue::format(0), "ERROR: This is an invalid trace. traceId=%d");
    EXPECT_STREQ(TraceCatalogue::format(1), "OCXCOMMS: FROM APP M_POWERUP");
    EXPECT_STREQ(TraceCatalogue::format(224), "INFOLINE: Thread id %d created. (Handle=%08X)");
    EXPECT_STREQ(TraceCatalogue::format(TraceCatalogue::kStateChangeId), "STATE: From ");
    EXPECT_STREQ(TraceCatalogue::format(TraceCatalogue::kStateReplayId), "STATE: Replaying from ");
    // Trailing blanks are part of the text.
    EXPECT_STREQ(TraceCatalogue::format(315), "W USB ERROR: ");
    EXPECT_STREQ(TraceCatalogue::format(TraceCatalogue::kFreeTextId), "");
    EXPECT_STREQ(TraceCatalogue::format(282), "");
    EXPECT_STREQ(TraceCatalogue::format(TraceCatalogue::kEntryCount - 1),
                 "This trace should never be displayed");

    // The nearest numbers on either side of the table, where an off-by-one in the range check
    // would show.
    EXPECT_EQ(TraceCatalogue::format(-1), nullptr);
    EXPECT_EQ(TraceCatalogue::format(TraceCatalogue::kEntryCount), nullptr);
    for (int id = 0; id < TraceCatalogue::kEntryCount; ++id)
        ASSERT_NE(TraceCatalogue::format(id), nullptr) << id;
}

// One record to print: its number, its three data words and the whole line expected. Words that
// the format does not use are still passed and must leave no mark.
struct BodyCase {
    int id;
    uint32_t d1, d2, d3;
    const char* expected;
};

// Characters travel as data words too: 'R' in row 533 is passed as its code and printed as a
// letter. In row 218 the word 0xFFFFFFFF must print as -1, so the signed conversion is covered as
// well.
TEST(TraceCatalogueTest, BodiesOfRepresentativeRows) {
    const BodyCase cases[] = {
        {5, 2, 0, 0, "OCXCOMMS: FROM APP M_STARTFLOW FlowType=2"},
        // "%xx" is hexadecimal followed by the letter x.
        {15, 255, 0, 0, "OCXCOMMS: FROM APP M_SETCONFIG Config=ffx"},
        // "%D" is no conversion: the letter prints and takes no word.
        {18, 5, 3, 0, "OCXCOMMS: FROM APP M_CHANGEPOCKET docID=5, PKT=D"},
        {70, 1, 42, 123456, "WCONTROL: FROM W #1: RQ_E_FRONTIMAGE DocId=42 and ImageSize=123456"},
        {216, 0xABC, 7, 0, "ERROR: Image buffer is invalid: Address: 00000ABCh, Size: 7"},
        {218, 0xFFFFFFFFu, 0, 0, "ERROR: err=-1"},
        {313, 0x0A, 0x1F, 12, "W EP0 XMT: opcode = 0x0A, Result = 0x1f, 12 bytes of data = "},
        {390, 0xBEEF, 16, 0, "Writing Calibration Checksum = 0x0000beef at offset 16"},
        {533, 'R', 5, 42, "FLIP/ROTATE: Side = R.  5 Outer Clear Band Rows ending at row   42"},
        {536, 7, 'F', 0, "IMAGE: DocId = 7. Side = F. Bottom code line check"},
        {TraceCatalogue::kFreeTextId, 1, 2, 3, ""},
        {537, 1, 2, 3, "This trace should never be displayed"},
        // Numbers outside the table print as entry 0 with the number.
        {538, 1, 2, 3, "ERROR: This is an invalid trace. traceId=538"},
        {600, 1, 2, 3, "ERROR: This is an invalid trace. traceId=600"},
        {-1, 1, 2, 3, "ERROR: This is an invalid trace. traceId=-1"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(body(c.id, c.d1, c.d2, c.d3), c.expected) << "id " << c.id;
}

TEST(TraceCatalogueTest, AttachedBytesAsTextOrHexadecimal) {
    const uint8_t bytes[] = {0x01, 0xFF, 0x00, 0x41};
    std::string out = "x";
    TraceCatalogue::appendAttached(out, bytes, sizeof bytes, false);
    // The leading x shows that the function appends and does not replace; the blank after the last
    // byte belongs to the output.
    EXPECT_EQ(out, "x01 ff 00 41 ");

    const uint8_t text[] = {'a', 'b', 'c'};
    out.clear();
    TraceCatalogue::appendAttached(out, text, sizeof text, true);
    EXPECT_EQ(out, "abc");
}

struct FormatCase {
    const char* format;
    std::array<uint32_t, 3> words;
    const char* expected;
};

// Covers widths, flags and odd input. 0xFFFFFFD6 is -42, and "%05d" counts the sign within its
// five places, giving -0042. "%hd" keeps the low 16 bits, so 0x1FFFF becomes 0xFFFF, or -1. "%s"
// prints (null) yet uses up its word, which is why the 9 goes to the following "%d". A "%c" with
// word 0 prints nothing, and a conversion cut off by the end of the format prints nothing either.
TEST(WsprintfTest, ConversionsOnDataWords) {
    const FormatCase cases[] = {
        {"%-5d|%5d|", {42, 42, 0}, "42   |   42|"},
        {"%05d", {0xFFFFFFD6u, 0, 0}, "-0042"},
        {"%u", {0xFFFFFFFFu, 0, 0}, "4294967295"},
        {"%#x %#X", {255, 255, 0}, "0xff 0XFF"},
        {"%02.2x ", {1, 0, 0}, "01 "},
        {"%hd %hu", {0x1FFFF, 0x1FFFF, 0}, "-1 65535"},
        {"%p", {0xAB, 0, 0}, "000000AB"},
        {"100%% %c%c", {'o', 0, 'k'}, "100% o"},
        {"%s|%d", {123, 9, 0}, "(null)|9"},
        // Only three words exist; a fourth conversion reads 0.
        {"%d %d %d %d", {1, 2, 3}, "1 2 3 0"},
        {"%", {1, 2, 3}, ""},
        {"%5", {1, 2, 3}, ""},
    };
    for (const auto& c : cases) {
        std::string out;
        appendWsprintf(out, c.format, c.words);
        EXPECT_EQ(out, c.expected) << c.format;
    }
}

TEST(WsprintfTest, OutputIsBoundedLikeTheWindowsBuffer) {
    std::string format(2000, 'a');
    std::string out = "keep";
    appendWsprintf(out, format, {});
    // The limit applies to what one call adds: the four characters already in the string are not
    // counted.
    EXPECT_EQ(out.size(), 4 + kWsprintfMaxChars);

    out.clear();
    // A huge field width must hit the same limit as long literal text.
    appendWsprintf(out, "%99999d", std::array<uint32_t, 1>{7});
    EXPECT_EQ(out.size(), kWsprintfMaxChars);
}

}  // namespace
}  // namespace kvmgr
