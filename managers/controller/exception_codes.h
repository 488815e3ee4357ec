// The application's exception codes: how a failed track command's exception
// type and secondary code become the 32-bit code, exception type and device
// that the application sees, and the five exception bytes of the
// exception-in-progress event. One table, walked top to bottom; the first row
// that matches decides.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace kvmgr {

inline constexpr std::size_t kExceptionByteCount = 5;
using ExceptionBytes = std::array<uint8_t, kExceptionByteCount>;

// Exception types of the application.
inline constexpr uint32_t kAppExceptionTrack = 1;
inline constexpr uint32_t kAppExceptionOperator = 3;
inline constexpr uint32_t kAppExceptionReceipt = 4;
inline constexpr uint32_t kAppExceptionDefault = 5;
inline constexpr uint32_t kAppExceptionJam = 6;

// Exception devices.
inline constexpr uint32_t kExceptionDeviceTrack = 1;
inline constexpr uint32_t kExceptionDeviceEndorser = 0x20;
inline constexpr uint32_t kExceptionDeviceCamera = 0x100;
inline constexpr uint32_t kExceptionDeviceDefault = 0x20000;

// Codes that other parts of the controller raise or look for.
inline constexpr uint32_t kExcDeviceErrorBase = 0x1630000;
inline constexpr uint32_t kExcUsbErrorBase = 0x1600000;
inline constexpr uint32_t kExcTrackDetached = 0x1600002;
inline constexpr uint32_t kExcBoardDetached = 0x1600006;
inline constexpr uint32_t kExcRequestedDevicesFailed = 0x1610003;
inline constexpr uint32_t kExcCalibrationPending = 0x1610005;
inline constexpr uint32_t kExcDoubleDocument = 0x830000;
inline constexpr uint32_t kExcNoCartridge = 0x960000;
inline constexpr uint32_t kExcReceiptLoadFailed = 0x990000;
inline constexpr uint32_t kExcHopperEmpty = 0x800600;
inline constexpr uint32_t kExcHopperEmptyIdCard = 0x800602;
inline constexpr uint32_t kExcNoLedChange = 0x800800;
// The same operator code where a read start finds the ID-card entry empty.
inline constexpr uint32_t kExcIdCardEntryEmpty = kExcNoLedChange;

// Free-text traces of the code builder.
inline constexpr std::string_view kReservedSecondaryText =
    "BuildExceptionCode:  Received reserved secondary details";
inline constexpr std::string_view kUnknownSecondaryText =
    "BuildExceptionCode: Unknown secondary type=%d for typeError=%d";
inline constexpr std::string_view kUnknownErrorTypeText = "BuildExceptionCode: Unknown error type=%d";

enum class ExceptionTraceKind : uint8_t { None, ReservedSecondary, UnknownSecondary, UnknownType };

struct ExceptionCodeRule {
    uint32_t typeFirst, typeLast;            // track-command exception types
    uint32_t secondaryFirst, secondaryLast;  // secondary codes
    uint32_t code;                           // the code, or its base
    bool plusSecondary;                      // code + secondary
    uint32_t appType;
    uint32_t device;
    ExceptionTraceKind trace;
};

// Type 16 is a device error, 17 a USB error, 18 to 20 manager-side failures.
inline constexpr ExceptionCodeRule kExceptionCodeRules[] = {
    {16, 16, 0, 0, kExcDeviceErrorBase, false, 5, 0x20000, ExceptionTraceKind::ReservedSecondary},
    {16, 16, 9, 9, kExcDeviceErrorBase, true, 5, 1, ExceptionTraceKind::None},
    {16, 16, 14, 14, kExcDeviceErrorBase, true, 5, 0x100, ExceptionTraceKind::None},
    {16, 16, 15, 15, kExcDeviceErrorBase, true, 3, 0x20000, ExceptionTraceKind::None},
    {16, 16, 17, 17, kExcDeviceErrorBase, true, 1, 0x20, ExceptionTraceKind::None},
    {16, 16, 18, 20, kExcDeviceErrorBase, true, 3, 0x20000, ExceptionTraceKind::None},
    {16, 16, 23, 24, kExcDeviceErrorBase, true, 3, 0x20000, ExceptionTraceKind::None},
    {16, 16, 27, 27, kExcDeviceErrorBase, true, 3, 0x20000, ExceptionTraceKind::None},
    {16, 16, 28, 28, kExcDeviceErrorBase, true, 1, 0x100, ExceptionTraceKind::None},
    {16, 16, 29, 29, kExcDeviceErrorBase, true, 1, 0x20000, ExceptionTraceKind::None},
    {16, 16, 45, 50, kExcDeviceErrorBase, true, 5, 0x20, ExceptionTraceKind::None},
    {16, 16, 1, 56, kExcDeviceErrorBase, true, 5, 0x20000, ExceptionTraceKind::None},
    {16, 16, 57, 0xFFFFFFFF, kExcDeviceErrorBase, true, 5, 0x20000,
     ExceptionTraceKind::UnknownSecondary},
    {17, 17, 1, 6, kExcUsbErrorBase, true, 5, 0x20000, ExceptionTraceKind::None},
    {18, 18, 1, 1, 0x1610001, false, 3, 0x20000, ExceptionTraceKind::None},
    {18, 18, 2, 3, 0x1610000, true, 5, 0x20000, ExceptionTraceKind::None},
    {18, 18, 4, 4, 0x800352, false, 6, 0x100, ExceptionTraceKind::None},
    {18, 18, 5, 5, 0x800356, false, 6, 0x100, ExceptionTraceKind::None},
    {19, 20, 1, 3, 0x1620000, true, 5, 0x100, ExceptionTraceKind::None},
    {19, 20, 4, 4, 0x1610003, false, 5, 0x20000, ExceptionTraceKind::None},
    {19, 20, 5, 5, 0x1620004, false, 5, 0x100, ExceptionTraceKind::None},
    {17, 20, 0, 0xFFFFFFFF, 0, false, 0, 0, ExceptionTraceKind::UnknownSecondary},
    // Everything else: an unknown error type.
    {0, 15, 0, 0xFFFFFFFF, 0, false, 0, 0, ExceptionTraceKind::UnknownType},
    {21, 0xFFFFFFFF, 0, 0xFFFFFFFF, 0, false, 0, 0, ExceptionTraceKind::UnknownType},
};

struct ApplicationException {
    uint32_t code = 0;
    uint32_t type = 0;
    uint32_t device = 0;
    ExceptionTraceKind trace = ExceptionTraceKind::None;
};

// The table lookup of BuildExceptionCode.
ApplicationException exceptionFromTcResult(uint32_t exceptionType, uint32_t secondary);

// Byte 0 is the code's high byte for the five repeated-byte codes
// (0x01010101 to 0x05050505) and 0 otherwise; bytes 1 to 4 are the code,
// most significant first.
ExceptionBytes exceptionBytes(uint32_t code);

// The code held in bytes 1 to 4.
uint32_t exceptionCodeFromBytes(std::span<const uint8_t, kExceptionByteCount> bytes);

}  // namespace kvmgr
