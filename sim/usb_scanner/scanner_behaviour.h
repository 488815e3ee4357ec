// The seam between the simulated USB scanner's plumbing (attach and detach,
// pipes, fault injection: sim/usb_scanner/) and what the scanner does with
// each device command (the command responder).
//
// The plumbing owns the pipes: a control request on pipe 0 is handed to the
// behaviour, which answers through ScannerPipes by queueing the 129-byte
// response that the host then reads on endpoint index 2, and, for commands
// that stream data, the bulk data read on endpoint index 0.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "managers/controller/usb/usb_protocol.h"

namespace sim {

// One bulk transfer the host reads on endpoint index 0. The function is
// detached as soon as the host has read one marked detachAfter.
struct BulkChunk {
    std::vector<uint8_t> data;
    bool detachAfter = false;
    // Set: the chunk stands for the chunks this makes (a fed document's data,
    // whose camera lines take a while to draw). They are made when the host
    // comes to read them, outside the simulator's lock, and take its place.
    std::function<std::vector<BulkChunk>()> drawn;
    // Not read before this time (a camera's lines come as the document
    // passes it); the default: at once.
    std::chrono::steady_clock::time_point readyAt{};
};

// Where a behaviour puts what the host reads next. Thread-safe.
class ScannerPipes {
public:
    virtual ~ScannerPipes() = default;
    // The next record the host reads on endpoint index 2.
    virtual void queueResponse(const kvmgr::usb::Ep0Response& response) = 0;
    // Bytes the host reads on endpoint index 0 (document data, the
    // bandwidth pattern), in order; one call is one transfer's worth at most.
    virtual void queueBulkIn(BulkChunk chunk) = 0;
};

// Which of the two USB functions a behaviour plays.
enum class ScannerFunction : uint8_t { TrackController, EndorserBoard };

class ScannerBehaviour {
public:
    virtual ~ScannerBehaviour() = default;

    // One vendor control request on pipe 0. For a host-to-device request
    // `out` holds the payload; for device-to-host fill `in` with at most
    // setup.wLength bytes. Returning false stalls the pipe (the host sees a
    // halted-pipe status).
    virtual bool control(const kvmgr::usb::Ep0SetupPacket& setup, std::span<const uint8_t> out,
                         std::vector<uint8_t>& in, ScannerPipes& pipes) = 0;

    // One bulk OUT transfer on endpoint index 1 (endorsement data).
    virtual void bulkOut(std::span<const uint8_t> data, ScannerPipes& pipes) = 0;
};

}  // namespace sim
