// The transport level of the scanner's USB protocol: pipes, the USB kit's
// statuses that the manager acts on, time-outs, and the two records of a device
// command (the setup packet that carries the command and the 129-byte response
// that answers it). The commands themselves are in managers/controller/commands.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "managers/controller/usb/wire.h"

namespace kvmgr::usb {

// ---- Pipes -----------------------------------------------------------------
// A device's pipes are addressed by their index in the endpoint list of its
// active interface setting; the transport looks the endpoint address up before
// every transfer. Device commands go over the control pipe.
enum class EndpointIndex : uint8_t {
    DocumentData = 0,    // in: document-data events and their data (bulk)
    EndorsementOut = 1,  // out: endorsement and prime-pattern images (bulk)
    CommandResponse = 2, // in: one 129-byte response per device command
};
inline constexpr uint32_t kControlPipe = 0;

// ---- USB kit statuses ------------------------------------------------------
// Only these numbers are acted on; the kit may report others, which are
// passed through as failures.
using KitStatus = uint32_t;
inline constexpr KitStatus kKitSuccess = 0;
inline constexpr KitStatus kKitInternalError = 0x20000007;
inline constexpr KitStatus kKitDeviceNotFound = 0x2000000F;  // no device attached
inline constexpr KitStatus kKitTimeout = 0x20000015;
inline constexpr KitStatus kKitTransactionError = 0xC0000011;
inline constexpr KitStatus kKitBabbleDetected = 0xC0000012;
// Host-controller statuses have both top bits set and leave the pipe halted;
// the transport resets the pipe and still returns the status.
inline constexpr KitStatus kKitHostControllerStatusMask = 0xC0000000;

constexpr bool isPipeHaltedStatus(KitStatus status) {
    return (status & kKitHostControllerStatusMask) == kKitHostControllerStatusMask;
}

// ---- Names and time-outs of the transport ----------------------------------
inline constexpr std::string_view kKitDriverName = "Quindle";
inline constexpr std::string_view kEventDeviceAttach = "EVT_DEVICE_ATTACH";
inline constexpr std::string_view kEventDeviceDetach = "EVT_DEVICE_DETACH";
inline constexpr std::string_view kEventTebDeviceAttach = "EVT_TEB_DEVICE_ATTACH";
inline constexpr std::string_view kEventTebDeviceDetach = "EVT_TEB_DEVICE_DETACH";

// The kit's event wait counts seconds.
inline constexpr uint32_t kWaitForConnectSeconds = 3;
inline constexpr uint32_t kDriverInitRetryMs = 1000;
inline constexpr uint32_t kUsbOutTimeoutMs = 5000;

// Control transfers: a few commands must answer fast or are known to hang
// when the device is unwell; everything else may take long (flash writes).
inline constexpr uint32_t kControlTimeoutShortMs = 4000;
inline constexpr uint32_t kControlTimeoutMs = 30000;
inline constexpr std::array<uint8_t, 3> kShortControlTimeoutOpcodes{2, 20, 122};

constexpr uint32_t controlTimeoutMs(uint8_t opcode) {
    for (uint8_t shortOne : kShortControlTimeoutOpcodes)
        if (opcode == shortOne) return kControlTimeoutShortMs;
    return kControlTimeoutMs;
}

// Response reads: opcode 7 answers only after a long device-side operation.
inline constexpr uint32_t kResponseTimeoutMs = 10000;
inline constexpr uint32_t kResponseTimeoutLongMs = 120000;
inline constexpr uint8_t kLongResponseOpcode = 7;

constexpr uint32_t responseTimeoutMs(uint8_t opcode) {
    return opcode == kLongResponseOpcode ? kResponseTimeoutLongMs : kResponseTimeoutMs;
}

// ---- Setup packet ----------------------------------------------------------
// bmRequestType of a vendor request to the device: it reads when the command
// expects data back, otherwise it writes (with or without a payload).
inline constexpr uint8_t kRequestTypeVendorIn = 0xC0;
inline constexpr uint8_t kRequestTypeVendorOut = 0x40;

// wValue of the records of a multi-record transfer (program, logic, boot
// program, raw scan lines, device trace): the first record, then every later.
inline constexpr uint16_t kTransferFirstRecord = 3;
inline constexpr uint16_t kTransferNextRecord = 4;
// Largest payload of one control transfer in a multi-record transfer.
inline constexpr uint32_t kMaxTransferRecordBytes = 4096;

#pragma pack(push, 1)
// The 8-byte USB setup packet of one device command; bRequest is the opcode.
struct Ep0SetupPacket {
    uint8_t bmRequestType;
    uint8_t bRequest;
    uint16_t wValue;
    uint16_t wIndex;
    uint16_t wLength;
};
#pragma pack(pop)
static_assert(sizeof(Ep0SetupPacket) == 8);
static_assert(offsetof(Ep0SetupPacket, bmRequestType) == 0);
static_assert(offsetof(Ep0SetupPacket, bRequest) == 1);
static_assert(offsetof(Ep0SetupPacket, wValue) == 2);
static_assert(offsetof(Ep0SetupPacket, wIndex) == 4);
static_assert(offsetof(Ep0SetupPacket, wLength) == 6);
static_assert(wire::kIsWireRecord<Ep0SetupPacket>);

// The packet of a command: wLength is the payload sent or, when receiveLength
// is not 0, the number of bytes expected back.
constexpr Ep0SetupPacket makeSetupPacket(uint8_t opcode, uint16_t value, uint16_t index,
                                         uint16_t sendLength, uint16_t receiveLength) {
    const bool reads = receiveLength != 0;
    return Ep0SetupPacket{reads ? kRequestTypeVendorIn : kRequestTypeVendorOut, opcode, value,
                          index, reads ? receiveLength : sendLength};
}

// The follow-on records of a multi-record transfer are many and alike; only
// those of the calibration tables are worth a trace line.
constexpr bool isSetupPacketTraced(const Ep0SetupPacket& packet) {
    return packet.wValue != kTransferNextRecord || packet.bRequest == 12 || packet.bRequest == 13;
}

// ---- Response --------------------------------------------------------------
inline constexpr std::size_t kEp0ResponseSize = 129;
inline constexpr std::size_t kEp0ResponseHeaderSize = 2;
// Offset of the first opcode-specific byte; the command rows count their
// fields from the start of the record.
inline constexpr std::size_t kEp0ResponseDataOffset = 2;
inline constexpr uint8_t kDeviceResultSuccess = 0;

#pragma pack(push, 1)
// The record that answers one device command, read from EndpointIndex::
// CommandResponse. Offsets in the accessors are offsets of the whole record.
struct Ep0Response {
    uint8_t opcode;  // of the command answered
    uint8_t result;  // 0 success, else the device's error code
    uint8_t data[kEp0ResponseSize - kEp0ResponseHeaderSize];

