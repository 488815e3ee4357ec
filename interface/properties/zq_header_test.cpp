// The public header against the property table: every accessor is declared
// with its kind's signature, the records have the x86-64 layout in C and C++
// alike, and the result codes keep their values.
#include "zq/zq.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <type_traits>

#include "interface/properties/property_table.h"

namespace {

using LongGetter = int32_t (*)(PrandekHandle*);
using LongSetter = int32_t (*)(PrandekHandle*, int32_t);
using TextGetter = int32_t (*)(PrandekHandle*, char*, int32_t);
using TextSetter = int32_t (*)(PrandekHandle*, const char*);
using BytesGetter = int32_t (*)(PrandekHandle*, void*, int32_t, int32_t*);
using BytesSetter = int32_t (*)(PrandekHandle*, const void*, uint32_t);
using ImageGetter = const void* (*)(PrandekHandle*);
using ImageSetter = int32_t (*)(PrandekHandle*, intptr_t);
using PathGetter = int32_t (*)(PrandekHandle*, char*);
using PathSetter = int32_t (*)(PrandekHandle*, const char*);
using LongsGetter = int32_t (*)(PrandekHandle*, int32_t*, uint32_t, uint32_t*);
using LongsSetter = int32_t (*)(PrandekHandle*, const int32_t*, uint32_t);

// Each of these macros pastes the prefix and the name into an accessor and compares its type while
// compiling. The operand of decltype is not evaluated, so no accessor is called or needs linking,
// and is_same_v accepts no conversions: a parameter changed from int32_t to uint32_t breaks the
// build.
#define ZQ_EXPECT_SIGNATURE_LONG(n, get, set)                                         \
    static_assert(std::is_same_v<decltype(&get##n), LongGetter>, #n " getter");       \
    static_assert(std::is_same_v<decltype(&set##n), LongSetter>, #n " setter");
// An alias without parameters: the arguments that follow it are picked up by the LONG macro on
// rescanning. Short values thus cross the interface as int32_t.
#define ZQ_EXPECT_SIGNATURE_SHORT ZQ_EXPECT_SIGNATURE_LONG
#define ZQ_EXPECT_SIGNATURE_STATUS ZQ_EXPECT_SIGNATURE_LONG
#define ZQ_EXPECT_SIGNATURE_TEXT(n, get, set)                                         \
    static_assert(std::is_same_v<decltype(&get##n), TextGetter>, #n " getter");       \
    static_assert(std::is_same_v<decltype(&set##n), TextSetter>, #n " setter");
#define ZQ_EXPECT_SIGNATURE_BYTES(n, get, set)                                        \
    static_assert(std::is_same_v<decltype(&get##n), BytesGetter>, #n " getter");      \
    static_assert(std::is_same_v<decltype(&set##n), BytesSetter>, #n " setter");
// The two directions differ: the getter returns a pointer, while the setter takes an intptr_t.
#define ZQ_EXPECT_SIGNATURE_IMAGE(n, get, set)                                        \
    static_assert(std::is_same_v<decltype(&get##n), ImageGetter>, #n " getter");      \
    static_assert(std::is_same_v<decltype(&set##n), ImageSetter>, #n " setter");
#define ZQ_EXPECT_SIGNATURE_PATH(n, get, set)                                         \
    static_assert(std::is_same_v<decltype(&get##n), PathGetter>, #n " getter");       \
    static_assert(std::is_same_v<decltype(&set##n), PathSetter>, #n " setter");
#define ZQ_EXPECT_SIGNATURE_LONGS(n, get, set)                                        \
    static_assert(std::is_same_v<decltype(&get##n), LongsGetter>, #n " getter");      \
    static_assert(std::is_same_v<decltype(&set##n), LongsSetter>, #n " setter");
// The kind column picks the macro by pasting. For StartVersion the row has LONGS, Start and
// Version, which gives ZQ_EXPECT_SIGNATURE_LONGS(StartVersion, getZQ, setZQ) and checks
// getZQStartVersion and setZQStartVersion. A kind without a macro of its own does not compile.
#define ZQ_PROPERTY(kind, group, name, reset, maxLength, limit, flags) \
    ZQ_EXPECT_SIGNATURE_##kind(group##name, getZQ, setZQ)
#include "zq/zq_properties.def"
#undef ZQ_PROPERTY

// A few accessors spelled out, so a fault in the name pasting cannot hide.
static_assert(std::is_same_v<decltype(&getZQcAppDocDIN), LongGetter>);
static_assert(std::is_same_v<decltype(&setZQpStkPocket), LongSetter>);
static_assert(std::is_same_v<decltype(&getZQimg1FrontPtr), ImageGetter>);
static_assert(std::is_same_v<decltype(&getZQrRdr1CodeLine), TextGetter>);
static_assert(std::is_same_v<decltype(&setZQStartVersion), LongsSetter>);
static_assert(std::is_same_v<decltype(&getZQtTrackStatus), LongGetter>);

static_assert(std::is_same_v<decltype(&ZQOpenHandleEx),
                             intptr_t (*)(int32_t, const char*, const char*, int32_t)>);
static_assert(std::is_same_v<decltype(&ZQQHVMTRI), const ZQMtrInterface* (*)()>);
static_assert(std::is_same_v<decltype(&ZQFlowStart), int32_t (*)(PrandekHandle*, int32_t)>);

}  // namespace

extern "C" {
// Must repeat the struct in zq_header_check.c field for field. The two are compiled apart and the
// linker matches zqCLayout by name alone, so a field added or moved on one side would make this
// side read wrong values.
struct ZqCLayout {
    size_t handleSize;
    size_t handleDescription;
    size_t handleDeviceType;
    size_t callbackTableSize;
    size_t callbackStateException;
    size_t callbackMakeReadyToFlowComplete;
    size_t mtrCallbackTableSize;
    size_t mtrInterfaceSize;
    size_t mtrExit;
    size_t imageGetterResult;
    size_t propertyCount;
    int notOpen;
};
void zqCLayout(ZqCLayout* out);
}

TEST(ZqHeader, CSeesTheSameLayoutAsCpp) {
    // Zeroed first, so a field that the C side leaves unset reads as 0 instead of an indeterminate
    // value.
    ZqCLayout c{};
    zqCLayout(&c);
    // In the layout checks the left side was computed by the C compiler and the right side by the
    // C++ compiler, from the same header.
    EXPECT_EQ(c.handleSize, sizeof(PrandekHandle));
    EXPECT_EQ(c.handleDescription, offsetof(PrandekHandle, description));
    EXPECT_EQ(c.handleDeviceType, offsetof(PrandekHandle, deviceType));
    EXPECT_EQ(c.callbackTableSize, sizeof(ZQCallbackTable));
    EXPECT_EQ(c.callbackStateException, offsetof(ZQCallbackTable, StateException));
    EXPECT_EQ(c.callbackMakeReadyToFlowComplete,
              offsetof(ZQCallbackTable, MakeReadyToFlowComplete));
    EXPECT_EQ(c.mtrCallbackTableSize, sizeof(ZQMtrCallbackTable));
    EXPECT_EQ(c.mtrInterfaceSize, sizeof(ZQMtrInterface));
    EXPECT_EQ(c.mtrExit, offsetof(ZQMtrInterface, Exit));
    // The C side takes the size of the call's result, so this shows that C sees a pointer there
    // and not a 4-byte int.
    EXPECT_EQ(c.imageGetterResult, sizeof(void*));
    EXPECT_EQ(c.propertyCount, zq::kPropertyCount);
    EXPECT_EQ(c.notOpen, -1024);
}

TEST(ZqHeader, RecordsKeepTheirSlotOrderWithPointerSizedSlots) {
    EXPECT_EQ(sizeof(PrandekHandle), ZQ_HANDLE_SIZE);
    EXPECT_EQ(offsetof(PrandekHandle, appContext), 8u);
    EXPECT_EQ(offsetof(PrandekHandle, description), 16u);
    EXPECT_EQ(offsetof(PrandekHandle, deviceType), 24u);
    // deviceType at 24 and state at 28 share one 8-byte slot, which puts openFlags at 32.
    EXPECT_EQ(offsetof(PrandekHandle, state), 28u);
    EXPECT_EQ(offsetof(PrandekHandle, openFlags), 32u);

    // 21 callbacks after the size word, Connected first, MakeReadyToFlowComplete last.
    EXPECT_EQ(offsetof(ZQCallbackTable, Connected), 8u);
    // With 8-byte pointers this is 8 + 18 * 8 = 152 for the nineteenth callback, and the next line
    // gives 168 for the twenty-first.
    EXPECT_EQ(offsetof(ZQCallbackTable, Warning), 8u + 18 * sizeof(void*));
    EXPECT_EQ(offsetof(ZQCallbackTable, MakeReadyToFlowComplete), 8u + 20 * sizeof(void*));
    EXPECT_EQ(sizeof(ZQCallbackTable), ZQ_CALLBACK_TABLE_SIZE);
    // The NVM size ends right behind NVMReadComplete, so a callback inserted ahead of it changes
    // that size, while one appended at the end of the table does not.
    EXPECT_EQ(offsetof(ZQCallbackTable, NVMReadComplete) + sizeof(void*),
              ZQ_CALLBACK_TABLE_SIZE_NVM);

    EXPECT_EQ(offsetof(ZQMtrCallbackTable, MTREntered), 8u);
    EXPECT_EQ(offsetof(ZQMtrCallbackTable, MTRResponseBinary), 32u);
    EXPECT_EQ(sizeof(ZQMtrCallbackTable), ZQ_MTR_CALLBACK_TABLE_SIZE);

    // No size word leads this table, so its first slot is at 0. Send is the ninth slot, at 64, and
    // the twelve slots take 96 bytes.
    EXPECT_EQ(offsetof(ZQMtrInterface, GetResponseBinary), 0u);
    EXPECT_EQ(offsetof(ZQMtrInterface, Send), 8 * sizeof(void*));
    EXPECT_EQ(sizeof(ZQMtrInterface), 12 * sizeof(void*));
}

// Literal numbers catch a renumbering of the header, which applications already compiled with the
// old values would not follow.
TEST(ZqHeader, ResultCodesAndDeviceTypesKeepTheirValues) {
    EXPECT_EQ(ZQ_RESULT_OK, 0);
    EXPECT_EQ(ZQ_RESULT_IMAGE_NOT_SET, -1010);
    EXPECT_EQ(ZQ_RESULT_MANAGER_RUNNING, -1011);
    EXPECT_EQ(ZQ_RESULT_BAD_DEVICE_TYPE, -1017);
    EXPECT_EQ(ZQ_RESULT_NO_MANAGER, -1018);
    EXPECT_EQ(ZQ_RESULT_NO_TRACE_FOLDER, -1019);
    EXPECT_EQ(ZQ_RESULT_BAD_ARGUMENT, -1022);
    EXPECT_EQ(ZQ_RESULT_MANAGER_TIMER, -1023);
    EXPECT_EQ(ZQ_RESULT_NOT_OPEN, -1024);
    EXPECT_EQ(ZQ_DEVICE_QUINDLE, 7);
    EXPECT_EQ(ZQ_DEVICE_DERIDEZODARUD, 8);
    EXPECT_EQ(ZQ_DEVICE_QUINDLE_PELLIN, 9);
}
