// TcResult: the three-byte result of every track command and every device
// operation, and the rules by which a command fills it from the device's
// answers.
#pragma once

#include <cstddef>
#include <cstdint>

#include "managers/controller/usb/usb_protocol.h"
#include "managers/controller/usb/wire.h"

namespace kvmgr {

enum class TcResultCode : uint8_t {
    Success = 0,
    Warning = 1,  // success with a remark
    Failure = 2,
};

enum class TcExceptionType : uint8_t {
    None = 0,
    DeviceError = 16,  // the device answered with a non-zero result byte
    UsbFailure = 17,
    BadRequest = 18,   // unknown id or file type, unreadable file, document mismatch, memory
    FrontCamera = 19,  // camera 1 data error (or front image)
    RearCamera = 20,   // camera 2 data error (or rear image)
};

// Secondary codes. For DeviceError the secondary is the device's result byte.
inline constexpr uint8_t kTcSecondaryUsbFailure = 1;
inline constexpr uint8_t kTcSecondaryFileCannotOpen = 1;     // BadRequest
inline constexpr uint8_t kTcSecondaryUnknownRequest = 2;     // BadRequest: id, file type, document
inline constexpr uint8_t kTcSecondaryNoMemoryForFile = 3;    // BadRequest
inline constexpr uint8_t kTcSecondaryDocumentAtFront = 4;    // BadRequest
inline constexpr uint8_t kTcSecondaryDocumentAtRear = 5;     // BadRequest
inline constexpr uint8_t kTcSecondaryTableCheckFailed = 3;   // FrontCamera, RearCamera
inline constexpr uint8_t kTcSecondaryNoMemoryForImage = 4;   // FrontCamera, RearCamera

#pragma pack(push, 1)
struct TcResult {
    uint8_t result = 0;         // TcResultCode
    uint8_t exceptionType = 0;  // TcExceptionType
    uint8_t secondary = 0;

    bool succeeded() const { return result != static_cast<uint8_t>(TcResultCode::Failure); }
    bool failed() const { return result == static_cast<uint8_t>(TcResultCode::Failure); }
    bool isClean() const { return result == 0 && exceptionType == 0 && secondary == 0; }

    // Marking rule: a failure or warning is written only while the result is
    // 0 or 1, so the first failure of a command wins and a warning can still
    // become a failure. Returns whether it was written.
    bool mark(TcResultCode code, TcExceptionType type, uint8_t secondaryCode) {
        if (result > static_cast<uint8_t>(TcResultCode::Warning)) return false;
        if (code == TcResultCode::Warning && result != 0) return false;
        result = static_cast<uint8_t>(code);
        exceptionType = static_cast<uint8_t>(type);
        secondary = secondaryCode;
        return true;
    }
    bool fail(TcExceptionType type, uint8_t secondaryCode) {
        return mark(TcResultCode::Failure, type, secondaryCode);
    }
    // A warning only replaces a clean result; it never hides another warning.
    bool warn(TcExceptionType type, uint8_t secondaryCode) {
        return mark(TcResultCode::Warning, type, secondaryCode);
    }

    friend bool operator==(const TcResult&, const TcResult&) = default;
};
#pragma pack(pop)
static_assert(sizeof(TcResult) == 3);
static_assert(offsetof(TcResult, result) == 0);
static_assert(offsetof(TcResult, exceptionType) == 1);
static_assert(offsetof(TcResult, secondary) == 2);
static_assert(wire::kIsWireRecord<TcResult>);

// ---- Standard mapping of one device step --------------------------------------
// A device step is one setup packet and one response for the same opcode.
enum class DeviceStepOutcome : uint8_t {
    RequestFailed,   // the control transfer failed
    ResponseFailed,  // no matching response could be read
    Answered,        // a matching response was read; its result byte decides
};

// The standard mapping: a failed request (2, 17, 1); an unreadable response
// (2, 17, 1); a response with a non-zero result byte b (2, 16, b); a good
// response leaves the result as it is. Follows the marking rule.
inline void applyStandardMapping(TcResult& into, DeviceStepOutcome outcome,
                                 uint8_t deviceResult = usb::kDeviceResultSuccess) {
    switch (outcome) {
    case DeviceStepOutcome::RequestFailed:
    case DeviceStepOutcome::ResponseFailed:
        into.fail(TcExceptionType::UsbFailure, kTcSecondaryUsbFailure);
        return;
    case DeviceStepOutcome::Answered:
        if (deviceResult != usb::kDeviceResultSuccess)
            into.fail(TcExceptionType::DeviceError, deviceResult);
        return;
    }
}

// The standard mapping of a received response buffer: the record must be one
// whole response to this opcode, else the step counts as a USB failure.
inline void applyStandardMapping(TcResult& into, std::span<const uint8_t> received,
                                 uint8_t opcode) {
    usb::Ep0Response response{};
    if (usb::parseEp0Response(received, opcode, response) != usb::ResponseParse::Ok) {
        applyStandardMapping(into, DeviceStepOutcome::ResponseFailed);
        return;
    }
    applyStandardMapping(into, DeviceStepOutcome::Answered, response.result);
}

// The pending-result read (opcode 44) after a block transfer: the device
// answers 42 when it has no further result pending, which counts as success.
inline constexpr uint8_t kReadResultOpcode = 44;
inline constexpr uint8_t kReadResultNothingPending = 42;

inline void applyReadResultMapping(TcResult& into, DeviceStepOutcome outcome,
                                   uint8_t deviceResult = usb::kDeviceResultSuccess) {
    if (outcome == DeviceStepOutcome::Answered && deviceResult == kReadResultNothingPending)
        deviceResult = usb::kDeviceResultSuccess;
    applyStandardMapping(into, outcome, deviceResult);
}

}  // namespace kvmgr
