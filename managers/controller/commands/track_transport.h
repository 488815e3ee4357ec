// The track commands' view of the USB transport: the few operations they use,
// behind an interface so that the commands and their thread can run against a
// test double. The production binding forwards to usb_transport.h.
#pragma once

#include <cstdint>

#include "managers/controller/usb/usb_protocol.h"

namespace kvmgr {

// Which USB function of the scanner a device step addresses.
enum class TrackDevice : uint8_t {
    TrackController,
    Teb,  // the endorser board
};

class TrackTransport {
public:
    virtual ~TrackTransport() = default;

    // Returns once the USB kit is open; false when shutdown ended the wait.
    virtual bool initComms() = 0;
    // One device command; on success the endpoint-0 lock stays held for the
    // matching readEp0Response.
    virtual usb::KitStatus sendEp0Command(usb::Ep0SetupPacket& setup, void* receiveBuffer,
                                          const void* sendBuffer, uint32_t sendLength,
                                          uint32_t receiveLength, TrackDevice device,
                                          bool trace) = 0;
    // The response of the command with this opcode. False on a read failure or
    // a device error; for a device error the record stays in response.
    virtual bool readEp0Response(uint8_t opcode, usb::Ep0Response* response, bool trace,
                                 TrackDevice device) = 0;
    // One bulk write on the track controller's endorsement pipe.
    virtual usb::KitStatus usbOut(const void* data, uint32_t size) = 0;
    virtual bool tebAttached() = 0;
    // Set when the accepted track controller has left and not yet been taken
    // back by the controller's powered-off state.
    virtual bool deviceWasDetached() = 0;
};

// The binding over the real transport (usb_transport.h). Process-wide.
TrackTransport& usbTrackTransport();

}  // namespace kvmgr
