/*
 * Checks the exception lookup and the byte packing against fixed expected values. A table of
 * inputs goes through the lookup, and the code that comes out goes on into the packing, so one row
 * covers both steps. A second test covers the repeated-byte codes, which the lookup rows do not
 * reach, and the way back from bytes to code.
 */
#include "managers/controller/exception_codes.h"

#include <gtest/gtest.h>

namespace kvmgr {
namespace {

// One row: the two lookup inputs, then the expected result. The fields are filled by position, so
// their order must match the rows of kCases.
struct CodeCase {
    uint32_t type, secondary;
    uint32_t code, appType, device;
    ExceptionTraceKind trace;
    ExceptionBytes bytes;
};

// (exception type, secondary) in; (code, type, device), the trace kind and the
// five exception bytes out.
const CodeCase kCases[] = {
    {16, 0, 0x1630000, 5, 0x20000, ExceptionTraceKind::ReservedSecondary, {0, 1, 0x63, 0, 0}},
    {16, 1, 0x1630001, 5, 0x20000, ExceptionTraceKind::None, {0, 1, 0x63, 0, 1}},
    {16, 9, 0x1630009, 5, 1, ExceptionTraceKind::None, {0, 1, 0x63, 0, 9}},
    {16, 14, 0x163000E, 5, 0x100, ExceptionTraceKind::None, {0, 1, 0x63, 0, 0x0E}},
    {16, 15, 0x163000F, 3, 0x20000, ExceptionTraceKind::None, {0, 1, 0x63, 0, 0x0F}},
    {16, 17, 0x1630011, 1, 0x20, ExceptionTraceKind::None, {0, 1, 0x63, 0, 0x11}},
    {16, 19, 0x1630013, 3, 0x20000, ExceptionTraceKind::None, {0, 1, 0x63, 0, 0x13}},
    {16, 21, 0x1630015, 5, 0x20000, ExceptionTraceKind::None, {0, 1, 0x63, 0, 0x15}},
    {16, 24, 0x1630018, 3, 0x20000, ExceptionTraceKind::None, {0, 1, 0x63, 0, 0x18}},
    {16, 27, 0x163001B, 3, 0x20000, ExceptionTraceKind::None, {0, 1, 0x63, 0, 0x1B}},
    {16, 28, 0x163001C, 1, 0x100, ExceptionTraceKind::None, {0, 1, 0x63, 0, 0x1C}},
    {16, 29, 0x163001D, 1, 0x20000, ExceptionTraceKind::None, {0, 1, 0x63, 0, 0x1D}},
    {16, 45, 0x163002D, 5, 0x20, ExceptionTraceKind::None, {0, 1, 0x63, 0, 0x2D}},
    {16, 50, 0x1630032, 5, 0x20, ExceptionTraceKind::None, {0, 1, 0x63, 0, 0x32}},
    {16, 56, 0x1630038, 5, 0x20000, ExceptionTraceKind::None, {0, 1, 0x63, 0, 0x38}},
    {16, 60, 0x163003C, 5, 0x20000, ExceptionTraceKind::UnknownSecondary, {0, 1, 0x63, 0, 0x3C}},
    {17, 1, 0x1600001, 5, 0x20000, ExceptionTraceKind::None, {0, 1, 0x60, 0, 1}},
    {17, 6, 0x1600006, 5, 0x20000, ExceptionTraceKind::None, {0, 1, 0x60, 0, 6}},
    {17, 7, 0, 0, 0, ExceptionTraceKind::UnknownSecondary, {0, 0, 0, 0, 0}},
    {18, 1, 0x1610001, 3, 0x20000, ExceptionTraceKind::None, {0, 1, 0x61, 0, 1}},
    {18, 3, 0x1610003, 5, 0x20000, ExceptionTraceKind::None, {0, 1, 0x61, 0, 3}},
    {18, 4, 0x800352, 6, 0x100, ExceptionTraceKind::None, {0, 0, 0x80, 0x03, 0x52}},
    {18, 5, 0x800356, 6, 0x100, ExceptionTraceKind::None, {0, 0, 0x80, 0x03, 0x56}},
    {18, 6, 0, 0, 0, ExceptionTraceKind::UnknownSecondary, {0, 0, 0, 0, 0}},
    {19, 2, 0x1620002, 5, 0x100, ExceptionTraceKind::None, {0, 1, 0x62, 0, 2}},
    {20, 4, 0x1610003, 5, 0x20000, ExceptionTraceKind::None, {0, 1, 0x61, 0, 3}},
    {20, 5, 0x1620004, 5, 0x100, ExceptionTraceKind::None, {0, 1, 0x62, 0, 4}},
    {19, 0, 0, 0, 0, ExceptionTraceKind::UnknownSecondary, {0, 0, 0, 0, 0}},
    {15, 1, 0, 0, 0, ExceptionTraceKind::UnknownType, {0, 0, 0, 0, 0}},
    {21, 1, 0, 0, 0, ExceptionTraceKind::UnknownType, {0, 0, 0, 0, 0}},
};

// Rows sit at the edges of the rule ranges. Secondary 21 of type 16 misses the narrow rows and
// falls to the broad 1 to 56 row, while 60 is unknown yet still gives 0x163003C. Types 15 and 21
// lie just outside the known types.
TEST(ExceptionCodes, EveryTypeAndSecondaryOfTheTableGivesItsCodeTypeDeviceAndBytes) {
    for (const CodeCase& c : kCases) {
        // Names the row in a failure message; EXPECT checks do not stop the loop, so one run
        // reports all failing rows.
        SCOPED_TRACE(::testing::Message() << "type " << c.type << " secondary " << c.secondary);
        const ApplicationException e = exceptionFromTcResult(c.type, c.secondary);
        EXPECT_EQ(e.code, c.code);
        EXPECT_EQ(e.type, c.appType);
        EXPECT_EQ(e.device, c.device);
        EXPECT_EQ(e.trace, c.trace);
        // Packs the code the lookup returned, not the expected one, so a wrong code fails here
        // too.
        EXPECT_EQ(exceptionBytes(e.code), c.bytes);
    }
}

TEST(ExceptionCodes, RepeatedByteCodesCarryTheirHighByteInByteZero) {
    EXPECT_EQ(exceptionBytes(0x02020202), (ExceptionBytes{2, 2, 2, 2, 2}));
    EXPECT_EQ(exceptionBytes(0x05050505), (ExceptionBytes{5, 5, 5, 5, 5}));
    // Four equal bytes are not enough: this code is outside the list of five, so byte 0 stays 0.
    EXPECT_EQ(exceptionBytes(0x06060606), (ExceptionBytes{0, 6, 6, 6, 6}));
    // Round trip: the bytes are 0, 1, 0x63, 0, 0x11, and bytes 1 to 4 rebuild 0x1630011.
    EXPECT_EQ(exceptionCodeFromBytes(exceptionBytes(0x1630011)), 0x1630011u);
}

}  // namespace
}  // namespace kvmgr
