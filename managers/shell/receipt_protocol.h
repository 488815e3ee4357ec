// The receipt-print endpoint's interface and its framing on the local stream:
// the first frame names the interface (its identifier and version 1.0); then
// each call is its procedure number and its parameters, little-endian (the
// 64-bit context by value, the image preceded by its byte count), answered by
// the error status and the out values.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace kvmgr::receipt {

inline constexpr std::string_view kEndpointName = "QuindleScannerPrint";
// 30ad6d27-6f0d-4131-9a1f-1a0f72140f49, in the order of its text.
inline constexpr std::array<uint8_t, 16> kInterfaceId{0x30, 0xad, 0x6d, 0x27, 0x6f, 0x0d, 0x41, 0x31,
                                                      0x9a, 0x1f, 0x1a, 0x0f, 0x72, 0x14, 0x0f, 0x49};
inline constexpr uint16_t kVersionMajor = 1;
inline constexpr uint16_t kVersionMinor = 0;
inline constexpr std::size_t kBindFrameBytes = 20;  // identifier, major, minor

enum Procedure : uint32_t {
    kPingRPC = 0,
    kOpenScannerPrint = 1,
    kCloseScannerPrint = 2,
    kStartPrintJob = 3,
    kEndPrintJob = 4,
    kGetScannerPrintStatus = 5,
    kPrintToScanner = 6,
};

// error_status_t values.
inline constexpr uint32_t kOk = 0;
inline constexpr uint32_t kUnknownContext = 1702;
inline constexpr uint32_t kCannotPrintNow = 1723;
inline constexpr uint32_t kWrongScannerName = 1736;

// Print status values.
inline constexpr int32_t kReadyToPrint = 0;
inline constexpr int32_t kNotReady = 2;
inline constexpr int32_t kBusy = 3;

inline constexpr uint64_t kUnitContext = 19;
inline constexpr uint32_t kNoName = 0xFFFFFFFFu;          // the name's length when no name is given
inline constexpr uint32_t kMaxImageBytes = 16u * 1024 * 1024;
inline constexpr uint32_t kMaxNameBytes = 4096;

}  // namespace kvmgr::receipt
