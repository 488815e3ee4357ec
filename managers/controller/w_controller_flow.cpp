// The start of every flow: flags, lamps, the flow's parameters and time-outs
// from "Device.ini", the reading-mode decisions, the machine set-up, the
// endorser cartridge, the polled queues and the double-document calibration;
// and the flow-stop bookkeeping of the state handlers.
#include <algorithm>
#include <vector>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "managers/controller/buf_que_mgr.h"
#include "managers/controller/w_controller.h"
#include "platform/timing.h"
#include "managers/shell/wc_trace.h"
#include "platform/ini_file.h"
#include "platform/paths.h"

namespace kvmgr {

namespace {

// The two mode decisions read these bits in opposite ways: overlapped feeding needs both clear,
// while reading MICR by OCR needs the first set and the second clear. The two modes can therefore
// not be on together.
constexpr uint32_t kOptionNextDocEndorse = 0x4;
constexpr uint32_t kOptionBit3 = 0x8;
constexpr uint8_t kMachineType3 = 3;
constexpr uint8_t kMachineType4 = 4;
constexpr uint8_t kMachineType2 = 2;
constexpr uint8_t kOcrModeMicrFont = 2;
constexpr uint8_t kOcrModeOne = 1;
constexpr int kTraceLedState = 45;
constexpr int kTraceTransportCount = 461;
constexpr int kTraceFlowStopReason = 492;
constexpr int kTraceEndorserLines = 436;
constexpr int kTraceEndorserDisabled = 438;
constexpr int kTraceSinceEndorsed = 439;
constexpr int kTracePrimeLimit = 440;
constexpr int kTracePrimeNever = 441;
constexpr int kTracePrimeDrops = 443;
// A line is primed again when its last nose blow lies this far back.
constexpr uint32_t kPrimeIntervalMs = 5000;
// The elapsed time handed to the priming of a line never blown: overnight.
constexpr uint32_t kPrimeNeverMs = 43200000;
constexpr uint32_t kAllEndorserLines = 0xF;
constexpr std::size_t kEndorserLineCount = 4;
constexpr std::size_t kDdocLineBytes = 128;
constexpr std::size_t kSerialCompareBytes = 9;
constexpr uint8_t kMaxLowerSensorLevel = 8;  // 8 or more is damaged
constexpr uint8_t kMaxUpperSensorLevel = 7;
constexpr uint32_t kQuartileRuleAbove = 128;
constexpr int32_t kDdocAlgorithmBase = 1234;
constexpr int kDdocLastSummedBin = 254;
constexpr uint32_t kEventExceptionComplete = 15;

// The position in this list is the table index in DdocCalibration and also the order in which the
// file must hold the tables. computeDdocThresholds uses entries 0 and 1, the two MIN tables.
constexpr const char* kDdocTableHeaders[kDdocTableCount] = {
    "LOWER SENSOR MIN", "UPPER SENSOR MIN", "LOWER SENSOR MAX",
    "UPPER SENSOR MAX", "LOWER SENSOR DIFF", "UPPER SENSOR DIFF"};

const char* flowStopName(uint32_t reason) {
    switch (reason) {
    case FLOWSTOP_IS_FALSE: return "whoops! FLOWSTOP_IS_FALSE";
    case FLOWSTOP_APP_REQUEST: return "FLOWSTOP_APP_REQUEST";
    case FLOWSTOP_BUTTON: return "FLOWSTOP_BUTTON";
    case FLOWSTOP_HOPPER_EMPTY: return "FLOWSTOP_HOPPER_EMPTY";
    case FLOWSTOP_TOO_MANY_DOCS: return "FLOWSTOP_TOO_MANY_DOCS";
    case FLOWSTOP_EXCEPTION: return "FLOWSTOP_EXCEPTION";
    default: return nullptr;
    }
}

}  // namespace

// Gives getInt the value to use for each missing key. With fewer than two pockets the outsort keys
// are not read, and those fields keep the defaults of FlowParameters.
FlowParameters readFlowParameters(const std::string& ini, uint32_t pockets) {
    using platform::ini::getInt;
    FlowParameters p;
    p.printWhenInkEmpty = getInt("Devices", "PrintWhenInkEmpty", 1, ini) != 0;
    if (pockets >= 2) {
        const int32_t pocket = getInt("OutsortParameters", "DoubleDocOutsortPocket", 0, ini);
        // The cast to unsigned comes before the limit, so a negative entry ends up as the highest
        // pocket: with 2 pockets, -1 becomes 4294967295 and is cut to 2. An entry of 5 also gives
        // 2, and 0 leaves outsorting off.
        p.doubleDocOutsortPocket = std::min(static_cast<uint32_t>(pocket), pockets);
        if (p.doubleDocOutsortPocket != 0)
            p.displayDoubleDocExceptionWhenOutsorting =
                getInt("OutsortParameters", "DisplayDoubleDocExceptionWhenOutsorting", 1, ini) != 0;
    }
    const char* dd = "DoubleDocumentParameters";
    p.MicrRejectThreshold = getInt(dd, "MicrRejectThreshold", 0, ini);
    p.NegativeExtraneousPeaksThreshold = getInt(dd, "NegativeExtraneousPeaksThreshold", 1, ini);
    p.PositiveExtraneousPeaksThreshold = getInt(dd, "PositiveExtraneousPeaksThreshold", 1, ini);
    p.TotalExtraneousPeaksThreshold = getInt(dd, "TotalExtraneousPeaksThreshold", 0, ini);
    p.CardStockUsed = getInt(dd, "CardStockUsed", 0, ini);
    p.TwentyPoundPaperUsed = getInt(dd, "TwentyPoundPaperUsed", 0, ini);

    FlowTimeouts& t = p.timeouts;
    // The value already in the field is passed as the default, so a missing key leaves the
    // time-out of FlowTimeouts as it was.
    const auto read = [&](const char* key, uint32_t& value) {
        value = static_cast<uint32_t>(getInt("Track", key, static_cast<int32_t>(value), ini));
    };
    read("NoFeedTimeout", t.NoFeedTimeout);
    read("NoFeedTimeoutNolvan", t.NoFeedTimeoutNolvan);
    read("NoFeedTimeoutPage", t.NoFeedTimeoutPage);
    read("NoFeedTimeoutAddingMachineTape", t.NoFeedTimeoutAddingMachineTape);
    read("NoReadTimeout", t.NoReadTimeout);
    read("NoReadTimeoutPage", t.NoReadTimeoutPage);
    read("NoReadTimeoutAddingMachineTape", t.NoReadTimeoutAddingMachineTape);
    read("NoPocketTimeout", t.NoPocketTimeout);
    read("NoPocketTimeoutPage", t.NoPocketTimeoutPage);
    read("NoPocketTimeoutAddingMachineTape", t.NoPocketTimeoutAddingMachineTape);
    read("NoImageTimeout", t.NoImageTimeout);
    read("NoImageTimeoutPage", t.NoImageTimeoutPage);
    read("NoImageTimeoutAddingMachineTape", t.NoImageTimeoutAddingMachineTape);
    p.ProOcrEmulation = getInt("Track", "ProOcrEmulation", 0, ini);
    p.MocrAllDocs = getInt("Track", "MocrAllDocs", 0, ini);
    return p;
}

// Decides whether a second document may be fed before the first is processed. At least one OCR
// reader mode must be set, and either option bit rules it out.
bool decideOverlappedFeeding(const FlowModeInputs& in) {
    const bool ocrSetUp = in.ocrReaderModes[0] != 0 || in.ocrReaderModes[1] != 0;
    return in.machineType == kMachineType3 && ocrSetUp && in.flowType == 0 &&
           in.ProOcrEmulation == 0 && (in.options & (kOptionNextDocEndorse | kOptionBit3)) == 0;
}

bool decideMicrByOcr(const FlowModeInputs& in) {
    const uint8_t first = in.ocrReaderModes[0], second = in.ocrReaderModes[1];
    // True when at least one mode is 2 and neither is 1: (2,0), (0,2) and (2,2) pass, while (2,1),
    // (1,2) and (0,0) do not.
    const bool modes = (first == kOcrModeMicrFont && second != kOcrModeOne) ||
                       (first != kOcrModeOne && first != kOcrModeMicrFont && second == kOcrModeMicrFont);
    return in.machineType == kMachineType3 && in.endorserCapability != 0 &&
           (in.options & kOptionNextDocEndorse) != 0 && modes && in.flowType == 0 &&
           (in.options & kOptionBit3) == 0 && in.MocrAllDocs == 0;
}

// Reads the file strictly in order: serial number, count, two sensor levels, two threshold lines
// and the tables. Each step runs only while ok holds, and a mismatch or a short file gives the
// empty result, not a half-filled one.
DdocCalibration readDdocCalibration(const std::string& path, const char* serialNumber) {
    DdocCalibration none;
    std::FILE* file = std::fopen(platform::resolvePath(path).c_str(), "r");
    if (file == nullptr) return none;
    char line[kDdocLineBytes + 2];
    const auto next = [&]() -> bool {
        if (std::fgets(line, sizeof line, file) == nullptr) return false;
        line[std::strcspn(line, "\r\n")] = 0;
        return true;
    };
    const auto header = [&](const char* text) { return next() && std::strncmp(line, text, std::strlen(text)) == 0; };
    DdocCalibration c;
    // A file that belongs to another serial number fails here, on the first nine characters.
    bool ok = next() && std::strncmp(line, serialNumber, kSerialCompareBytes) == 0;
    ok = ok && header("VALID ENTRIES") && next();
    if (ok) c.validEntries = static_cast<uint32_t>(std::atoi(line));
    ok = ok && header("SENSOR LEVEL") && next();
    if (ok) c.sensorLevels[0] = static_cast<uint8_t>(std::atoi(line));
    ok = ok && next();
    if (ok) c.sensorLevels[1] = static_cast<uint8_t>(std::atoi(line));
    // The two lines after this heading are read and dropped: computeDdocThresholds works the
    // thresholds out anew.
    ok = ok && header("THRESHOLD LEVEL") && next() && next();
    for (int table = 0; ok && table < kDdocTableCount; ++table) {
        ok = header(kDdocTableHeaders[table]);
        for (std::size_t bin = 0; ok && bin < kDdocTableBins; ++bin) {
            // One number per line. atoi gives 0 for text that is not a number, so such a line
            // counts as an empty bin and does not reject the file.
            ok = next();
            if (ok) c.tables[static_cast<std::size_t>(table)][bin] = std::atoi(line);
        }
    }
    std::fclose(file);
    if (!ok || c.sensorLevels[0] >= kMaxLowerSensorLevel || c.sensorLevels[1] > kMaxUpperSensorLevel)
        return none;
    return c;
}

// Works out the two double-document thresholds, lower sensor first. A nonzero lower byte is used
// directly together with the upper one; with 0 the levels come from the quartiles of the stored
// tables, and with 128 entries or fewer both results stay at 255.
std::array<uint8_t, 2> computeDdocThresholds(const DdocCalibration& c, uint8_t lower, uint8_t upper,
                                             int32_t cardStock, int32_t twentyPound,
                                             int32_t* algorithm) {
    std::array<uint8_t, 2> thresholds{0xFF, 0xFF};
    if (c.validEntries <= kQuartileRuleAbove && lower == 0) return thresholds;
    float f = 0.30f;
    // The factor leaves 0.30 when exactly one paper setting is on: 0.35 for card stock, 0.25 for
    // twenty-pound paper. Both on or both off keep 0.30.
    if ((cardStock == 0) != (twentyPound == 0)) f = cardStock != 0 ? 0.35f : 0.25f;
    const auto threshold = [&](int level) {
        // Moves the level by the fraction f towards 256 and drops the decimals: level 56 with f =
        // 0.30 gives 200 * 0.30 + 56 = 116.
        return static_cast<uint8_t>(static_cast<int>(static_cast<float>(256 - level) * f + static_cast<float>(level)));
    };
    if (lower != 0) {
        // A value below 1234 is folded into the range that starts there: 5 becomes 1234 + 5 % 3 =
        // 1236. A value at 1234 or above is kept, so a later start does not change it again.
        if (algorithm != nullptr && *algorithm < kDdocAlgorithmBase)
            *algorithm = kDdocAlgorithmBase + *algorithm % 3;
        thresholds = {threshold(lower), threshold(upper)};
        return thresholds;
    }
    // Tables with more than 128 entries get here; 200 entries give the ranks 50 and 150.
    const uint32_t q1 = static_cast<uint32_t>(c.validEntries * 0.25);
    const uint32_t q3 = static_cast<uint32_t>(c.validEntries * 0.75);
    const auto centre = [&](const std::array<int32_t, kDdocTableBins>& table) {
        const auto bin = [&](uint32_t quartile) {
            if (quartile == 0) return -1;
            int64_t sum = 0;
            int b = 0;
            // Finds the first bin where the running total reaches the rank. With counts 10, 30 and
            // 20 in bins 0 to 2, rank 32 is reached in bin 1, at 40. If bin 254 does not reach it,
            // the result is 255.
            for (; b <= kDdocLastSummedBin; ++b) {
                sum += table[static_cast<std::size_t>(b)];
                if (sum >= static_cast<int64_t>(quartile)) return b;
            }
            return b;
        };
        // The middle of the two quartile bins stands for the sensor's level: bins 40 and 60 give
        // 50, and with f = 0.30 the threshold is then 111.
        const int sum = bin(q1) + bin(q3);
        return sum >= 0 ? sum / 2 : (sum - 1) / 2;
    };
    thresholds = {threshold(centre(c.tables[0])), threshold(centre(c.tables[1]))};
    return thresholds;
}

void CWController::setLedsForFlow(uint32_t pattern) {
    if (m_LedPattern == pattern) {
        traceEvent(kTraceLedState, m_SorterId, pattern);
        return;
    }
    const uint8_t result = SetUserLEDs(pattern, m_UserLeds, true);
    // Result 2 is a failure: the old pattern stays on record, so the next call sends the new one
    // again.
    if (result != 2) {
        m_LedPattern = pattern;
        traceEvent(kTraceLedState, m_SorterId, pattern);
    }
}

// st_tc_StartingToFeed calls this each time the flow passes through that state, so the counters
// and flags reset here last from one such start to the next.
void CWController::flowInit() {
    auto settings = std::make_unique<ApplicationSettings>();
    snapshot(*settings);
    m_bButtonStop = m_bResumeRequested = m_bAutoFeedBlocked = m_bMotorsRunning = 0;
    m_LastProcessDocTick = m_ResumeTick = 0;
    {
        std::lock_guard<platform::CriticalSection> lock(FeedCountLock);
        m_DocsFedSinceHopperEmpty = 0;
    }
    {
        std::lock_guard<platform::CriticalSection> lock(TrackClearLock);
        m_bTrackNotClear = 0;
    }
    setLedsForFlow(kLedsFlowing);

    m_FlowParameters = readFlowParameters(deviceIni(), m_StackerPockets);
    noImageTimeoutMs_ = m_FlowParameters.timeouts.NoImageTimeout;
    noPocketTimeoutMs_ = m_FlowParameters.timeouts.NoPocketTimeout;
    ImageBuffersKeptForStorage = settings->OUTPUTTYPE != 0;
    m_DocsInFlight = 0;
    m_bFlowStopPending = 0;
    m_FlowStopReason = 0;

    FlowModeInputs mode;
    mode.machineType = m_MachineType;
    mode.endorserCapability = m_Capabilities[12 - 7];
    mode.ocrReaderModes = m_OcrReaderModes;
    mode.flowType = m_FlowType;
    mode.options = settings->options;
    mode.ProOcrEmulation = m_FlowParameters.ProOcrEmulation;
    mode.MocrAllDocs = m_FlowParameters.MocrAllDocs;
    m_bOverlappedFeeding = decideOverlappedFeeding(mode);
    m_bMicrByOcr = decideMicrByOcr(mode);

    // The machine is taken to idle before it is configured and checked, and is made ready
    // afterwards. GoReadyToProcess runs after a failed check too; checkFailed carries the failure
    // on to the steps below.
    WGoIdle();
    ConfigureMachine();
    const TcResult check = CheckForDocumentAtImagers();
    const bool checkFailed = check.result == 2;
    if (checkFailed) {
        traceText("WController: flowInit Exception, Res = %d, Exc = %d, Sec = %d", check.result,
                  check.exceptionType, check.secondary);
        BuildExceptionCode(check.secondary, check.exceptionType);
    }
    GoReadyToProcess();

    // The endorser cartridge.
    const bool endorser = m_Capabilities[12 - 7] != 0;
    const bool nextDocEndorse = (settings->options & kOptionNextDocEndorse) != 0;
    const bool receipt = m_bReceiptActive != 0;
    // The cartridge is left alone for tape, for the ID card entry and after a failed check.
    // Machine types 3 and 4 also skip it when there is no preset, no next-document endorsement and
    // no receipt.
    if (endorser && settings->AddingMachineTape == 0 && m_bFeedingFromIdCard == 0 && !checkFailed &&
        !((m_MachineType == kMachineType3 || m_MachineType == kMachineType4) &&
          settings->PRESETENDORSEMENT == 0 && !nextDocEndorse && !receipt)) {
        // Decides whether a missing cartridge is an error. Machine type 2 wants both preset
        // settings, the other types either a preset or next-document endorsement; a receipt is
        // enough on each type.
        const bool needed = receipt ||
                            (m_MachineType != kMachineType2 && (settings->PRESETENDORSEMENT != 0 || nextDocEndorse)) ||
                            (m_MachineType == kMachineType2 && settings->PRESETENDORSEMENT != 0 &&
                             settings->PAGEPRESETENDORSEMENT != 0);
        if (needed && m_bFirstEndorsingFlow != 0) {
            m_bFirstEndorsingFlow = 0;
            m_bNoCartridge = 0;
        }
        EndorserCartridgeInfo info;
        GetEndorserInfo(info);
        // Serial number 0 is taken as no cartridge. Where nothing has to be printed, the flow goes
        // on without one.
        if (info.serialNumber == 0 && needed) {
            m_bAutoFeedBlocked = 1;
            SetException(kExcNoCartridge, kExceptionDeviceEndorser, kAppExceptionDefault);
        } else if (info.cartridgeId == 4) {
            UpdateInkCartridge(&info);
            traceEvent(kTraceEndorserLines, static_cast<uint32_t>(settings->endorserLines), receipt);
            if (settings->endorserLines == 0 && !receipt)
                traceEvent(kTraceEndorserDisabled);
            else
                PrimeEndorser(info, receipt ? kAllEndorserLines : static_cast<uint32_t>(settings->endorserLines));
        }
    }

    traceEvent(kTraceTransportCount, m_DocsInTransport);
    m_DocsInTransport = 0;
    // A failed check is taken as one document at the imagers, so the count starts at 1 and not at
    // 0.
    if (checkFailed) {
        m_DocsInTransport = 1;
        traceEvent(kTraceTransportCount, 1);
    }
    if (context_.queues != nullptr) drainPolledImageQueues();

    char serial[sizeof m_SerialNumber + 1] = {};
    // The serial number may fill its field without a terminator. The buffer is one byte longer and
    // zeroed, so the text ends properly for strncmp.
    std::memcpy(serial, m_SerialNumber, sizeof m_SerialNumber);
    m_DdocCalibration = readDdocCalibration(binFile("DdocValues.log"), serial);
    m_DdocThresholds = computeDdocThresholds(m_DdocCalibration, m_CompensationBytes[0],
                                             m_CompensationBytes[1], m_FlowParameters.CardStockUsed,
                                             m_FlowParameters.TwentyPoundPaperUsed, &m_DdocAlgorithm);
}

// Primes the lines that are due, each with its own nose blow. It returns early unless a prime is
// forced, no line was ever blown, or some blow lies 5000 ms back and either nothing was fed since
// the last clear or some print lies as far back.
void CWController::PrimeEndorser(const EndorserCartridgeInfo& info, uint32_t lines) {
    const uint32_t now = platform::tickCount();
    // Unsigned subtraction stays right when the tick counter wraps: from 0xFFFFF000 to 0x00001000
    // it gives 8192 ms.
    const auto longAgo = [&](uint32_t tick) { return tick == 0 || now - tick >= kPrimeIntervalMs; };
    bool neverBlown = true, blownLongAgo = false, endorsedLongAgo = false;
    for (std::size_t line = 0; line < kEndorserLineCount; ++line) {
        neverBlown = neverBlown && m_NoseBlowTime[line] == 0;
        blownLongAgo = blownLongAgo || (m_NoseBlowTime[line] != 0 && now - m_NoseBlowTime[line] >= kPrimeIntervalMs);
        endorsedLongAgo = endorsedLongAgo || (m_LastPrintTime[line] != 0 && now - m_LastPrintTime[line] >= kPrimeIntervalMs);
        traceEvent(kTraceSinceEndorsed, static_cast<uint32_t>(line + 1),
                   m_LastPrintTime[line] == 0 ? 0 : now - m_LastPrintTime[line]);
    }
    // The forced request is taken before the early return and so serves one call.
    const bool forced = m_bForcedPrimePending != 0;
    m_bForcedPrimePending = 0;
    if (!forced && !neverBlown && !(blownLongAgo && (m_DocsFedCount == m_DocsFedAtLastClear || endorsedLongAgo)))
        return;
    // Times recorded for another cartridge do not count for this one. Once zeroed, each selected
    // line is treated as never blown.
    if (info.serialNumber != m_NoseBlowSerial) {
        m_NoseBlowTime.fill(0);
        m_NoseBlowSerial = info.serialNumber;
    }
    // One pass per line due, the line blown longest ago first.
    std::vector<std::size_t> due;
    for (std::size_t line = 0; line < kEndorserLineCount; ++line)
        if ((lines & (1u << line)) != 0 && (forced || longAgo(m_NoseBlowTime[line]))) due.push_back(line);
    std::stable_sort(due.begin(), due.end(),
                     [&](std::size_t a, std::size_t b) { return m_NoseBlowTime[a] < m_NoseBlowTime[b]; });
    for (std::size_t line : due) {
        traceEvent(kTracePrimeLimit, static_cast<uint32_t>(line + 1), kPrimeIntervalMs);
        if (m_NoseBlowTime[line] == 0) traceEvent(kTracePrimeNever, static_cast<uint32_t>(line + 1));
        const uint32_t mask = 1u << line;
        const uint32_t elapsed = m_NoseBlowTime[line] == 0 ? kPrimeNeverMs : now - m_NoseBlowTime[line];
        uint8_t sent = 0;
        if (context_.primeEndorserLines) {
            // The pattern goes out on the command context itself: no other
            // command may run meanwhile.
            std::lock_guard<platform::CriticalSection> lock(CommandLock);
            sent = context_.primeEndorserLines(info.inkType, mask, elapsed, static_cast<int32_t>(info.gaugePosition));
        }
        // A result of 2 ends the whole pass. The lines not reached keep their old times and stay
        // due for the next call.
        if (sent == 2 || SendEndorserNoseBlow(static_cast<uint8_t>(mask)) == 2) break;
        m_PrimedLinesMask |= mask;
        m_NoseBlowTime[line] = platform::tickCount();
        traceEvent(kTracePrimeDrops, static_cast<uint32_t>(line + 1), m_NoseBlowDots);
    }
}

// The first reason is kept, except that an exception replaces whatever stands.
// nextStateAfterProcessing later turns the reason into the state that follows a clear track.
void CWController::SetFlowStopReason(uint32_t reason) {
    if (m_FlowStopReason != 0 && reason != FLOWSTOP_EXCEPTION) return;
    m_FlowStopReason = reason;
    m_bFlowStopPending = 1;
    const char* name = flowStopName(reason);
    char text[64];
    if (name == nullptr) {
        std::snprintf(text, sizeof text, "whoops! %d = unknown", static_cast<int>(reason));
        name = text;
    }
    if (context_.trace != nullptr) context_.trace->TraceText(name, kTraceFlowStopReason);
}

// Tells a state handler how to treat an exception: true means settle the track now, false means
// documents already fed must be read first. In the second case the stop is left pending, and
// feeding gives way to reading.
bool CWController::ExceptionFlowStop() {
    if (m_PendingState == 0) m_PendingState = ST_TC_WAIT_START_BUTTON;
    if (ReplayingStates.load() != 0) m_PendingState = ST_TC_TRACK_CONNECTED;
    bool stay = false;
    if (m_bOverlappedFeeding != 0 && m_DocsInFlight > 0) {
        std::lock_guard<platform::CriticalSection> lock(DocumentListLock);
        for (const TrackDocumentRecord& r : m_DocumentList) {
            // A document that was fed, awaits its process method and is not in exception itself
            // keeps the flow going; one such document is enough.
            if (!r.fed || r.processDocReceived || r.inException) continue;
            traceText("EXCEPTION IN ZENTOR OCR MODE: DocId %d was fed, not yet processed and is not "
                      "in exception",
                      r.docId);
            m_FlowStopReason = FLOWSTOP_EXCEPTION;
            m_bFlowStopPending = 1;
            if (context_.trace != nullptr) context_.trace->TraceText("FLOWSTOP_EXCEPTION", kTraceFlowStopReason);
            stay = true;
        }
    }
    return !stay;
}

void CWController::SendExceptionComplete() {
    if (m_bReceiptActive != 0) {
        // The exception ends the receipt print; its requester had the answer.
        setReceiptActive(false);
        m_bAutoFeedBlocked = 0;
        return;
    }
    const uint32_t event[3] = {kEventExceptionComplete, m_SorterId, 0};
    sendEvent(event, sizeof event);
}

}  // namespace kvmgr
