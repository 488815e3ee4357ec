// The device operations: each builds one track command, hands it to the
// track-command thread through Endpoint0Out, waits for its reply on
// Endpoint0In, copies out what it needs, and turns a failure into a trace line
// and, for a device exception, into the application's exception.
#include <cstdio>
#include <cstring>

#include "interface/link/link_ids.h"
#include "managers/controller/buf_que_mgr.h"
#include "managers/controller/commands/command_records.h"
#include "managers/controller/inter_thread_semaphores.h"
#include "managers/controller/usb/wire.h"
#include "managers/controller/w_controller.h"
#include "managers/shell/wc_trace.h"
#include "platform/ini_file.h"
#include "platform/timing.h"

namespace kvmgr {

namespace {

// Command parameters start after the command id, which transact stores in the first four bytes of
// the item.
constexpr std::size_t kParam = kCommandParamOffset;  // 4
// Reply data starts here, behind the header that carries the TcResult. A literal reply offset n
// elsewhere in this code is therefore data byte n - 7.
constexpr std::size_t kReply = kResultDataOffset;    // 7
constexpr std::size_t kStatsBytes = kStatsBlockSize;
// 3 * 2592 = 7776 bytes, exactly twice the 3888 of kScanlineBytes.
constexpr std::size_t kScanlineColourBytes = 3 * 2592;
constexpr std::size_t kScanlineBytes = 3 * 1296;
constexpr int kCameraPixelModeColour = 2;
constexpr std::size_t kCalLevelBytes = 2048;
constexpr std::size_t kMtrRecordBytes = 135;
constexpr std::size_t kMtrReplyBytes = 48;
constexpr std::size_t kCameraLevelsBytes = 31;
constexpr std::size_t kCapabilityBytes = 99;
constexpr std::size_t kFeatureBytes = 256;
constexpr std::size_t kRevisionBytes = 7;
constexpr std::size_t kCartridgeInfoBytes = sizeof(EndorserCartridgeInfo);
constexpr uint32_t kDownloadRoundMs = 1000;
// Checked before dots are added to the running counter. It lies far below the 32-bit limit of
// 4294967295, so the addition after the check has ample headroom.
constexpr uint32_t kDotCountCeiling = 999000000;
constexpr uint32_t kMaxGaugePosition = 12;
constexpr uint8_t kCartridgeByte13 = 13;
constexpr uint8_t kCartridgeByte14 = 14;
constexpr uint8_t kCartridgeIdFollowed = 4;
constexpr uint16_t kWarningInkLow = 18;
constexpr int kTraceLedState = 45;
constexpr int kTraceFlowStopped = 56;
constexpr int kTraceHopperEmpty = 76;
constexpr int kTracePoweredDown = 103;
constexpr int kTraceStateReady = 106;
constexpr int kTraceGoIdleOk = 155;
constexpr int kTraceGoIdleFailed = 156;
constexpr int kTraceGaugeWrite = 445;
constexpr int kTraceCartridgeSerial = 446;
constexpr int kTraceCartridgeYield = 447;
constexpr uint32_t kHopperEmptyPauseMs = 1000;
constexpr uint8_t kMachineStatsSecondaryA = 35;
constexpr uint8_t kMachineStatsSecondaryB = 39;

// Capability reply bytes, as offsets into the kept 99 bytes (reply n at n - 7).
constexpr std::size_t kCapEndorser = 12 - kReply;
// Reply byte 13 is kept at index 13 - 7 = 6 of m_Capabilities.
constexpr std::size_t kCapStamp = 13 - kReply;
constexpr std::size_t kCapRatedSpeed = 16 - kReply;
constexpr std::size_t kCapMachineType = 17 - kReply;

// Sent to the application as raw bytes with its sizeof, so the order and width of the two fields
// are the message format.
struct IdOnlyEvent {
    uint32_t id;
    uint32_t sorterId;
};

// Recognises the two statistics failures that are traced but do not become an exception: result 2,
// exception type 16, and secondary code 35 or 39. All three values must match.
bool toleratedStatsFailure(const TcResult& r) {
    return r.result == 2 && r.exceptionType == 16 &&
           (r.secondary == kMachineStatsSecondaryA || r.secondary == kMachineStatsSecondaryB);
}

}  // namespace

// Runs one complete exchange with the track-command thread. fill writes the parameters into the
// outgoing item and take reads the reply in place; either may be empty. onRound runs after every
// roundMs without an answer. Timeouts do not end the wait, so only a reply, a stop signal or a
// failed wait does. All three callbacks run with CommandLock held, so they must not start another
// command.
TcResult CWController::transact(TcId id,
                                const std::function<void(uint8_t* item, std::size_t size)>& fill,
                                const std::function<void(const uint8_t* reply, std::size_t size)>& take,
                                uint32_t roundMs, const std::function<void()>& onRound) {
    // The starting value is a failure with zero codes. It is what the caller gets whenever the
    // exchange ends before a reply has been read.
    TcResult result{2, 0, 0};
    CBufQueMgr* queues = context_.queues;
    if (queues == nullptr || context_.semaphores == nullptr) return result;
    const platform::Handle* shutdown = context_.shutdownEvent;
    // Polls the shutdown event without blocking, for the two loops that wait on a queue. Setting
    // shutdownSeen_ is what later keeps reportFailure silent about the operation that was cut off.
    const auto stopping = [&] {
        if (shutdown == nullptr || platform::waitOne(*shutdown, 0) != platform::kWaitObject0)
            return false;
        shutdownSeen_ = true;
        return true;
    };
    // Held from taking the outgoing item until the reply is freed. Only one command is in flight
    // at a time, which is how a reply can be matched to its command without comparing ids.
    std::lock_guard<platform::CriticalSection> lock(CommandLock);
    uint8_t* item;
    // A null item means the queue has none to give yet, so the request is repeated after a short
    // sleep until one is available or shutdown is signalled.
    while ((item = queues->openNewBufQue(BufQueId::Endpoint0Out)) == nullptr) {
        if (stopping()) return result;
        platform::sleepMs(kBufQueRetryIntervalMs);
    }
    // The id goes in before fill runs. A fill that copies a whole record from byte 0 overwrites it
    // and has to store it again, as WRunMtrTest and SetWCameraLevels do.
    wire::storeLe32(item, static_cast<uint32_t>(id));
    if (fill) fill(item, kEndpoint0ItemBytes);
    // The item is closed before the semaphore is released, so the thread that wakes up finds a
    // finished command in the queue.
    queues->closeNewBufQue(BufQueId::Endpoint0Out);
    context_.semaphores->release(InterThreadSem::Sem1TrackCommandAvail);

    const platform::Handle& response = context_.semaphores->get(InterThreadSem::Sem2TrackResponseAvail);
    // The response must stay at index 0, because the code below reads index 0 as the answer and
    // every higher index as a stop signal. The shutdown and stop handles are added only when they
    // exist.
    std::vector<const platform::Handle*> waits{&response};
    if (shutdown != nullptr) waits.push_back(shutdown);
    if (stopEvent_.valid()) waits.push_back(&stopEvent_);
    for (;;) {
        const uint32_t wait = platform::waitAny(std::span<const platform::Handle* const>(waits), roundMs);
        if (wait == platform::kWaitObject0) break;
        // With all three handles in the list, 1 and 2 both land here. With the response alone the
        // range is empty.
        if (wait > platform::kWaitObject0 && wait < platform::kWaitObject0 + waits.size()) {
            shutdownSeen_ = true;
            return result;
        }
        // Neither an answer, a stop nor a timeout: the wait itself failed. The starting failure is
        // returned without setting shutdownSeen_, so this case is still reported.
        if (wait != platform::kWaitTimeout) return result;
        if (onRound) onRound();
    }
    const uint8_t* reply;
    // The semaphore says a reply is due, but the queue may not hand it out at once, hence the same
    // retry loop as on the way out.
    while ((reply = queues->openOldestBufQue(BufQueId::Endpoint0In)) == nullptr) {
        if (stopping()) return result;
        platform::sleepMs(kBufQueRetryIntervalMs);
    }
    // Copies the result codes as one block, so TcResult must have the same layout as that part of
    // TrackResultHeader.
    std::memcpy(&result, reply + offsetof(TrackResultHeader, result), sizeof result);
    // take runs for every reply, including one that reports a failure, so callers' outputs can
    // change even when the result is not 0. It must copy what it needs, since the item goes back
    // to the queue straight afterwards.
    if (take) take(reply, kEndpoint0ItemBytes);
    queues->closeOldestBufQue(BufQueId::Endpoint0In);
    queues->freeOldestBufQue(BufQueId::Endpoint0In);
    return result;
}

// Traces a failed command. The exception is built only for result 2 and only if the caller wants
// it; other non-zero results end with the trace line. Callers check for a non-zero result before
// calling.
void CWController::reportFailure(const char* prefix, const char* name, const TcResult& r,
                                 bool buildException) {
    // An operation cut off by the shutdown has nothing to report.
    if (shutdownSeen_.load()) return;
    traceText("%s%s Exception, Res = %d, Exc = %d, Sec = %d", prefix, name, r.result,
              r.exceptionType, r.secondary);
    // The secondary code is passed first and the exception type second, the reverse of their order
    // in the trace.
    if (buildException && r.result == 2) BuildExceptionCode(r.secondary, r.exceptionType);
}

// Shared path for commands whose reply carries nothing but the result codes, so no take function
// is passed.
uint8_t CWController::simpleCommand(TcId id, const char* name,
                                    const std::function<void(uint8_t*, std::size_t)>& fill) {
    const TcResult r = transact(id, fill, {});
    if (r.result != 0) reportFailure("WController: ", name, r);
    return r.result;
}

// ---- The family --------------------------------------------------------------------

uint8_t CWController::WGoIdle() { return simpleCommand(TcId::TC_GO_IDLE, "WGoIdle"); }

// Chooses a file by type, then sends the type and file name in one command; the file contents are
// not read here. level works in both directions: for the FPGA it is the hardware level to look up,
// and for FILE_WR_LANVET it receives the first data byte of the reply. It may be null in both
// cases.
uint8_t CWController::DownloadFile(uint32_t fileType, uint8_t* level, const char* path) {
    std::string folder = context_.writeRoot + "\\BIN\\";
    const std::string ini = folder + "Device.ini";
    // Looks up a file name in an ini file and puts the BIN folder in front of it. The fallback
    // applies when the key is absent, and the 100-byte buffer limits the length of the name.
    const auto name = [&](const char* section, const char* key, const char* fallback,
                          const std::string& file) {
        char buffer[100];
        platform::ini::getString(section, key, fallback, buffer, sizeof buffer, file.c_str());
        return folder + buffer;
    };
    std::string file;
    switch (static_cast<TcFileType>(fileType)) {
    case TcFileType::FILE_WR_LANVET:
        file = name("BOOTLOAD", "FileLanvet", "Quarn.hex", ini);
        traceText("The following firmware file will be loaded for Rev Build 0 scanners");
        break;
    case TcFileType::FILE_WR_TEB:
        file = name("BOOTLOAD", "FileTeb", "Quarn_TEB.hex", ini);
        break;
    case TcFileType::FILE_WR_FLASH_PROM:
        // The caller's path is used as it stands, without the BIN folder in front. A null path
        // becomes an empty name.
        file = path != nullptr ? path : "";
        break;
    case TcFileType::FILE_WR_FPGA: {
        const uint8_t hw = level != nullptr ? *level : 0;
        char key[16];
        // The level is padded to three digits: 45 looks up HWLEVEL_045 and falls back to
        // WFPGA_DL2.rbf, while 39 or 80 falls back to WFPGA.rbf. A null level counts as 0.
        std::snprintf(key, sizeof key, "HWLEVEL_%03d", hw);
        traceText("%s", key);
        file = name("FPGA", key, (hw >= 40 && hw < 80) ? "WFPGA_DL2.rbf" : "WFPGA.rbf",
                    folder + "hwlevel.ini");
        traceText("The following FPGA file will be loaded for Rev Build 0 scanners");
        break;
    }
    case TcFileType::FILE_WR_MOTOR_RAMP_TBL_FDR:
        file = name("MOTORRAMPTBL", "FileFdr", "TableFeeder.bin", ini);
        break;
    case TcFileType::FILE_WR_MOTOR_RAMP_TBL_TRK:
        file = name("MOTORRAMPTBL", "FileTrk", "TableTrack.bin", ini);
        break;
    default:
        // Refused before an Endpoint0Out item is taken, so no later command
        // finds the queue held.
        traceText("WMANAGER: Invalid FileTransperType - %d", static_cast<int>(fileType));
        return 2;
    }
    traceText("%s", file.c_str());
    const TcResult r = transact(
        TcId::TC_XFER_FILE,
        [&](uint8_t* item, std::size_t size) {
            wire::storeLe32(item + kParam, fileType);
            // The name starts at byte 8, after the id and the file type, and one byte is kept for
            // the terminator. A longer name is cut to fit.
            const std::size_t room = size - 8 - 1;
            const std::size_t n = std::min(file.size(), room);
            std::memcpy(item + 8, file.data(), n);
            item[8 + n] = 0;
        },
        [&](const uint8_t* reply, std::size_t) {
            if (fileType == static_cast<uint32_t>(TcFileType::FILE_WR_LANVET) && level != nullptr)
                *level = reply[kReply];
        },
        kDownloadRoundMs,
        [&] {
            // A firmware flash takes long: the application sees a sign of life.
            if (fileType == static_cast<uint32_t>(TcFileType::FILE_WR_LANVET)) {
                // Sent once for each full second without a reply, from the calling thread inside
                // transact.
                const IdOnlyEvent event{zqlink::E_POWERINGUP, m_SorterId};
                sendEvent(&event, sizeof event);
            }
        });
    // Follows the same rules as reportFailure, silent after a shutdown and an exception only for
    // result 2, but with the file type added to the trace line.
    if (r.result != 0 && !shutdownSeen_.load()) {
        traceText("WController: DownloadFile Exception, FileType=%d, Res = %d, Exc = %d, Sec = %d",
                  static_cast<int>(fileType), r.result, r.exceptionType, r.secondary);
        if (r.result == 2) BuildExceptionCode(r.secondary, r.exceptionType);
    }
    return r.result;
}

// value is written whenever a reply arrives, even one reporting a failure. It keeps its old
// content if the exchange ends without a reply, so the result has to be checked first.
uint8_t CWController::ReadWMemory(uint32_t address, uint32_t& value) {
    const TcResult r = transact(
        TcId::TC_READ_MEM_ADDR, [&](uint8_t* item, std::size_t) { wire::storeLe32(item + kParam, address); },
        [&](const uint8_t* reply, std::size_t) { value = wire::loadLe32(reply + kReply); });
    if (r.result != 0) reportFailure("WController: ", "ReadWMemory", r);
    return r.result;
}

uint8_t CWController::WriteWMemory(uint32_t address, uint32_t value) {
    return simpleCommand(TcId::TC_WRITE_MEM_ADDR, "WriteWMemory", [&](uint8_t* item, std::size_t) {
        wire::storeLe32(item + kParam, address);
        wire::storeLe32(item + 8, value);
    });
}

uint8_t CWController::RetrieveWScanline(std::span<const uint8_t> record, std::span<uint8_t> out,
                                        int cameraPixelMode) {
    // The record has the same layout as the command item, so bytes 4 to 10 are copied to the same
    // offsets. The id in bytes 0 to 3 is left to transact, and a record shorter than 11 bytes is
    // not copied at all.
    constexpr std::size_t kFirst = 4, kLast = 10;
    // Mode 2 takes 7776 bytes from the reply and any other mode 3888. A smaller out buffer limits
    // the copy further.
    const std::size_t bytes = cameraPixelMode == kCameraPixelModeColour ? kScanlineColourBytes : kScanlineBytes;
    const TcResult r = transact(
        TcId::TC_SCANLINE_CAPTURE,
        [&](uint8_t* item, std::size_t) {
            if (record.size() > kLast) std::memcpy(item + kFirst, record.data() + kFirst, kLast - kFirst + 1);
        },
        [&](const uint8_t* reply, std::size_t) {
            std::memcpy(out.data(), reply + kReply, std::min(bytes, out.size()));
        });
    if (r.result != 0) reportFailure("WController: ", "RetrieveWScanline", r);
    return r.result;
}

// The level table has a fixed slot of 2048 bytes from byte 12, so backup is always at byte 2060,
// even when fewer levels are supplied. GetWCalLevels sends no table and so has its backup byte at
// 12.
uint8_t CWController::StoreWCalLevels(uint32_t camera, uint8_t backup, uint32_t tableType,
                                      std::span<const uint8_t> levels) {
    return simpleCommand(TcId::TC_STORE_CALIBRATION_LEVELS, "StoreWCalLevels",
                         [&](uint8_t* item, std::size_t) {
                             wire::storeLe32(item + 4, camera);
                             wire::storeLe32(item + 8, tableType);
                             std::memcpy(item + 12, levels.data(), std::min(levels.size(), kCalLevelBytes));
                             item[12 + kCalLevelBytes] = backup;
                         });
}

uint8_t CWController::GetCalResults(uint32_t word, uint8_t byte, const char* fileName) {
    return simpleCommand(TcId::TC_GET_CALIBRATION_RESULTS, "GetCalResults",
                         [&](uint8_t* item, std::size_t size) {
                             wire::storeLe32(item + 4, word);
                             item[8] = byte;
                             // Nine bytes come before the name and one terminator after it. With
                             // at most size - 10 characters, the terminator lands on the last byte
                             // of the item at the latest. A null name is sent as an empty one.
                             const std::size_t n = fileName ? ::strnlen(fileName, size - 10) : 0;
                             std::memcpy(item + 9, fileName ? fileName : "", n);
                             item[9 + n] = 0;
                         });
}

uint8_t CWController::WRunMtrTest(std::span<const uint8_t> record, std::span<uint8_t> out) {
    const TcResult r = transact(
        TcId::TC_RUN_MTR,
        [&](uint8_t* item, std::size_t) {
            // The record covers the item from byte 0 and so overwrites the id that transact
            // stored. The next line puts the right one back, whatever the record held there.
            std::memcpy(item, record.data(), std::min(record.size(), kMtrRecordBytes));
            wire::storeLe32(item, static_cast<uint32_t>(TcId::TC_RUN_MTR));
        },
        [&](const uint8_t* reply, std::size_t) {
            std::memcpy(out.data(), reply + kReply, std::min(out.size(), kMtrReplyBytes));
        });
    if (r.result != 0) reportFailure("WController: ", "WRunMtrTest", r);
    return r.result;
}

uint8_t CWController::GetWRevision(bool openFlag, bool extra) {
    uint8_t flag = 0;
    // The flag sent is 0 when openFlag is false, 1 when it is true, and 2 when it is true but
    // DisableAutoFlagOpen is non-zero in device.ini.
    if (openFlag)
        flag = platform::ini::getInt("Track", "DisableAutoFlagOpen", 0,
                                     context_.writeRoot + "\\bin\\device.ini") != 0 ? 2 : 1;
    const TcResult r = transact(
        TcId::TC_GET_REVISION,
        [&](uint8_t* item, std::size_t) {
            item[4] = flag;
            item[5] = extra ? 1 : 0;
        },
        [&](const uint8_t* reply, std::size_t) {
            // Seven revision bytes fill reply bytes 7 to 13, and the build word follows directly
            // at 14.
            std::memcpy(m_TrackRevision.data(), reply + kReply, kRevisionBytes);
            m_TrackBuildWord = wire::loadLe16(reply + 14);
        });
    if (r.result != 0) reportFailure("WController: ", "GetWRevision", r);
    return r.result;
}

uint8_t CWController::SetWCameraLevels(std::span<const uint8_t> record) {
    return simpleCommand(TcId::TC_SET_CAMERA_LEVELS, "SetWCameraLevels",
                         [&](uint8_t* item, std::size_t) {
                             // As in WRunMtrTest, the record includes the id position, so the id
                             // is stored again after the copy.
                             std::memcpy(item, record.data(), std::min(record.size(), kCameraLevelsBytes));
                             wire::storeLe32(item, static_cast<uint32_t>(TcId::TC_SET_CAMERA_LEVELS));
                         });
}

// Returns all three codes instead of only the result, so the caller can tell the tolerated
// failures from the others. Those are traced here without building an exception.
TcResult CWController::GetMachineStatistics(std::span<uint8_t> out) {
    const TcResult r = transact(TcId::TC_GET_MACHINE_STATISTICS, {},
                                [&](const uint8_t* reply, std::size_t) {
                                    std::memcpy(out.data(), reply + kReply, std::min(out.size(), kStatsBytes));
                                });
    if (r.result != 0) reportFailure("WController: ", "GetMachineStatistics", r, !toleratedStatsFailure(r));
    return r;
}

uint8_t CWController::SetMachineStatistics(std::span<const uint8_t> in) {
    return simpleCommand(TcId::TC_SET_MACHINE_STATISTICS, "SetMachineStatistics",
                         [&](uint8_t* item, std::size_t) {
                             std::memcpy(item + kParam, in.data(), std::min(in.size(), kStatsBytes));
                         });
}

uint8_t CWController::GetMachineStatus(MachineStatus& status) {
    const TcResult r = transact(TcId::TC_GET_MACHINE_STATUS, {}, [&](const uint8_t* reply, std::size_t) {
        // The three fields lie back to back in the reply: four bytes at 7, two at 11, and the byte
        // array from 13.
        status.word = wire::loadLe32(reply + 7);
        status.half = wire::loadLe16(reply + 11);
        std::memcpy(status.bytes.data(), reply + 13, status.bytes.size());
    });
    if (r.result != 0) reportFailure("WController: ", "GetMachineStatus", r);
    return r.result;
}

// Skips the command when nothing would change, unless force is set. The new pattern is not
// remembered here: the fall-back methods store m_LedPattern themselves once the command has not
// returned 2. A failure is traced but builds no exception.
uint8_t CWController::SetUserLEDs(uint32_t pattern, uint8_t userLeds, bool force) {
    if (!force && pattern == m_LedPattern && userLeds == m_UserLeds) return 0;
    const TcResult r = transact(TcId::TC_SET_USER_LEDS, [&](uint8_t* item, std::size_t) {
        wire::storeLe32(item + 4, pattern);
        item[8] = userLeds;
    }, {});
    if (r.result != 0) reportFailure("WController: ", "SetUserLEDs", r, false);
    return r.result;
}

// Combines the application's settings, the device facts and the track speeds from device.ini into
// one parameter block. The facts come from members filled by GetMachineCapabilities and
// GetDeviceFeatures, so those must have run first for the block to match the device.
uint8_t CWController::ConfigureMachine() {
    auto settings = std::make_unique<ApplicationSettings>();
    // Works on its own copy of the settings, so the whole block is built from one set of values.
    snapshot(*settings);
    MachineFacts facts;
    facts.endorserFitted = m_Capabilities[kCapEndorser];
    facts.stampFitted = m_Capabilities[kCapStamp];
    facts.ratedSpeed = m_Capabilities[kCapRatedSpeed];
    facts.machineType = m_MachineType;
    facts.featureByte4 = m_Features[4];
    facts.receiptActive = m_bReceiptActive != 0;
    facts.feedingFromIdCard = m_bFeedingFromIdCard != 0;
    const TrackSpeedSettings track =
        readTrackSpeedSettings(context_.writeRoot + "\\bin\\device.ini", m_MachineType);
    const ConfigureMachineParams params = buildConfigureMachine(*settings, facts, track);
    const TcResult r = transact(TcId::TC_CONFIGURE_MACHINE, [&](uint8_t* item, std::size_t) {
        // The structure is copied byte for byte, which makes its layout part of the command
        // format.
        std::memcpy(item + kConfigureMachineParamOffset, &params, sizeof params);
    }, {});
    if (r.result != 0) reportFailure("WController: ", "ConfigureMachine", r);
    // Stored whatever the result was. RunMotorsTimed uses it later to choose the motor time.
    m_bFast = params.fast;
    return r.result;
}

uint8_t CWController::CompensateSensors() {
    // Cleared before the command and set again only after result 0, so a failed or interrupted
    // compensation leaves the sensors marked as not compensated.
    m_bSensorsCompensated = 0;
    const TcResult r = transact(TcId::TC_COMPENSATE_SENSORS, {}, [&](const uint8_t* reply, std::size_t) {
        std::memcpy(m_CompensationBytes.data(), reply + kReply, m_CompensationBytes.size());
    });
    if (r.result != 0) reportFailure("WController: ", "CompensateSensors", r);
    if (r.result == 0) m_bSensorsCompensated = 1;
    return r.result;
}

// Besides switching the device, the reply brings the current hopper, ID card and sensor state,
// which is stored here and passed on to the peers.
uint8_t CWController::GoReadyToProcess() {
    uint8_t docsInHopper = 0, idCard = 0;
    const TcResult r = transact(TcId::TC_GO_READY_TO_PROCESS, {}, [&](const uint8_t* reply, std::size_t) {
        m_ReadyBytes = {reply[7], reply[8], reply[9], reply[13], reply[14]};
        docsInHopper = reply[10];
        idCard = reply[15];
        // Only the low seven bits are taken from the reply and the top bit keeps its old value:
        // 0x85 with reply 0x12 gives 0x92. The next line does the same with the low three bits of
        // the second byte.
        m_SensorBytes[0] = static_cast<uint8_t>((m_SensorBytes[0] & ~0x7Fu) | (reply[11] & 0x7Fu));
        m_SensorBytes[1] = static_cast<uint8_t>((m_SensorBytes[1] & ~0x07u) | (reply[12] & 0x07u));
    });
    // After a shutdown there may have been no reply, and the two locals would still be 0.
    // Publishing them would announce an empty hopper that nobody measured.
    if (!shutdownSeen_.load()) {
        m_bDocsInHopper = docsInHopper;
        // Only the value 1 means documents are present; any other value counts as empty.
        m_bHopperEmpty = docsInHopper == 1 ? 0 : 1;
        traceText(docsInHopper == 1 ? "WController: GoReadyToProcess Hopper not empty"
                                    : "WController: GoReadyToProcess Hopper is empty");
        peers().SetTrackStatusHopperEmpty(m_bHopperEmpty != 0);
        m_bIdCardPresent = idCard;
        traceText("WController: GoReadyToProcess ID Card %s empty", idCard != 0 ? "not" : "is");
        peers().SetTrackStatusIdCardPresent(idCard != 0);
    }
    if (r.result != 0) reportFailure("WController: ", "GoReadyToProcess", r);
    return r.result;
}

uint8_t CWController::RunMotors(uint32_t mode1, uint32_t mode2) {
    // The modes are recorded before the command is sent, so they show what was last requested even
    // if the command fails.
    m_MotorMode1 = mode1;
    m_MotorMode2 = mode2;
    return simpleCommand(TcId::TC_RUN_MOTORS, "RunMotors", [&](uint8_t* item, std::size_t) {
        wire::storeLe32(item + 4, mode1);
        wire::storeLe32(item + 8, mode2);
    });
}

// Fills the block that ConfigureMachine and SendEndorserSetup read, and the machine type used to
// choose speeds and motor times. It therefore has to run before them.
uint8_t CWController::GetMachineCapabilities() {
    const TcResult r = transact(TcId::TC_GET_MACHINE_CAPABILITIES, {}, [&](const uint8_t* reply, std::size_t) {
        std::memcpy(m_Capabilities.data(), reply + kReply, kCapabilityBytes);
        m_MachineType = m_Capabilities[kCapMachineType];
    });
    if (r.result != 0) reportFailure("WController: ", "GetMachineCapabilities", r);
    return r.result;
}

uint8_t CWController::SendImageSetup() {
    const TcResult r = transact(TcId::TC_IMAGE_SETUP, [&](uint8_t* item, std::size_t) {
        // Inverted on purpose of the protocol byte: 1 is sent while m_bReaderSetUp is still 0, and
        // 0 once it is set.
        item[4] = m_bReaderSetUp == 0 ? 1 : 0;
    }, {});
    if (r.result == 0) return 0;
    reportFailure("WController:  ", "SendImageSetup", r);
    // A camera table that failed its check is as bad as a device exception.
    if (r.result == 1 && (r.exceptionType == 19 || r.exceptionType == 20) && r.secondary == 3) {
        // reportFailure builds an exception only for result 2, so for this result 1 it is built
        // here, and 2 is returned so that callers treat it alike.
        BuildExceptionCode(r.secondary, r.exceptionType);
        return 2;
    }
    return r.result;
}

uint8_t CWController::SendReaderSetup() { return simpleCommand(TcId::TC_READER_SETUP, "SendReaderSetup"); }

uint8_t CWController::SendEndorserSetup() {
    // Without an endorser there is nothing to set up, and that counts as success. The byte comes
    // from GetMachineCapabilities.
    if (m_Capabilities[kCapEndorser] == 0) return 0;
    const TcResult r = transact(TcId::TC_ENDORSER_SETUP, {}, [&](const uint8_t* reply, std::size_t) {
        // The status words start at byte 11 and take four bytes each: entry 0 at 11, entry 1 at
        // 15. Sixteen of them would end exactly at 75, where the page logo word starts.
        for (std::size_t i = 0; i < m_LogoStatus.size(); ++i) m_LogoStatus[i] = wire::loadLe32(reply + 11 + 4 * i);
        m_PageLogoStatus = wire::loadLe32(reply + 75);
    });
    if (r.result != 0) reportFailure("WController: ", "SendEndorserSetup", r);
    return r.result;
}

// A failure is only traced and returned; the caller decides whether it matters.
uint8_t CWController::SendCalibrate(uint32_t side) {
    const TcResult r = transact(TcId::TC_CALIBRATE_CAMERA,
                                [&](uint8_t* item, std::size_t) { wire::storeLe32(item + 4, side); }, {});
    if (r.result != 0) reportFailure("WController: ", "SendCalibrate", r, false);
    return r.result;
}

// Returning true does not prove that a cartridge is present: with m_bNoCartridge set, the result
// is true and info is all zeros. Callers have to look at serialNumber as well, as
// UpdateInkLevelMarks does.
bool CWController::GetEndorserInfo(EndorserCartridgeInfo& info) {
    std::memset(&info, 0, sizeof info);
    if (m_bNoCartridge != 0) return true;
    const TcResult r = transact(TcId::TC_GET_ENDORSER_INFO, {}, [&](const uint8_t* reply, std::size_t) {
        std::memcpy(&info, reply + kReply, kCartridgeInfoBytes);
    });
    if (r.result != 0) {
        reportFailure("WController: ", "GetEndorserInfo", r);
    } else {
        traceEvent(kTraceCartridgeSerial, info.gaugePosition, info.serialNumber, info.cartridgeId);
        traceEvent(kTraceCartridgeYield, info.inkType, info.inkCapacity, info.rawCartridgeId);
        // The kept copy is replaced only after success, so a failed read leaves the previous
        // thresholds in place for CheckInkWarning.
        m_CartridgeInfo = info;
    }
    // info was zeroed at the start, so the serial number is also 0 when no reply came. While the
    // flag is set, this method and WriteEndorserMemory return without sending a command.
    if (info.serialNumber == 0) m_bNoCartridge = 1;
    return r.result == 0;
}

uint8_t CWController::WriteEndorserMemory(uint8_t byteAddress, uint8_t bit) {
    // No cartridge means nothing to write, which is reported as success.
    if (m_bNoCartridge != 0) return 0;
    return simpleCommand(TcId::TC_WRITE_ENDORSER_MEM, "WriteEndorserMemory", [&](uint8_t* item, std::size_t) {
        item[4] = byteAddress;
        item[5] = bit;
    });
}

// For a tolerated failure the output is cleared, so the caller gets a block of zeros to work with,
// while the returned codes still show the failure.
TcResult CWController::GetTrackAppStats(std::span<uint8_t> out) {
    const TcResult r = transact(TcId::TC_GET_APP_STATS, {}, [&](const uint8_t* reply, std::size_t) {
        std::memcpy(out.data(), reply + kReply, std::min(out.size(), kStatsBytes));
    });
    if (r.result != 0) {
        const bool tolerated = toleratedStatsFailure(r);
        reportFailure("WController: ", "GetTrackAppStats", r, !tolerated);
        if (tolerated) std::memset(out.data(), 0, std::min(out.size(), kStatsBytes));
    }
    return r;
}

bool CWController::SetTrackAppStats(std::span<const uint8_t> in) {
    return simpleCommand(TcId::TC_SET_APP_STATS, "SetTrackAppStats", [&](uint8_t* item, std::size_t) {
        std::memcpy(item + kParam, in.data(), std::min(in.size(), kStatsBytes));
    }) == 0;
}

uint8_t CWController::SendEndorserNoseBlow(uint8_t lines) {
    const uint8_t result = simpleCommand(TcId::TC_ENDORSER_NOSE_BLOW, "SendEndorserNoseBlow",
                                         [&](uint8_t* item, std::size_t) { item[4] = lines; });
    // Dots are counted only when the command succeeded. Once the counter has reached 999000000, no
    // more are added.
    if (result == 0 && m_Statistics.counter(kCntEndorserDots) < kDotCountCeiling)
        m_Statistics.AddCount(kAddEndorserDots, m_NoseBlowDots);
    return result;
}

uint8_t CWController::StoreDblDocCalResults(uint8_t a, uint8_t b) {
    return simpleCommand(TcId::TC_STORE_DBLDOC_CAL_DATA, "StoreDblDocCalResults",
                         [&](uint8_t* item, std::size_t) {
                             item[4] = a;
                             item[5] = b;
                         });
}

uint8_t CWController::SetupWRawScanline(uint32_t side, uint8_t planes) {
    return simpleCommand(TcId::TC_RAW_SCANLINE_SETUP, "SetupWRawScanline", [&](uint8_t* item, std::size_t) {
        wire::storeLe32(item + 4, side);
        item[8] = planes;
    });
}

uint8_t CWController::GetWRawScanline(uint8_t byte, uint16_t length, std::span<uint8_t> buffer) {
    const TcResult r = transact(
        TcId::TC_RAW_SCANLINE_XFER,
        [&](uint8_t* item, std::size_t) {
            item[4] = byte;
            wire::storeLe16(item + 5, length);
        },
        [&](const uint8_t* reply, std::size_t size) {
            // The copy is limited by the length asked for, by the caller's buffer, and by the data
            // the reply item can hold after its header.
            std::memcpy(buffer.data(), reply + kReply,
                        std::min<std::size_t>({length, buffer.size(), size - kReply}));
        });
    if (r.result != 0) reportFailure("WController: ", "GetWRawScanline", r);
    return r.result;
}

uint8_t CWController::GetWCalLevels(uint32_t camera, uint8_t backup, uint32_t tableType,
                                    std::span<uint8_t> buffer) {
    // The request is only 13 bytes long, with backup directly after the table type. The reply
    // supplies at most 2048 bytes of levels.
    const TcResult r = transact(
        TcId::TC_GET_CALIBRATION_LEVELS,
        [&](uint8_t* item, std::size_t) {
            wire::storeLe32(item + 4, camera);
            wire::storeLe32(item + 8, tableType);
            item[12] = backup;
        },
        [&](const uint8_t* reply, std::size_t) {
            std::memcpy(buffer.data(), reply + kReply, std::min(buffer.size(), kCalLevelBytes));
        });
    if (r.result != 0) reportFailure("WController: ", "GetWCalLevels", r);
    return r.result;
}

uint8_t CWController::DisableWNormalization() {
    return simpleCommand(TcId::TC_DISABLE_NORMALIZATION, "DisableWNormalization");
}

uint8_t CWController::GetTebRevision() {
    const TcResult r = transact(TcId::TC_GET_TEB_REVISION, {}, [&](const uint8_t* reply, std::size_t) {
        std::memcpy(m_TebRevision.data(), reply + kReply, kRevisionBytes);
    });
    if (r.result != 0) reportFailure("WController: ", "GetTebRevision", r);
    return r.result;
}

// The caller chooses the block by setting the index in m_NvmReadCopy beforehand. The same copy
// then receives the index, length and data from the reply.
uint8_t CWController::RetrieveNVMAppData() {
    constexpr std::size_t kIndex = offsetof(zqlink::MethodNvmBlock, blockIndex);
    constexpr std::size_t kLength = offsetof(zqlink::MethodNvmBlock, length);
    constexpr std::size_t kData = offsetof(zqlink::MethodNvmBlock, data);
    const uint32_t block = wire::loadLe32(m_NvmReadCopy.data() + kIndex);
    const TcResult r = transact(
        TcId::TC_RETRIEVE_NVM_APP_DATA, [&](uint8_t* item, std::size_t) { wire::storeLe32(item + 4, block); },
        [&](const uint8_t* reply, std::size_t) {
            const uint32_t index = wire::loadLe32(reply + kReply);
            // The length follows from the index the device returned, not from the one requested:
            // one particular block has its own size and all others share the small one.
            const uint32_t length = index == kNvmAppBlockIndex ? kNvmAppBlockBytes : kNvmSmallBlockBytes;
            wire::storeLe32(m_NvmReadCopy.data() + kIndex, index);
            wire::storeLe32(m_NvmReadCopy.data() + kLength, length);
            // The data starts at byte 11, after the four-byte index at 7.
            std::memcpy(m_NvmReadCopy.data() + kData, reply + 11, length);
        });
    if (r.result != 0) reportFailure("WController: ", "RetrieveNVMAppData", r);
    return r.result;
}

uint8_t CWController::StoreNVMAppData() {
    constexpr std::size_t kIndex = offsetof(zqlink::MethodNvmBlock, blockIndex);
    constexpr std::size_t kData = offsetof(zqlink::MethodNvmBlock, data);
    const uint32_t block = wire::loadLe32(m_NvmWriteCopy.data() + kIndex);
    // The length is derived from the block index; the length field inside m_NvmWriteCopy is not
    // consulted.
    const uint32_t length = block == kNvmAppBlockIndex ? kNvmAppBlockBytes : kNvmSmallBlockBytes;
    return simpleCommand(TcId::TC_STORE_NVM_APP_DATA, "StoreNVMAppData", [&](uint8_t* item, std::size_t) {
        wire::storeLe32(item + 4, block);
        std::memcpy(item + 8, m_NvmWriteCopy.data() + kData, length);
    });
}

// Returns all the codes and builds no exception, so the caller can judge the outcome from them.
TcResult CWController::CheckForDocumentAtImagers() {
    const TcResult r = transact(TcId::TC_CHECK_FOR_DOCUMENT, {}, {});
    if (r.result != 0) reportFailure("WController: ", "CheckForDocumentAtImagers", r, false);
    return r;
}

uint8_t CWController::GetDeviceFeatures() {
    const TcResult r = transact(TcId::TC_GET_MACHINE_FEATURES, {}, [&](const uint8_t* reply, std::size_t) {
        // ConfigureMachine later reads byte 4 of this block.
        std::memcpy(m_Features.data(), reply + kReply, kFeatureBytes);
    });
    if (r.result != 0) reportFailure("WController: ", "GetDeviceFeatures", r);
    return r.result;
}

uint8_t CWController::GetDeviceParameters(std::span<uint8_t> out) {
    const TcResult r = transact(TcId::TC_GET_DEVICE_PARAMETERS, {}, [&](const uint8_t* reply, std::size_t) {
        std::memcpy(out.data(), reply + kReply, std::min(out.size(), kStatsBytes));
    });
    if (r.result != 0) reportFailure("WController: ", "GetDeviceParameters", r);
    return r.result;
}

uint8_t CWController::StoreDeviceParameters(std::span<const uint8_t> in) {
    return simpleCommand(TcId::TC_STORE_DEVICE_PARAMETERS, "StoreDeviceParameters",
                         [&](uint8_t* item, std::size_t) {
                             std::memcpy(item + kParam, in.data(), std::min(in.size(), kStatsBytes));
                         });
}

// Runs the motors for a fixed time: a lead-in pause, modes 0 and 1 for the on time, modes 0 and 0,
// and finally modes 2 and 2 followed by a settling pause. It returns 0 in every case, so failures
// show only through the trace and the exception.
uint8_t CWController::RunMotorsTimed() {
    auto settings = std::make_unique<ApplicationSettings>();
    snapshot(*settings);
    // The on time depends on the machine type, the speed from the last ConfigureMachine, and two
    // application settings. device.ini can override the default under the chosen key.
    const MotorOnTime time = motorOnTimeKey(m_MachineType, m_bFast != 0, settings->AddingMachineTape != 0,
                                            colourImagesRequested(*settings));
    const uint32_t onMs = static_cast<uint32_t>(platform::ini::getInt(
        "Track", time.key, static_cast<int32_t>(time.defaultMs), deviceIni()));
    sleep(kMotorRunLeadInMs);
    RunMotors(0, 1);
    sleep(onMs);
    RunMotors(0, 0);
    m_MotorMode1 = m_MotorMode2 = 2;
    const TcResult r = transact(TcId::TC_RUN_MOTORS, [&](uint8_t* item, std::size_t) {
        wire::storeLe32(item + 4, 2);
        wire::storeLe32(item + 8, 2);
    }, {});
    if (r.result != 0) reportFailure("WController: ", "RunMotors", r);
    sleep(kMotorRunSettleMs);
    return 0;
}

// ---- Ink ----------------------------------------------------------------------

uint8_t CWController::WriteInkLevelMark(uint32_t position) {
    if (position == 0) return 0;
    if (position > kMaxGaugePosition) return 2;
    // Positions 1 to 4 map to bits 4 to 7 of byte 13, and 5 to 12 to bits 0 to 7 of byte 14. So
    // position 4 is bit 7 of byte 13, and position 5 is bit 0 of byte 14.
    const uint8_t byte = position <= 4 ? kCartridgeByte13 : kCartridgeByte14;
    const uint8_t bit = static_cast<uint8_t>(position <= 4 ? position + 3 : position - 5);
    traceEvent(kTraceGaugeWrite, position, byte, bit);
    return WriteEndorserMemory(byte, bit);
}

// Compares the ink used so far with the gauge stored on the cartridge and writes the marks still
// lacking. It returns 2 when the cartridge cannot be read, is absent, or has an id other than 4.
uint8_t CWController::UpdateInkLevelMarks() {
    EndorserCartridgeInfo info;
    if (!GetEndorserInfo(info) || info.serialNumber == 0 || info.cartridgeId != kCartridgeIdFollowed)
        return 2;
    // Takes info by pointer, so the capacity and gauge fields are read only after this call.
    UpdateInkCartridge(&info);
    const uint64_t capacity = (uint64_t{info.inkCapacityHigh} << 32) | info.inkCapacity;
    // Ink types the scanner gives no settings for carry no capacity: nothing
    // to account.
    if (capacity == 0 || info.gaugePositions == 0) return 0;
    const double used = m_Statistics.counter(kCntEndorserDots);
    // The used share of the capacity, scaled to the number of positions and rounded down: 600000
    // dots of 1000000 with 12 positions gives 7.2, so 7.
    uint32_t computed = static_cast<uint8_t>(static_cast<uint32_t>(used / static_cast<double>(capacity) *
                                                                    info.gaugePositions));
    // The counter can exceed the capacity: 1500000 dots in the same example would give 18, which
    // is held at 12.
    if (computed > info.gaugePositions) computed = info.gaugePositions;
    // Starts just above the stored position. With the gauge at 5 and 7 computed, positions 6 and 7
    // are logged and written; a gauge already at or past the computed position gets no mark.
    for (uint32_t position = info.gaugePosition + 1; info.gaugePosition < computed && position <= computed;
         ++position) {
        LogEndorserCartridge(position, info, m_Statistics.counter(kCntEndorserDots), 1, 0);
        WriteInkLevelMark(position);
    }
    return 0;
}

// Turns the dot counter into a warning state. The application receives an event only when that
// state changes, while the peers get the current code on each call if the exception handler is
// enabled.
void CWController::CheckInkWarning() {
    const uint32_t dots = m_Statistics.counter(kCntEndorserDots);
    // A limit of 0 means that no limit is set. The count must be greater than the limit, so
    // equality does not warn yet.
    const auto over = [&](uint32_t limit) { return limit != 0 && dots > limit; };
    const uint8_t warn = over(m_CartridgeInfo.lowInkWarningThreshold) || over(m_CartridgeInfo.outOfInkThreshold);
    const bool changed = warn != m_bInkWarning;
    m_bInkWarning = warn;
    if (changed) {
        zqlink::EventWarning event{};
        event.id = zqlink::E_WARNING;
        event.warningCode = static_cast<int16_t>(warn ? kWarningInkLow : 0);
        sendEvent(&event, sizeof event);
    }
    if (context_.switches.EnableExceptionHandler == 1) {
        peers().changeWarningCode(warn ? kWarningInkLow : 0);
        if (changed) peers().changeProcessingWarningFlag(1);
    }
}

// ---- Fall-backs ---------------------------------------------------------------------

void CWController::EnterIdle() {
    m_UserLeds = 0;
    if (m_LedPattern != kLedsOff) {
        // Any result but 2 counts as set. After a 2 the old pattern stays on record, so the next
        // comparison sees a difference and the command is sent again.
        if (SetUserLEDs(kLedsOff, 0, true) != 2) {
            m_LedPattern = kLedsOff;
            traceEvent(kTraceLedState, m_SorterId, kLedsOff);
        }
    }
    if (m_bMotorsRunning != 0) {
        RunMotors(0, 0);
        m_bMotorsRunning = 0;
    }
    m_SorterState = SORTER_POWEREDDOWN;
    traceEvent(kTracePoweredDown, m_SorterId);
    peers().changeException(m_SorterId, ExceptionBytes{});
    peers().changeState(SORTER_POWEREDDOWN);
    {
        // The lock covers just this one flag and is released before the methods are drained.
        std::lock_guard<platform::CriticalSection> lock(TrackClearLock);
        m_bTrackNotClear = 0;
    }
    // Methods posted before the fall-back are dropped with their copies.
    for (int id = 1; id <= kMethodCount; ++id) {
        // Method ids start at 1 while the semaphore array starts at 0.
        const platform::Handle& semaphore = methodSemaphores_[static_cast<std::size_t>(id - 1)];
        // Each successful zero-time wait uses up one count, and one copy is taken for it, so
        // counts and stored copies stay in step until the semaphore is empty.
        while (semaphore.valid() && platform::waitOne(semaphore, 0) == platform::kWaitObject0) {
            const std::vector<uint8_t> copy = takeMethodCopy(id);
            // A dropped receipt print still answers its requester.
            if (id == static_cast<int>(kReceiptPrintMethod))
                if (std::optional<ReceiptJob> job = takeReceiptJob(copy); job && job->done) job->done(kReceiptNotRun);
        }
    }
    {
        std::lock_guard<platform::CriticalSection> lock(DocumentListLock);
        m_DocumentList.clear();
    }
    peers().closeExceptionHandler();
}

// The result of WGoIdle decides only which trace is written; the state becomes ready either way.
// State, exception and LEDs are updated before the event, so the application hears of the stop
// last.
void CWController::ReportFlowStopped() {
    traceEvent(WGoIdle() == 0 ? kTraceGoIdleOk : kTraceGoIdleFailed);
    m_SorterState = SORTER_READY;
    traceEvent(kTraceFlowStopped, m_SorterId);
    traceEvent(kTraceStateReady, m_SorterId);
    peers().changeException(m_SorterId, ExceptionBytes{});
    peers().changeState(SORTER_READY);
    if (m_LedPattern != kLedsReady) {
        if (SetUserLEDs(kLedsReady, m_UserLeds, true) != 2) m_LedPattern = kLedsReady;
        traceEvent(kTraceLedState, m_SorterId, kLedsReady);
    }
    const IdOnlyEvent event{zqlink::E_FLOWSTOPPED, m_SorterId};
    // A reconnect replay brings the scanner back without the application
    // hearing of the steps: it learns the outcome from the replay's end.
    if (ReplayingStates.load() == 0) peers().SendEventToApp(&event, sizeof event);
}

// Follows the same steps as ReportFlowStopped, but leaves the peers' exception as it is and ends
// with a pause of one second.
void CWController::ReportHopperEmpty() {
    traceEvent(WGoIdle() == 0 ? kTraceGoIdleOk : kTraceGoIdleFailed);
    m_SorterState = SORTER_READY;
    traceEvent(kTraceHopperEmpty, m_SorterId);
    traceEvent(kTraceStateReady, m_SorterId);
    peers().changeState(SORTER_READY);
    if (m_LedPattern != kLedsReady) {
        if (SetUserLEDs(kLedsReady, m_UserLeds, true) != 2) m_LedPattern = kLedsReady;
        traceEvent(kTraceLedState, m_SorterId, kLedsReady);
    }
    const IdOnlyEvent event{zqlink::E_HOPPEREMPTY, m_SorterId};
    // A replayed flow start finding the hopper empty is not news to the
    // application, which heard of the flow's end before the scanner went.
    if (ReplayingStates.load() == 0) peers().SendEventToApp(&event, sizeof event);
    // An application that closes once it hears of the empty hopper need not
    // wait the pause out.
    sleepUnlessShutdown(kHopperEmptyPauseMs);
}

}  // namespace kvmgr
