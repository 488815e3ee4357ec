// A test double of the transport: records every request and answers from a
// script per opcode. Only what the command tests need; the device protocol
// itself is modelled by the simulated scanner.
#pragma once

#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <vector>

#include "managers/controller/commands/track_transport.h"

namespace kvmgr::testing {

// The setup packet unpacked, so that tests may bind references to its fields.
struct SentSetup {
    uint8_t bmRequestType, bRequest;
    uint16_t wValue, wIndex, wLength;
    usb::Ep0SetupPacket packet() const { return {bmRequestType, bRequest, wValue, wIndex, wLength}; }
};

struct SentRequest {
    TrackDevice device;
    SentSetup setup;
    std::vector<uint8_t> payload;
};

class FakeTrackTransport : public TrackTransport {
public:
    // Fills the response (and, for a reading request, the data stage) of a
    // request; the default answers every opcode with success and zeros.
    using Answer = std::function<void(const SentRequest&, usb::Ep0Response&, std::span<uint8_t> data)>;

    bool initComms() override { return initOk; }
    usb::KitStatus sendEp0Command(usb::Ep0SetupPacket& setup, void* receive, const void* send,
                                  uint32_t sendLength, uint32_t receiveLength, TrackDevice device,
                                  bool) override {
        setup.bmRequestType = receiveLength != 0 ? usb::kRequestTypeVendorIn : usb::kRequestTypeVendorOut;
        SentRequest request{device, {setup.bmRequestType, setup.bRequest, setup.wValue, setup.wIndex, setup.wLength}, {}};
        if (send != nullptr && sendLength != 0)
            request.payload.assign(static_cast<const uint8_t*>(send),
                                   static_cast<const uint8_t*>(send) + sendLength);
        requests.push_back(request);
        if (failRequestOf.count(setup.bRequest) != 0) return usb::kKitTransactionError;
        pending = usb::Ep0Response{};
        pending.opcode = setup.bRequest;
        std::span<uint8_t> data;
        if (receive != nullptr && receiveLength != 0)
            data = std::span<uint8_t>(static_cast<uint8_t*>(receive), receiveLength);
        if (auto it = answers.find(setup.bRequest); it != answers.end()) it->second(request, pending, data);
        if (auto it = deviceErrorOf.find(setup.bRequest); it != deviceErrorOf.end()) pending.result = it->second;
        return usb::kKitSuccess;
    }
    bool readEp0Response(uint8_t opcode, usb::Ep0Response* response, bool, TrackDevice) override {
        if (opcode == 16) {  // the device's own record after an MTR request
            *response = usb::Ep0Response{};
            response->opcode = 16;
            if (mtrRecord) mtrRecord(*response);
            return response->result == 0;
        }
        if (failResponseOf.count(opcode) != 0) {
            *response = usb::Ep0Response{};
            return false;
        }
        *response = pending;
        return pending.result == 0;
    }
    usb::KitStatus usbOut(const void* data, uint32_t size) override {
        bulkOut.emplace_back(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + size);
        return bulkOutStatus;
    }
    bool tebAttached() override { return teb; }
    bool deviceWasDetached() override { return detached; }

    std::vector<uint8_t> opcodes() const {
        std::vector<uint8_t> out;
        for (const auto& r : requests) out.push_back(r.setup.bRequest);
        return out;
    }

    bool initOk = true;
    bool teb = false;
    bool detached = false;
    usb::KitStatus bulkOutStatus = usb::kKitSuccess;
    std::map<uint8_t, Answer> answers;
    std::map<uint8_t, uint8_t> deviceErrorOf;
    std::map<uint8_t, bool> failRequestOf, failResponseOf;
    std::function<void(usb::Ep0Response&)> mtrRecord;
    std::vector<SentRequest> requests;
    std::vector<std::vector<uint8_t>> bulkOut;

private:
    usb::Ep0Response pending{};
};

}  // namespace kvmgr::testing
