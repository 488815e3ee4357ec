// The paper path of the simulated track controller: the hopper and the
// ID-card entry, the start/stop button, the documents in the track and the
// pockets, the faults a document can carry, and the document-data events the
// device sends for them on endpoint index 0.
//
// What the device sends:
// - A machine-status event (EQT_MACHINE_STATUS) whenever one of its four
//   status bytes changes, and once with the button byte set for each press of
//   the start/stop button: byte 4 the feeder exit sensor (0 covered, 1 clear),
//   5 documents in the hopper, 6 the button, 7 a card in the ID-card entry.
// - For each feed (opcode 28): the MICR_DBL_DOC_EVENT data (the read head's
//   and double-document detector's record, read_head.h), then the front and rear data in
//   alternating transfers of at most 64 KiB, each behind its 32-byte header.
//   A side's raw data is its render (sim/documents/), row after row, one byte
//   per pixel, at the controller's image resolution.
// - For each disposal (opcode 31): a document-status event (EQT_DOCUMENT_STATUS)
//   with the pocketed byte set; a jam gives one with the jam bits instead.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "managers/controller/commands/device_payloads.h"
#include "sim/documents/document_render.h"
#include "sim/usb_scanner/document_imaging.h"
#include "sim/usb_scanner/printhead_image.h"
#include "sim/usb_scanner/read_head.h"
#include "sim/usb_scanner/scanner_behaviour.h"

