/*
 * Runs track commands on their own thread: waits for a command, decodes it, calls the function
 * that carries it out and sends back the answer. The thread loop calls the dispatcher once per
 * wake-up; the dispatcher takes a command item and an answer item from the queues and hands both
 * to runTrackCommand, which picks the function by id. The answer is a header with the id and
 * result, then the data. The response semaphore is released only when an answer was queued.
 */
#include "managers/controller/commands/track_command_dispatcher.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "managers/controller/buf_que_mgr.h"
#include "managers/controller/commands/command_table.h"
#include "managers/controller/commands/track_commands.h"
#include "managers/controller/inter_thread_semaphores.h"
#include "managers/shell/application_settings.h"
#include "platform/timing.h"

namespace kvmgr {
namespace {

// These readers return 0 when the field lies past the end of the command, because a failed bounded
// read leaves the preset value alone. A short command therefore runs with zero parameters instead
// of being refused here.
uint8_t u8(std::span<const uint8_t> c, std::size_t at) {
    uint8_t v = 0;
    readU8(c, at, v);
    return v;
}
uint16_t u16(std::span<const uint8_t> c, std::size_t at) {
    uint16_t v = 0;
    readU16(c, at, v);
    return v;
}
uint32_t commandU32(std::span<const uint8_t> c, std::size_t at) {
    uint32_t v = 0;
    readU32(c, at, v);
    return v;
}
// The test keeps subspan within its precondition; an offset past the end gives an empty span, as
// does one exactly at the end.
std::span<const uint8_t> from(std::span<const uint8_t> c, std::size_t at) {
    return at <= c.size() ? c.subspan(at) : std::span<const uint8_t>{};
}

// Takes an item, retrying every millisecond until it is there or shutdown.
uint8_t* takeItem(TrackCommandContext& ctx, bool oldest, BufQueId id) {
    for (;;) {
        uint8_t* item = oldest ? ctx.queues->openOldestBufQue(id) : ctx.queues->openNewBufQue(id);
        if (item != nullptr) return item;
        // Looked at only after a failed attempt, so an item that is already there is still handed
        // out during shutdown. With no stop signal set, the loop ends only when an item arrives.
        if (ctx.stop != nullptr && ctx.stop->stopRequested()) return nullptr;
        platform::sleepMs(kBufQueRetryIntervalMs);
    }
}

// Returns a reference to the context's one snapshot, which the next call may overwrite. Without
// the copy hook, the snapshot is returned as it last stood.
const ApplicationSettings& freshSettings(TrackCommandContext& ctx) {
    if (ctx.copyCurrentSettings) ctx.copyCurrentSettings(*ctx.settingsSnapshot);
    return *ctx.settingsSnapshot;
}

}  // namespace

// c is the whole command record, with the id at byte 0 and parameters from byte 4; out is the data
// area after the answer's header. name is set on every path for the completion trace. For file
// transfers it can point into a per-thread buffer, so it must be used before the next command
// runs.
TcResult runTrackCommand(TrackCommandContext& ctx, std::span<const uint8_t> c,
                         std::span<uint8_t> out, std::string_view& name) {
    const uint32_t id = commandU32(c, 0);
    name = trackCommandName(id);
    TcResult result;
    // Tested before the cast, so the switch sees only ids the command table knows.
    if (!isKnownTrackCommand(id)) {
        result.fail(TcExceptionType::BadRequest, kTcSecondaryUnknownRequest);
        return result;
    }
    switch (static_cast<TcId>(id)) {
    case TcId::TC_GO_IDLE: return tcGoIdle(ctx, nullptr);
    case TcId::TC_XFER_FILE: {
        const uint32_t type = commandU32(c, 4);
        std::string_view path;
        // If the text has no terminator inside the record, path stays empty and the transfer is
        // called with an empty path.
        readText(c, 8, path);
        // The traced name carries the file type's name after the prefix. A
        // plain buffer: a thread-local object with a destructor keeps the
        // manager mapped after its last close until the C library runs it.
        static thread_local char traced[64];
        const std::string_view typeName = fileTypeName(type);
        // Both lengths are cut so that prefix and type name together fit the 64 bytes. No
        // terminator is written, because the view carries the length.
        const size_t prefixLength = std::min(kXferFileTracePrefix.size(), sizeof traced);
        const size_t typeLength = std::min(typeName.size(), sizeof traced - prefixLength);
        std::memcpy(traced, kXferFileTracePrefix.data(), prefixLength);
        std::memcpy(traced + prefixLength, typeName.data(), typeLength);
        // An unknown type changes only the traced name; tcTransferFile still gets the type and
        // decides the result.
        name = isKnownFileType(type) ? std::string_view(traced, prefixLength + typeLength) : kUnknownFileTypeName;
        return tcTransferFile(ctx, type, std::string(path), out);
    }
    case TcId::TC_READ_FLASH_BYTE: return result;
    case TcId::TC_READ_MEM_ADDR: {
        uint32_t value = 0;
        result = tcReadMemory(ctx, commandU32(c, 4), value);
        // Stored whatever the result, little-endian: 0x5A000102 goes out as 02 01 00 5A.
        if (out.size() >= 4) wire::storeLe32(out.data(), value);
        return result;
    }
    case TcId::TC_WRITE_MEM_ADDR: return tcWriteMemory(ctx, commandU32(c, 4), commandU32(c, 8));
    case TcId::TC_SCANLINE_CAPTURE:
    case TcId::TC_GET_CALIBRATION_RESULTS:
    case TcId::TC_CALIBRATE_CAMERA:
        // With no image library set, the command succeeds without action and out is left as it
        // was. These three get a null settings pointer; only the image setup passes settings.
        return ctx.services.imageLibrary ? ctx.services.imageLibrary(id, c, out, nullptr) : result;
    case TcId::TC_IMAGE_SETUP: {
        const ApplicationSettings& settings = freshSettings(ctx);
        return ctx.services.imageLibrary ? ctx.services.imageLibrary(id, c, out, &settings) : result;
    }
    case TcId::TC_STORE_CALIBRATION_LEVELS: {
        // Zero-filled first, so a command shorter than the table gives zeros for the rest. The
        // table data starts at byte 12 and the flag follows at 2060, which leaves 2048 bytes
        // between them. The two numbers before it are cut to 16 bits: 0x10001 would arrive as 1.
        std::array<uint8_t, kNvmTableSize> table{};
        const auto data = from(c, 12);
        std::copy_n(data.begin(), std::min(data.size(), table.size()), table.begin());
        return tcStoreCalibrationLevels(ctx, static_cast<uint16_t>(commandU32(c, 4)),
                                        static_cast<uint16_t>(commandU32(c, 8)), table, u8(c, 2060) != 0,
                                        false);
    }
    case TcId::TC_RUN_MTR: return tcRunMtr(ctx, c, out);
    case TcId::TC_GET_REVISION: {
        RevisionInfo info;
        result = tcGetRevision(ctx, u8(c, 4), u8(c, 5), info);
        // The build number goes to bytes 7 and 8, so nothing is written to a data area under 9
        // bytes.
        if (out.size() >= 9) {
            std::copy(info.bytes.begin(), info.bytes.end(), out.begin());
            wire::storeLe16(out.data() + 7, info.revBuild);
        }
        return result;
    }
    case TcId::TC_GET_CAMERA_TYPES: return tcGetCameraTypes(ctx, out);
    case TcId::TC_SET_CAMERA_LEVELS: return tcSetCameraLevels(ctx, c);
    case TcId::TC_GET_MACHINE_STATISTICS: return tcReadDeviceBlock(ctx, opcode::kGetMachineStatistics, out);
    // The block starts right after the id and runs to the end of the queue item, whose full buffer
    // size the dispatcher passes on. It can therefore be longer than what the sender filled in.
    case TcId::TC_SET_MACHINE_STATISTICS: return tcWriteDeviceBlock(ctx, opcode::kSetMachineStatistics, from(c, 4));
    case TcId::TC_GET_MACHINE_STATUS: return tcGetMachineStatus(ctx, out);
    case TcId::TC_GET_DOCUMENT_LENGTH: return tcGetDocumentLength(ctx, out);
    case TcId::TC_SET_USER_LEDS: return tcSetUserLeds(ctx, u8(c, 4), u8(c, 8));
    case TcId::TC_CONFIGURE_MACHINE: return tcConfigureMachine(ctx, c);
    case TcId::TC_COMPENSATE_SENSORS: return tcCompensateSensors(ctx, out);
    case TcId::TC_GO_READY_TO_PROCESS: return tcGoReadyToProcess(ctx, out);
    case TcId::TC_SEND_DOCUMENT_PARAMS: return tcSendDocumentParams(ctx, commandU32(c, 4), u8(c, 8));
    case TcId::TC_RUN_MOTORS:
        return tcRunMotors(ctx, static_cast<uint8_t>(commandU32(c, 4)), static_cast<uint8_t>(commandU32(c, 8)));
    case TcId::TC_SEND_ENDORSEMENT: return tcSendEndorsement(ctx, commandU32(c, 4), u8(c, 8), u8(c, 9), u8(c, 10));
    case TcId::TC_DISPOSE_DOCUMENT: return tcDisposeDocument(ctx, commandU32(c, 4), u8(c, 8), u8(c, 9), u8(c, 10));
    case TcId::TC_GET_MACHINE_CAPABILITIES: return tcGetMachineCapabilities(ctx, out);
    case TcId::TC_READER_SETUP: return tcReaderSetup(ctx, freshSettings(ctx));
    case TcId::TC_ENDORSER_SETUP: return tcEndorserSetup(ctx, freshSettings(ctx), out);
    case TcId::TC_GET_ENDORSER_INFO: return tcGetEndorserInfo(ctx, out);
    case TcId::TC_WRITE_ENDORSER_MEM: return tcWriteEndorserMemory(ctx, u8(c, 4), u8(c, 5));
    case TcId::TC_GET_APP_STATS: return tcReadDeviceBlock(ctx, opcode::kGetAppStats, out);
    case TcId::TC_SET_APP_STATS: return tcWriteDeviceBlock(ctx, opcode::kSetAppStats, from(c, 4));
    case TcId::TC_ENDORSER_NOSE_BLOW: return tcEndorserNoseBlow(ctx, u8(c, 4));
    // Shares the storing function with TC_STORE_NVM_APP_DATA: here the index is fixed, the two
    // values come from the command and the data is empty, while there the index and data come from
    // the command and both values are 0.
    case TcId::TC_STORE_DBLDOC_CAL_DATA: return tcStoreNvmData(ctx, kNvmDoubleDocIndex, u8(c, 4), u8(c, 5), {});
    case TcId::TC_RAW_SCANLINE_SETUP:
        return tcRawScanlineSetup(ctx, u8(c, 8), static_cast<uint16_t>(commandU32(c, 4)), 0);
    // The 16-bit field follows the flag byte directly and so lies at the odd offset 5, which is
    // why it is read through the byte reader.
    case TcId::TC_RAW_SCANLINE_XFER: return tcRawScanlineXfer(ctx, u8(c, 4) != 0, u16(c, 5), out);
    case TcId::TC_GET_CALIBRATION_LEVELS:
        return tcGetCalibrationLevels(ctx, static_cast<uint16_t>(commandU32(c, 4)),
                                      static_cast<uint16_t>(commandU32(c, 8)), u8(c, 12) != 0, false, out);
    case TcId::TC_DISABLE_NORMALIZATION: return tcDisableNormalization(ctx);
    case TcId::TC_GET_TEB_REVISION: {
        // Zeroed because the bytes are copied out even when the read fails, cut to the size of the
        // data area.
        std::array<uint8_t, 7> bytes{};
        result = tcGetTebRevision(ctx, bytes);
        std::copy_n(bytes.begin(), std::min(bytes.size(), out.size()), out.begin());
        return result;
    }
    case TcId::TC_RETRIEVE_NVM_APP_DATA: {
        const uint32_t index = commandU32(c, 4);
        // The index is echoed before the read, so the answer names it even when the read fails;
        // the data follows from byte 4. The cast to int32_t makes an index of 0xFFFFFFFF arrive as
        // -1.
        if (out.size() >= 4) wire::storeLe32(out.data(), index);
        return tcRetrieveNvmData(ctx, static_cast<int32_t>(index), out.size() > 4 ? out.subspan(4) : out.subspan(0, 0),
                                 nullptr);
    }
    case TcId::TC_STORE_NVM_APP_DATA:
        return tcStoreNvmData(ctx, static_cast<int32_t>(commandU32(c, 4)), 0, 0, from(c, 8));
    case TcId::TC_CHECK_FOR_DOCUMENT: return tcCheckForDocument(ctx);
    case TcId::TC_GET_MACHINE_FEATURES: return tcGetMachineFeatures(ctx, out);
    case TcId::TC_GET_IMAGE_RESOLUTION: return tcGetImageResolution(ctx, out);
    case TcId::TC_GET_DEVICE_PARAMETERS: return tcReadDeviceBlock(ctx, opcode::kGetDeviceParameters, out);
    case TcId::TC_STORE_DEVICE_PARAMETERS:
        return tcWriteDeviceBlock(ctx, opcode::kStoreDeviceParameters, from(c, 4));
    }
    // Reached when the command table knows an id that has no case above, since each case returns.
    // It gets the same answer as an unknown id.
    name = kUnknownTrackCommandName;
    result.fail(TcExceptionType::BadRequest, kTcSecondaryUnknownRequest);
    return result;
}

// Handles one command. kDispatcherAnswered is returned only after the answer item has been closed,
// and the thread relies on that before it signals a response.
int TrackCommandDispatcher(TrackCommandContext& ctx) {
    // The result items must hold the largest returned block. Checked before
    // any item is taken, so that a refused command leaves both queues as
    // they were apart from the dropped command.
    const int32_t resultItemSize = ctx.queues->getBufSize(BufQueId::Endpoint0In);
    if (resultItemSize < static_cast<int32_t>(kResultItemMinSize)) {
        ctx.traceText("Endpoint0In", kTraceBufferTooSmall, static_cast<uint32_t>(resultItemSize),
                      static_cast<uint32_t>(kResultItemMinSize));
        ctx.printf("%s Buffer size too small. Needs to be incremented to at least %d\n",
                   "Endpoint0In", static_cast<int>(kResultItemMinSize));
        // One attempt without waiting. The command is dropped so that it does not stand at the
        // head of the queue for the next call.
        if (ctx.queues->openOldestBufQue(BufQueId::Endpoint0Out) != nullptr) {
            ctx.queues->closeOldestBufQue(BufQueId::Endpoint0Out);
            ctx.queues->freeOldestBufQue(BufQueId::Endpoint0Out);
        }
        return kDispatcherNotAnswered;
    }
    uint8_t* command = takeItem(ctx, true, BufQueId::Endpoint0Out);
    if (command == nullptr) return kDispatcherNotAnswered;
    uint8_t* answer = takeItem(ctx, false, BufQueId::Endpoint0In);
    // takeItem gives null only on a stop request, so this is the shutdown path: the command is
    // closed but not freed, and no answer is queued.
    if (answer == nullptr) {
        ctx.queues->closeOldestBufQue(BufQueId::Endpoint0Out);
        return kDispatcherNotAnswered;
    }
    const std::span<const uint8_t> commandItem(
        command, static_cast<std::size_t>(ctx.queues->getBufSize(BufQueId::Endpoint0Out)));
    const std::span<uint8_t> resultItem(answer, static_cast<std::size_t>(resultItemSize));
    // Read before the command runs and returned unchanged in the answer, even for an unknown id,
    // so the receiver can match the two.
    const uint32_t id = wire::loadLe32(command);
    ctx.traceBuffer(command, kTracedCommandBytes, kTraceCommandReceived, false, id);

    std::string_view name;
    // The data area begins after the 7 header bytes, so offsets inside the command functions count
    // from the data and not from the item.
    const TcResult result =
        runTrackCommand(ctx, commandItem, resultItem.subspan(kResultDataOffset), name);
    ctx.traceText(std::string(name) + " Complete", kTraceCommandComplete);

    // Written after the command has run, because the result is known only then: id in bytes 0 to
    // 3, result in 4 to 6. A clean answer to id 3 begins 03 00 00 00 00 00 00.
    TrackResultHeader header{id, result};
    std::memcpy(answer, &header, sizeof header);
    ctx.queues->closeOldestBufQue(BufQueId::Endpoint0Out);
    ctx.queues->freeOldestBufQue(BufQueId::Endpoint0Out);
    // Closed last, when data and header are both in place; the thread signals the response after
    // this.
    ctx.queues->closeNewBufQue(BufQueId::Endpoint0In);
    return kDispatcherAnswered;
}

// Ends at once with 0 if the transport cannot be started, without taking any command. The shutdown
// event is seen only between commands; a wait for a queue item inside the dispatcher ends through
// ctx.stop instead, so shutdown has to set both.
uint32_t TrackCommandThread(TrackCommandContext& ctx, const InterThreadSemaphores& semaphores,
                            const platform::Handle& shutdownEvent) {
    if (!ctx.transport->initComms()) return 0;
    const platform::Handle& commandAvail = semaphores.get(InterThreadSem::Sem1TrackCommandAvail);
    for (;;) {
        // The position in this list fixes the wake codes tested below: 0 is a command, 1 is
        // shutdown. Reordering the handles would swap their meaning.
        const uint32_t wake = platform::waitAny({&commandAvail, &shutdownEvent}, platform::kInfinite);
        if (wake == platform::kWaitObject0) {
            // A command that was dropped or cut off by shutdown releases nothing, so the semaphore
            // counts only answers that are really in the queue.
            if (TrackCommandDispatcher(ctx) == kDispatcherAnswered)
                semaphores.release(InterThreadSem::Sem2TrackResponseAvail);
        } else if (wake == platform::kWaitObject0 + 1) {
            return 0;
        } else if (wake == platform::kWaitFailed) {
            // A broken handle would spin this loop; wait a little between tries.
            platform::sleepMs(kBufQueRetryIntervalMs);
        }
    }
}

}  // namespace kvmgr
