// The USB transport of the track controller: the only code of the manager
// that talks to the scanner's two USB functions (the track controller and the
// endorser board) through the driver kit `kvdriver`.
//
// Everything above it sees these operations and the two device handles; the
// kit's handles never leave it otherwise. Statuses are the kit's
// (kvmgr::usb::KitStatus: 0 success, kKitDeviceNotFound, a status at or
// above 0xC0000000 leaves the pipe halted).
#pragma once

#include <cstdint>

#include "managers/controller/usb/usb_protocol.h"

namespace kvmgr::usb {

// A device of the kit; kInvalidDevice while none was accepted.
using DeviceHandle = void*;
inline DeviceHandle const kInvalidDevice = reinterpret_cast<DeviceHandle>(-1);

DeviceHandle trackControllerHandle();
DeviceHandle tebHandle();
bool DeviceIsAttached();
bool TebAttached();

KitStatus DriverInit(const char* version);
void DriverUninit();
// Brings the transport up once, on the track-command thread; later calls
// return at once. False only when the shutdown event ended the retries.
bool InitComms();
KitStatus WaitForConnect();
bool SelectAttachedDevice();

// A null device means the track controller.
KitStatus UsbIn(DeviceHandle device, uint32_t size, uint32_t endpointIndex, void* buffer,
                uint32_t* transferred, uint32_t timeoutMs);
KitStatus UsbOut(const void* data, uint32_t size);
KitStatus UsbControl(DeviceHandle device, const Ep0SetupPacket& setup, void* buffer, uint32_t size,
                     uint32_t* transferred, bool read);

// One device command: the setup packet with its payload (sendLength bytes of
// sendBuffer) or, for a reading command, receiveLength bytes into
// receiveBuffer.
KitStatus SendEp0Command(Ep0SetupPacket& setup, void* receiveBuffer, const void* sendBuffer,
                         uint32_t sendLength, uint32_t receiveLength, DeviceHandle device, bool trace);
// The 129-byte response of the command with this opcode.
bool ReadEp0Response(uint8_t opcode, Ep0Response* response, bool trace, DeviceHandle device);

void PrintDeviceConfigurations();
bool UsbBandwidthTest(uint32_t bytesPerTransfer);

// Ends every transfer in progress and every wait inside one, for shutdown.
void CancelTransfers();

}  // namespace kvmgr::usb
