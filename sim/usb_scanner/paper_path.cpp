/*
 * Turns fed documents and the state of the paper path into the events and chunks the host reads.
 * documentStream ties it together: it takes the reader record from readerData and each side's
 * lines from trackDocumentLines, cuts them into transfers, alters those transfers as the first
 * sheet's faults demand, and only then interleaves them and puts a header chunk before each one's
 * data. Faults that change transfers must therefore be applied before the ordering step, while
 * device errors and detaching depend on how much has already been sent and are handled during the
 * final pass.
 */
#include "sim/usb_scanner/paper_path.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "managers/controller/usb/doc_data.h"
#include "sim/documents/pixel_loops.h"

namespace sim {

namespace {

using kvmgr::usb::DocDataEvent;
using kvmgr::usb::DocDataOpcode;

// The controller's conversion of a device length into tenths of an inch.
constexpr uint32_t kLengthScale = 5055;
constexpr uint32_t kLengthShift = 15;
constexpr uint32_t kLengthOffsetTenths = 5;

// The event's memory image is what goes out, so its field layout and the host's byte order decide
// the bytes sent.
std::vector<uint8_t> bytesOf(const DocDataEvent& event) {
    std::vector<uint8_t> bytes(sizeof event);
    std::memcpy(bytes.data(), &event, sizeof event);
    return bytes;
}

DocDataOpcode opcodeOf(DataStream stream) {
    switch (stream) {
    case DataStream::Front: return DocDataOpcode::FrontRawImage;
    case DataStream::Rear: return DocDataOpcode::RearRawImage;
    case DataStream::Reader: return DocDataOpcode::MicrDblDoc;
    }
    // Reached only by a value outside the enumeration.
    return DocDataOpcode::MicrDblDoc;
}

// One data transfer before it becomes chunks.
struct Transfer {
    DataStream stream;
    uint32_t docId;
    // Bytes of the same stream in earlier transfers, not of the whole document.
    uint32_t sentBefore;
    std::vector<uint8_t> data;
    bool last;
};

// 150000 bytes with a limit of 65536 become transfers of 65536, 65536 and 18928 bytes, with
// sentBefore 0, 65536 and 131072. The do-while gives empty data one empty transfer, so the result
// is never empty and back() is valid. The limit must not be 0 for non-empty data, or the loop
// would never advance.
std::vector<Transfer> split(DataStream stream, uint32_t docId, const std::vector<uint8_t>& data, uint32_t limit) {
    std::vector<Transfer> transfers;
    uint32_t sent = 0;
    do {
        const uint32_t n = std::min<uint32_t>(limit, static_cast<uint32_t>(data.size()) - sent);
        transfers.push_back({stream, docId, sent, pixelCopy(data.data() + sent, n), false});
        sent += n;
    } while (sent < data.size());
    transfers.back().last = true;
    return transfers;
}

// The stream's last transfer is held back; a stream of one transfer is sent
// in two halves first, so that it is begun and never finished.
void leaveUnfinished(std::vector<Transfer>& transfers) {
    // A side that sends nothing has no transfers to hold back.
    if (transfers.empty()) return;
    if (transfers.size() == 1) {
        Transfer& only = transfers.front();
        const uint32_t half = static_cast<uint32_t>(only.data.size() / 2);
        // Copies the tail before the resize below drops it. The reference `only` must not be used
        // after the push_back, which may reallocate the vector.
        Transfer second{only.stream, only.docId, half, std::vector<uint8_t>(only.data.begin() + half, only.data.end()), true};
        only.data.resize(half);
        only.last = false;
        transfers.push_back(std::move(second));
    }
    transfers.pop_back();
}

std::vector<uint8_t> dataHeader(DataStream stream, uint8_t result, uint32_t docId, uint32_t sentBefore,
                                uint32_t length, bool last) {
    DocDataEvent event{};
    event.opcode = static_cast<uint8_t>(opcodeOf(stream));
    event.result = result;
    event.word4 = docId;
    event.word8 = sentBefore;
    event.dataLength = length;
    event.lastTransfer = last ? 1 : 0;
    return bytesOf(event);
}

}  // namespace

std::array<uint8_t, 4> machineStatusBytes(const PaperPath& paper) {
    // One jammed document whose jam leaves the sensor covered is enough to report 0; a jam with a
    // non-zero feederExit leaves it clear. The hopper and card bytes are presence flags, not
    // counts: three sheets in the hopper still give 1.
    uint8_t feederExit = kFeederExitClear;
    for (const TrackDocument& d : paper.track)
        if (d.jammed && !d.sheets.empty() && d.sheets.front().faults.jam &&
            d.sheets.front().faults.jam->feederExit == 0)
            feederExit = 0;
    return {feederExit, static_cast<uint8_t>(paper.hopper.empty() ? 0 : 1), 0,
            static_cast<uint8_t>(paper.idCards.empty() ? 0 : 1)};
}

std::vector<uint8_t> machineStatusEvent(const std::array<uint8_t, 4>& bytes) {
    DocDataEvent event{};
    event.opcode = static_cast<uint8_t>(DocDataOpcode::MachineStatus);
    std::memcpy(&event.word4, bytes.data(), bytes.size());
    return bytesOf(event);
}

std::vector<uint8_t> documentStatusEvent(uint32_t docId, uint16_t jamBits, uint8_t pocketed, uint8_t feederExit) {
    DocDataEvent event{};
    event.opcode = static_cast<uint8_t>(DocDataOpcode::DocumentStatus);
    event.word4 = docId;
    // Jam bits fill bits 0-15, the pocketed byte bits 16-23 and the feeder exit bits 24-31: jam
    // bits 0x0004, not pocketed and exit 1 give 0x01000004.
    event.word8 = jamBits | (static_cast<uint32_t>(pocketed) << 16) | (static_cast<uint32_t>(feederExit) << 24);
    return bytesOf(event);
}

// Inverts the conversion by rounding the division up. For 60 tenths the target is 65 << 15 =
// 2129920, which gives 422; 422 converts back to 60, while 421 would give 59. The result fits 16
// bits for up to 10104 tenths.
uint16_t deviceLengthFor(uint16_t tenths) {
    const uint32_t target = (static_cast<uint32_t>(tenths) + kLengthOffsetTenths) << kLengthShift;
    return static_cast<uint16_t>((target + kLengthScale - 1) / kLengthScale);
}

std::vector<uint8_t> readerData(const TrackDocument& document) {
    std::vector<const documents::DocumentSpec*> sheets;
    // A sheet fed turned or face down carries its code line along the top,
    // away from the magnetic head.
    std::vector<documents::DocumentSpec> away;
    // `sheets` keeps pointers into this vector, so it must not reallocate while the loop adds to
    // it.
    away.reserve(document.sheets.size());
    for (const auto& sheet : document.sheets) {
        // With neither or both set, the code line still passes the head. With just one set, a copy
        // with an empty code line is used, leaving the document itself unchanged.
        if (sheet.faults.pose.turned == sheet.faults.pose.reversed) {
            sheets.push_back(&sheet.spec);
            continue;
        }
        away.push_back(sheet.spec);
        away.back().codeLine.clear();
        sheets.push_back(&away.back());
    }
    if (sheets.empty()) return {};
    // The first sheet's reader signal serves the whole document. Mixing in the id varies the seed
    // between feeds of the same sheet, yet the same sheet and id repeat it.
    return readerRecord(sheets, document.sheets.front().reader, document.sheets.front().spec.seed ^ document.docId);
}

uint16_t trackDocumentLengthTenths(const TrackDocument& document) {
    uint32_t tenths = 0;
    for (const auto& sheet : document.sheets) tenths += sheet.spec.lengthTenths;
    // Saturates rather than wraps when the sum exceeds 16 bits.
    return static_cast<uint16_t>(std::min<uint32_t>(tenths, 0xFFFF));
}

documents::GreyImage trackDocumentRender(const TrackDocument& document, documents::Side side, int dpi) {
    if (document.sheets.size() == 1) return documents::renderSide(document.sheets.front().spec, side, dpi);
    std::vector<documents::GreyImage> parts;
    documents::GreyImage whole;
    whole.dpi = dpi;
    for (const auto& sheet : document.sheets) {
        parts.push_back(documents::renderSide(sheet.spec, side, dpi));
        whole.width += parts.back().width;
        whole.height = std::max(whole.height, parts.back().height);
    }
    // Where the shorter sheet leaves the camera nothing to see: white.
    whole.pixels.assign(static_cast<std::size_t>(whole.width) * whole.height, 0xFF);
    // Each row is copied to its place behind the sheets already laid down: with widths 600 and
    // 850, row y of the second sheet starts at y * 1450 + 600.
    int left = 0;
    for (const auto& part : parts) {
        for (int y = 0; y < part.height; ++y)
            std::memcpy(&whole.pixels[static_cast<std::size_t>(y) * whole.width + left],
                        &part.pixels[static_cast<std::size_t>(y) * part.width], static_cast<std::size_t>(part.width));
        left += part.width;
    }
    return whole;
}

std::vector<uint8_t> trackDocumentLines(const TrackDocument& document, documents::Side side, CameraMode mode,
                                        const DocumentCamera* camera) {
    // The first sheet's pose is applied to the joined render, so both sheets of a double feed move
    // as one.
    const DocumentPose pose = document.sheets.empty() ? DocumentPose{} : document.sheets.front().faults.pose;
    const bool front = side == documents::Side::Front;
    documents::Side seen = side;
    // Only the side of the paper is swapped; `front` goes on naming the camera that images it.
    if (pose.reversed) seen = front ? documents::Side::Rear : documents::Side::Front;
    documents::GreyImage render = trackDocumentRender(document, seen, mode.dpi);
    // Turned and reversed cancel out here just as they do in readerData, so the two conditions
    // must stay in step.
    if (pose.turned != pose.reversed) render = turnedRender(render);
    return cameraLines(render, front, mode, pose.skewDegrees, camera, pose.trackMargin);
}

std::vector<BulkChunk> documentStream(const TrackDocument& document, CameraMode mode, CamerasInUse cameras,
                                      LinePacing pacing, const FedCameras& imaging) {
    std::vector<BulkChunk> chunks;
    if (document.sheets.empty()) return chunks;
    const DocumentFaults& f = document.sheets.front().faults;
    // Returns before the jam status too, so not a single chunk goes out for this document.
    if (f.feedNotConfirmed) return chunks;
    const uint32_t id = document.docId;

    if (f.strayHeaderBytes != 0) {
        std::vector<uint8_t> stray = dataHeader(DataStream::Front, 0, id, 0, 0, false);
        // Cuts the header short or pads it with zeros to the requested length.
        stray.resize(f.strayHeaderBytes, 0);
        chunks.push_back({std::move(stray)});
    }
    if (f.unknownOpcode) {
        DocDataEvent event{};
        event.opcode = *f.unknownOpcode;
        event.word4 = id;
        chunks.push_back({bytesOf(event)});
    }

    std::vector<Transfer> reader = split(DataStream::Reader, id, readerData(document), kMaxTransferBytes);
    std::vector<Transfer> front, rear;
    // Bytes of one line passing a camera: a colour camera sends a line per lit plane.
    const auto lineBytes = [&](DataStream stream) {
        const uint8_t planes = mode.colourPlanes[stream == DataStream::Front ? 0 : 1];
        // With three planes lit and 1000 pixels a line takes 3000 bytes; a mask of 0 still counts
        // as one line.
        return static_cast<uint32_t>(mode.pixels) * static_cast<uint32_t>(std::max(1, std::popcount(planes)));
    };
    // A camera that sends only the first lines of its side.
    const auto cut = [&](std::vector<uint8_t> lines, DataStream stream, const std::optional<uint32_t>& keep) {
        // Compared in 64 bits so a large line count can't wrap. Asking for more lines than the
        // side has leaves it whole; 0 leaves one empty transfer.
        if (keep && static_cast<uint64_t>(*keep) * lineBytes(stream) < lines.size())
            lines.resize(static_cast<std::size_t>(*keep) * lineBytes(stream));
        return lines;
    };
    if (!f.missingFront && cameras.front) {
        const auto image =
            cut(trackDocumentLines(document, documents::Side::Front, mode, imaging[0] ? &*imaging[0] : nullptr),
                DataStream::Front, f.frontLines);
        if (f.oversizeBytes != 0) {
            std::vector<uint8_t> data = image;
            data.resize(f.oversizeBytes, 0xFF);
            // The limit equals the padded or cut size, so split yields exactly one transfer.
            front = split(DataStream::Front, id, data, f.oversizeBytes);
        } else {
            front = split(DataStream::Front, id, image, kMaxTransferBytes);
        }
    }
    if (!f.missingRear && cameras.rear)
        rear = split(DataStream::Rear, id,
                     cut(trackDocumentLines(document, documents::Side::Rear, mode, imaging[1] ? &*imaging[1] : nullptr),
                         DataStream::Rear, f.rearLines),
                     kMaxTransferBytes);
    if (f.readerRestarted) {
        // The host gets the cut first attempt as a whole item, flushed.
        std::vector<Transfer> again = reader;
        // The copy was taken before either attempt is cut, so both lose the same last transfer and
        // the second starts again at sentBefore 0.
        leaveUnfinished(again);
        leaveUnfinished(reader);
        for (Transfer& t : again) reader.push_back(std::move(t));
    }
    if (f.unfinishedStream) {
        leaveUnfinished(*f.unfinishedStream == DataStream::Front  ? front
                        : *f.unfinishedStream == DataStream::Rear ? rear
                                                                  : reader);
    }
    // Both faults need a second front transfer; a front side that fits in one goes out unchanged.
    if (front.size() > 1) {
        // Ids run from 1 to 100: 7 becomes 8 and 100 becomes 1.
        if (f.wrongDocId) front[1].docId = id % 100 + 1;
        if (f.wrongSentBefore) front[1].sentBefore += 1;
    }

    // The reader data first, then the sides in turn.
    std::vector<Transfer> order = std::move(reader);
    // Three front and two rear transfers go out as front, rear, front, rear, front.
    for (std::size_t i = 0; i < std::max(front.size(), rear.size()); ++i) {
        if (i < front.size()) order.push_back(std::move(front[i]));
        if (i < rear.size()) order.push_back(std::move(rear[i]));
    }

    uint32_t imageTransfers = 0;
    uint32_t detachStreamBytes = 0;
    for (Transfer& t : order) {
        const bool image = t.stream != DataStream::Reader;
        // The error takes the place of the next image transfer, so it appears only if more than
        // afterTransfers image transfers are queued. Leaving the loop by break still lets a jam
        // status follow.
        if (image && f.deviceError && imageTransfers == f.deviceError->afterTransfers) {
            chunks.push_back({dataHeader(DataStream::Front, f.deviceError->code, id, 0, 0, false)});
            break;
        }
        const bool detachHere = f.detach && f.detach->stream == t.stream;
        const auto size = static_cast<uint32_t>(t.data.size());
        chunks.push_back({dataHeader(t.stream, 0, t.docId, t.sentBefore, size, t.last)});
        if (image && pacing.linesPerSecond > 0) {
            const double lines = static_cast<double>(t.sentBefore + size) / lineBytes(t.stream);
            chunks.back().readyAt = pacing.fed + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                     std::chrono::duration<double>(lines / pacing.linesPerSecond));
        }
        // With afterBytes 0 the device goes right after the stream's first header, before any of
        // its data.
        if (detachHere && f.detach->afterBytes == 0 && detachStreamBytes == 0) {
            chunks.back().detachAfter = true;
            return chunks;
        }
        // With afterBytes 70000, the first 65536 bytes pass whole and the next transfer is cut to
        // 4464. The return also suppresses the jam status, since the device is gone.
        if (detachHere && detachStreamBytes + size >= f.detach->afterBytes) {
            t.data.resize(f.detach->afterBytes - detachStreamBytes);
            chunks.push_back({std::move(t.data), true});
            return chunks;
        }
        if (detachHere) detachStreamBytes += size;
        // An empty transfer consists of its header alone.
        if (size != 0) chunks.push_back({std::move(t.data)});
        if (image) ++imageTransfers;
    }

    // Sent last, after whatever data the faults above let through.
    if (f.jam) chunks.push_back({documentStatusEvent(id, f.jam->bits, 0, f.jam->feederExit)});
    return chunks;
}

}  // namespace sim
