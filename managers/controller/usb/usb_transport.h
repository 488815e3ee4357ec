// The USB transport of the track controller: the only code of the manager
// that talks to the scanner's two USB functions (the track controller and the
// endorser board) through the driver kit `kvdriver`.
//
// Everything above it sees these operations and the two device handles; the
// kit's handles never leave it otherwise. Statuses are the kit's
// (kvmgr::usb::KitStatus: 0 success, kKitDeviceNotFound, a status at or
// above 0xC0000000 leaves the pipe halted).
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "managers/controller/usb/usb_protocol.h"
#include "platform/critical_section.h"
#include "platform/kernel_objects.h"

namespace kvmgr {
class WCTrace;
}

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
// Transfers asked for afterwards fail at once with the kit's cancelled status.
void CancelTransfers();

// ---- Added beside the operations above -------------------------------------

// Where the transport traces and the event that ends its retries; both
// borrowed, set by the manager before InitComms and cleared after
// DriverUninit. Null trace: nothing traced; null event: the retries end only
// with success.
struct TransportEnvironment {
    WCTrace* trace = nullptr;
    const platform::Handle* shutdownEvent = nullptr;
};
void SetTransportEnvironment(const TransportEnvironment& environment);

// The kit's library: "libkvdriver.so" in the folder of the manager's own
// library, or "libkvdriver_sim.so" there when the settings value "UsbDriver"
// under "SOFTWARE\MIREVALE\Quindle" is "simulator". Never a folder the
// manager writes to. Empty when the manager's folder is unknown.
std::string KitLibraryPath();
inline constexpr const char* kKitSettingsKey = "SOFTWARE\\MIREVALE\\Quindle";
inline constexpr const char* kKitSettingName = "UsbDriver";
inline constexpr const char* kKitSimulatorSetting = "simulator";
inline constexpr const char* kKitLibraryName = "libkvdriver.so";
inline constexpr const char* kKitSimulatorLibraryName = "libkvdriver_sim.so";
// Unloads the kit; the last step of the manager shutdown, after DriverUninit.
void UnloadDriverKit();

// The controller's view of attachment. attachLock guards the flags and the
// two handles while the kit's callbacks change them.
platform::CriticalSection& attachLock();
bool DeviceWasDetached();
// The powered-off state clears it once a track controller is attached again.
void ClearDeviceWasDetached();
bool UsbInitialised();

// Flags shared with the document-data thread: the bandwidth test asks it to
// pause and waits until it says it has.
extern std::atomic<bool> docDataStopRequested;
extern std::atomic<bool> docDataPaused;
// The track controller's own request: set while the scanner is powered off or
// disconnected, so nobody reads document data that cannot belong to a flow.
// It starts set.
extern std::atomic<bool> docDataPauseRequested;

// The kit's text for a status; empty when the kit is not loaded.
std::string KitStatusText(KitStatus status);
// How long the bandwidth test waits for the pause before it gives up.
inline constexpr uint32_t kBandwidthPauseWaitMs = 10000;

// At most this many responses for other opcodes are read past while waiting
// for one command's response; the single time-out of the response then
// bounds the whole wait, not each read.
inline constexpr uint32_t kMaxSkippedResponses = 16;
// How long a removal waits for the transfers on the removed device to end.
inline constexpr uint32_t kDetachTransferWaitMs = 5000;
// How long CancelTransfers keeps cancelling while transfers still run.
inline constexpr uint32_t kCancelTransfersWaitMs = 2000;
inline constexpr uint32_t kCancelTransfersRetryMs = 20;

// Tests: load the kit from this path instead of KitLibraryPath() (empty goes
// back to it), and put the transport back to its state at load.
void SetKitLibraryPathForTesting(std::string path);
void ResetTransportForTesting();

}  // namespace kvmgr::usb
