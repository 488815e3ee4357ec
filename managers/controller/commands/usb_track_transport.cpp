// The production binding of TrackTransport over the USB transport. Kept in a
// file of its own so that programs that only use a test double never need the
// transport's objects.
#include <new>

#include "managers/controller/commands/track_transport.h"
#include "managers/controller/usb/usb_transport.h"

namespace kvmgr {
namespace {

usb::DeviceHandle handleOf(TrackDevice device) {
    return device == TrackDevice::Teb ? usb::tebHandle() : nullptr;
}

class UsbTrackTransport final : public TrackTransport {
public:
    bool initComms() override { return usb::InitComms(); }
    usb::KitStatus sendEp0Command(usb::Ep0SetupPacket& setup, void* receiveBuffer,
                                  const void* sendBuffer, uint32_t sendLength,
                                  uint32_t receiveLength, TrackDevice device,
                                  bool trace) override {
        return usb::SendEp0Command(setup, receiveBuffer, sendBuffer, sendLength, receiveLength,
                                   handleOf(device), trace);
    }
    bool readEp0Response(uint8_t opcode, usb::Ep0Response* response, bool trace,
                         TrackDevice device) override {
        return usb::ReadEp0Response(opcode, response, trace, handleOf(device));
    }
    usb::KitStatus usbOut(const void* data, uint32_t size) override {
        return usb::UsbOut(data, size);
    }
    bool tebAttached() override { return usb::TebAttached(); }
    // \todo The transport's header does not publish DeviceWasDetached yet; a
    // controller that is not attached is the closest reading of it.
    bool deviceWasDetached() override { return !usb::DeviceIsAttached(); }
};

}  // namespace

TrackTransport& usbTrackTransport() {
    // Never destroyed: the track-command thread may still call it while the
    // process destroys its static objects at exit. It holds nothing.
    alignas(UsbTrackTransport) static unsigned char storage[sizeof(UsbTrackTransport)];
    static TrackTransport* const transport = new (storage) UsbTrackTransport;
    return *transport;
}

}  // namespace kvmgr