namespace sim {

struct Endorsement {
    kvmgr::EndorsementHeader header;
    std::vector<uint8_t> image;  // empty when the header said no data follows
    PrintedImage printed;        // what the endorser prints from image
};

enum class DataStream : uint8_t { Front, Rear, Reader };

struct JamFault {
    uint16_t bits = 0;       // the document-status jam bits (u16 at event byte 8)
    uint8_t feederExit = 0;  // the status's feeder-exit byte: 0 the sensor stays covered
    bool operator==(const JamFault&) const = default;
};

struct DeviceErrorFault {
    uint8_t code = 0;             // the header's result byte
    uint32_t afterTransfers = 0;  // image transfers sent before it; none follow it
    bool operator==(const DeviceErrorFault&) const = default;
};

struct DetachFault {
    DataStream stream = DataStream::Front;
    uint32_t afterBytes = 0;  // data bytes of the stream the host reads before the device is gone
    bool operator==(const DetachFault&) const = default;
};

// What goes wrong with one document. Every fault changes what the device
// sends or answers for this document only.
struct DocumentFaults {
    std::optional<JamFault> jam;             // sent after the document's data; it is never pocketed
    bool doubleFeed = false;                 // the next sheet of the entry goes along under the same id
    bool missingFront = false;
    bool missingRear = false;
    std::optional<DeviceErrorFault> deviceError;
    std::optional<uint16_t> measuredLengthTenths;  // what opcode 22 reports instead of the length
    std::optional<uint16_t> measuredLengthUnits;   // the same in device units, as given; wins
    bool feedNotConfirmed = false;           // the sheet leaves the entry and nothing is sent for it
    bool pocketNotReported = false;          // pocketed without a document-status event
    std::optional<DetachFault> detach;
    bool detachAfterDisposal = false;        // pocketed; the device goes once the host has read its status
    // Header faults.
    uint32_t strayHeaderBytes = 0;           // a header of this length (not 32) before the data
    std::optional<uint8_t> unknownOpcode;    // a header with this opcode before the data
    std::optional<DataStream> unfinishedStream;  // the stream's last transfer never comes
    bool readerRestarted = false;            // the reader data is cut, begun again and never finished
    bool wrongDocId = false;                 // the second front transfer names the next document
    bool wrongSentBefore = false;            // the second front transfer miscounts what went before
    uint32_t oversizeBytes = 0;              // the front data comes as one transfer of this many bytes
    std::optional<uint32_t> frontLines;      // the front camera sends only this many lines of the side
    std::optional<uint32_t> rearLines;       // the same for the rear camera
    DocumentPose pose;                       // skewed, turned or reversed under the cameras
    bool operator==(const DocumentFaults&) const = default;
};

struct HopperDocument {
    documents::DocumentSpec spec;
    DocumentFaults faults;
    ReaderSignal reader;  // how its code line and paper read
    bool operator==(const HopperDocument&) const = default;
};

// The entry byte of opcode 28.
enum class Entry : uint8_t { Hopper = 0, IdCard = 1 };

// A fed document: one sheet, or two after a double feed.
struct TrackDocument {
    uint32_t docId = 0;
    Entry entry = Entry::Hopper;
    std::vector<HopperDocument> sheets;
    bool jammed = false;
};

// One sheet in a pocket, as the disposal left it.
struct PocketedDocument {
    uint32_t docId = 0;
    documents::DocumentSpec spec;
    uint8_t pocket = 0;   // the disposal's pocket byte
    uint8_t stamp = 0;    // the disposal's stamp byte
    uint8_t endorse = 0;  // the disposal's endorse byte
    std::optional<Endorsement> endorsement;  // the last one sent for the document
};

struct PaperPath {
    std::deque<HopperDocument> hopper;
    std::deque<HopperDocument> idCards;
    bool loadedByTest = false;  // a test loaded the entries: the kit start keeps them
    std::vector<TrackDocument> track;
    std::deque<uint32_t> lengthsDue;  // fed documents whose length opcode 22 gives, oldest first
    std::vector<PocketedDocument> pockets;
    std::array<uint8_t, 4> reportedStatus{1, 0, 0, 0};  // the bytes of the last machine status sent
};

// ---- Events ------------------------------------------------------------------------
inline constexpr uint32_t kMaxTransferBytes = 64 * 1024;
inline constexpr uint8_t kFeederExitClear = 1;
inline constexpr uint8_t kButtonPressed = 1;

// The four bytes the machine status shows now (the button byte 0).
std::array<uint8_t, 4> machineStatusBytes(const PaperPath& paper);

std::vector<uint8_t> machineStatusEvent(const std::array<uint8_t, 4>& bytes);
std::vector<uint8_t> documentStatusEvent(uint32_t docId, uint16_t jamBits, uint8_t pocketed, uint8_t feederExit);

// The smallest device length that the controller's conversion,
// ((length x 5055) >> 15) - 5, turns back into the given tenths of an inch.
uint16_t deviceLengthFor(uint16_t tenths);

// The reader record of a fed document: its sheets under the read head.
std::vector<uint8_t> readerData(const TrackDocument& document);

// The render of a fed document's side; a double feed shows both sheets one
// after the other, the taller one giving the height.
documents::GreyImage trackDocumentRender(const TrackDocument& document, documents::Side side, int dpi);
uint16_t trackDocumentLengthTenths(const TrackDocument& document);

// What a camera delivers for a side of a fed document (document_imaging.h),
// its pose applied; camera null: the render's levels as they are.
std::vector<uint8_t> trackDocumentLines(const TrackDocument& document, documents::Side side, CameraMode mode,
                                        const DocumentCamera* camera = nullptr);

// The front and rear cameras as they stood when a document was fed; a side
// without levels gives the render's levels.
using FedCameras = std::array<std::optional<DocumentCamera>, 2>;

// The cameras the host's machine configuration switched on; a camera that is
// off sends nothing for its side.
struct CamerasInUse {
    bool front = true;
    bool rear = true;
};

// How fast the cameras' lines come: the document passes them at the track's
// speed from the moment it was fed, so the header of each image transfer is
// ready once the last line it carries has been imaged. linesPerSecond 0: every
// line at once.
struct LinePacing {
    std::chrono::steady_clock::time_point fed{};
    double linesPerSecond = 0;
};
// Track speeds in inches per second: the higher one when the machine
// configuration sets its fast byte, else the lower (the colour speed).
inline constexpr double kFastTrackInchesPerSecond = 25.7133;
inline constexpr double kTrackInchesPerSecond = 16.4127;

// Everything the device sends for a fed document, its faults applied,
// before any disposal.
std::vector<BulkChunk> documentStream(const TrackDocument& document, CameraMode mode, CamerasInUse cameras = {},
                                      LinePacing pacing = {}, const FedCameras& imaging = {});

}  // namespace sim