    template <std::size_t Offset>
    uint8_t u8At() const {
        static_assert(Offset >= kEp0ResponseDataOffset && Offset < kEp0ResponseSize);
        return data[Offset - kEp0ResponseDataOffset];
    }
    template <std::size_t Offset>
    uint16_t u16At() const {
        static_assert(Offset >= kEp0ResponseDataOffset && Offset + 2 <= kEp0ResponseSize);
        return wire::loadLe16(&data[Offset - kEp0ResponseDataOffset]);
    }
    template <std::size_t Offset>
    uint32_t u32At() const {
        static_assert(Offset >= kEp0ResponseDataOffset && Offset + 4 <= kEp0ResponseSize);
        return wire::loadLe32(&data[Offset - kEp0ResponseDataOffset]);
    }
    // Bytes [offset, offset + length) of the record; an empty span when the
    // range does not lie wholly inside it.
    std::span<const uint8_t> range(std::size_t offset, std::size_t length) const {
        if (offset > kEp0ResponseSize || length > kEp0ResponseSize - offset) return {};
        return wire::bytesOf(*this).subspan(offset, length);
    }
};
#pragma pack(pop)
static_assert(sizeof(Ep0Response) == kEp0ResponseSize);
static_assert(offsetof(Ep0Response, opcode) == 0);
static_assert(offsetof(Ep0Response, result) == 1);
static_assert(offsetof(Ep0Response, data) == kEp0ResponseDataOffset);
static_assert(wire::kIsWireRecord<Ep0Response>);

enum class ResponseParse : uint8_t {
    Ok,            // answers the command; result may still carry a device error
    BadLength,     // not exactly one 129-byte record
    OtherCommand,  // a record that answers another opcode: read past it
};

constexpr std::string_view responseParseName(ResponseParse parse) {
    switch (parse) {
    case ResponseParse::Ok: return "ok";
    case ResponseParse::BadLength: return "response is not 129 bytes";
    case ResponseParse::OtherCommand: return "response answers another opcode";
    }
    return "unknown";
}

// Reads one received response. out is filled for Ok and OtherCommand (so the
// dropped record can be traced) and left untouched for BadLength.
inline ResponseParse parseEp0Response(std::span<const uint8_t> received, uint8_t expectedOpcode,
                                      Ep0Response& out) {
    if (!wire::recordFromBytes(received, out)) return ResponseParse::BadLength;
    return out.opcode == expectedOpcode ? ResponseParse::Ok : ResponseParse::OtherCommand;
}

// ---- Bandwidth diagnostic --------------------------------------------------
// The device streams a counting pattern on the document-data pipe; transfers
// of a multiple of 1024 bytes are avoided because they end on a packet
// boundary and would need a zero-length packet.
inline constexpr uint32_t kBandwidthTransfers = 2000;
inline constexpr uint32_t kBandwidthSizeAdjust = 4;
inline constexpr uint32_t kBandwidthSizeGranule = 1024;
inline constexpr uint8_t kBandwidthSubCommand = 1;
inline constexpr uint32_t kBandwidthReadTimeoutMs = 5000;
inline constexpr uint32_t kBandwidthPausePollMs = 5;

constexpr uint32_t bandwidthTransferSize(uint32_t requested) {
    return requested % kBandwidthSizeGranule == 0 ? requested + kBandwidthSizeAdjust : requested;
}

// Byte j of every transfer: 1 to 255, then 1 again; never 0.
constexpr uint8_t bandwidthPatternByte(uint32_t j) {
    return static_cast<uint8_t>(j % 255 + 1);
}

}  // namespace kvmgr::usb
