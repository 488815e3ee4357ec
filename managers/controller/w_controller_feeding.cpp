// The operations that carry one document through the track: the start-flow
// preparation, the document's record, the feed command, the endorsement and
// the disposal into a pocket, with the endorser's ink accounting.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "interface/link/link_records.h"
#include "managers/controller/buf_que_mgr.h"
#include "managers/controller/commands/command_records.h"
#include "managers/controller/inter_thread_semaphores.h"
#include "managers/controller/usb/wire.h"
#include "managers/controller/w_controller.h"
#include "managers/imaging/image_processing.h"
#include "platform/ini_file.h"
#include "platform/paths.h"
#include "platform/timing.h"

namespace kvmgr {

namespace {

constexpr int kTraceReadyFailed = 113;
constexpr int kTraceCompensateFailed = 114;
constexpr int kTraceGoIdleFailed = 115;
constexpr int kTraceDisposed = 124;
constexpr int kTracePresetNotUsed = 160;
constexpr int kTracePresetMoved = 161;
constexpr int kTraceNextDocNotUsed = 162;
constexpr int kTraceNextDocMoved = 163;
constexpr int kTraceNotPredefined = 164;
constexpr int kTracePredefined = 165;
constexpr int kTraceLogoRejected = 166;
constexpr int kTraceLogoBlank = 167;
constexpr int kTraceInkDots = 444;

constexpr std::size_t kParam = kCommandParamOffset;
constexpr std::size_t kCapEndorser = 12 - kResultDataOffset;
constexpr std::size_t kCapStamp = 13 - kResultDataOffset;

// Endorsement item of the Endorsement queue.
constexpr std::size_t kEndorseItemStart = 392;
constexpr std::size_t kEndorseItemSize = 393;
constexpr std::size_t kEndorseItemSize2 = 397;
constexpr std::size_t kEndorseItemImage = 401;

constexpr int32_t kEndorseFlagEndorse = 0x1;
constexpr int32_t kEndorseFlagFromTrailingEdge = 0x2;
constexpr int16_t kLogoCount = 16;
constexpr uint32_t kLogoUsable = 0;
constexpr uint32_t kLogoRejected = 2;
constexpr uint8_t kCartridgeIdFollowed = 4;
constexpr uint32_t kDotCountCeiling = 999000000;
constexpr uint32_t kStampOptionFrank = 0x4;
constexpr int kTmYearBase = 1900;
constexpr uint8_t kPageMachineType = 2;
constexpr int32_t kOptionsNextDocEndorsement = 0x4;

// Scanner classes 3 and 4 endorse one document ahead: the image is drawn when
// the document is fed.
bool endorsesAhead(uint8_t machineType) { return machineType == 3 || machineType == 4; }

// Block position (tenths of an inch) to device units, and device units to
// image columns.
constexpr double kPositionBaseInches = 9.9;
constexpr double kInchesPerDeviceUnit = 0.015428;
constexpr uint32_t kColumnScale = 303326;
constexpr int32_t kColumnOffset = 352;
constexpr int32_t kTrailingEdgeColumns = 56;
constexpr int32_t kColumnsPerTenth = 60;
constexpr uint32_t kStartScale = 1180;
constexpr uint32_t kScaleShift = 15;
constexpr int32_t kStartBias = 2;

// Exceptions of the disposal and the endorser.
constexpr uint32_t kExcNoPocket = 0x8605FF;
constexpr uint32_t kExcNoPocketType = 12;
constexpr uint32_t kExcForeignCartridge = 0x970000;
constexpr uint32_t kExcCartridgeEmpty = 0x980000;

// The image size words: ((width + 31) / 32 x 80 + 60) x 16.
uint32_t endorsementImageSize(int32_t width) {
    const auto words = static_cast<uint32_t>((std::max(width, 0) + 31) / 32);
    return (words * 80 + 60) * 16;
}

}  // namespace

// ---- Preset endorsement lines --------------------------------------------------------

void CWController::FormatTwoDigitToken(uint32_t value, std::span<const int16_t> positions, char* line) {
    char text[16];
    // Two digits, zero-padded by the precision.
    std::snprintf(text, sizeof text, "%.2u", value);
    for (int16_t at : positions) {
        if (at < 0 || static_cast<std::size_t>(at) + 2 > kEndorseLineBytes - 1) continue;
        std::memcpy(line + at, text, 2);
    }
}

void CWController::FillEndorseDateTokens(const EndorserTokenTable& table, const std::tm& date,
                                         char (&lines)[kEndorseLineCount][kEndorseLineBytes]) {
    const uint32_t year = static_cast<uint32_t>(date.tm_year + kTmYearBase);
    const std::array<uint32_t, kEndorserTokenKinds> values{
        year / 100, year % 100, static_cast<uint32_t>(date.tm_mon + 1), static_cast<uint32_t>(date.tm_mday),
        static_cast<uint32_t>(date.tm_hour), static_cast<uint32_t>(date.tm_min), static_cast<uint32_t>(date.tm_sec)};
    for (int line = 0; line < kEndorseLineCount; ++line)
        for (int kind = 0; kind < kEndorserTokenKinds; ++kind)
            FormatTwoDigitToken(values[static_cast<std::size_t>(kind)],
                                std::span<const int16_t>(table.tokens[line][kind].data(),
                                                         static_cast<std::size_t>(table.tokenCount[line][kind])),
                                lines[line]);
}

uint32_t CWController::FillEndorseSequenceTokens(const EndorserTokenTable& table, uint32_t number,
                                                 char (&lines)[kEndorseLineCount][kEndorseLineBytes],
                                                 const ApplicationSettings& settings) {
    if (number >= m_EndorserSequenceLimit) number = m_EndorserSequenceIncrement;
    for (int line = 0; line < kEndorseLineCount; ++line) {
        for (int i = 0; i < table.sequenceCount[line]; ++i) {
            const EndorserTokenTable::Field& field = table.sequence[line][i];
            char text[32];
            std::snprintf(text, sizeof text, "%.*u", field.width, number);
            const std::size_t room = kEndorseLineBytes - 1 - std::min<std::size_t>(field.position, kEndorseLineBytes - 1);
            std::memcpy(lines[line] + field.position, text,
                        std::min({std::strlen(text), static_cast<std::size_t>(field.width), room}));
        }
    }
    if (settings.PresetEndorserSequenceNumberStartNotControlledByApp != 0) {
        const uint32_t sum = number + m_EndorserSequenceIncrement;
        const uint32_t next = (sum >= m_EndorserSequenceLimit || sum == 0) ? m_EndorserSequenceIncrement : sum;
        if (static_cast<int64_t>(next) != m_LastSequenceStartWritten) {
            const std::string file = runtimeRoot(context_.writeRoot) + "BIN\\SeqNum.ini";
            platform::ini::writeString("Preset Endorser Parameters", "EndRearSequenceNumberStart",
                                       std::to_string(next).c_str(), file.c_str());
            m_LastSequenceStartWritten = next;
        }
    }
    return number;
}

uint8_t CWController::BuildPresetEndorsement(uint32_t sequence, const std::tm& date, zqlink::EndorsementParams& out) {
    auto settings = std::make_unique<ApplicationSettings>();
    snapshot(*settings);
    if (settings->PAGEPRESETENDORSEMENT == 0 || settings->AddingMachineTape != 0) {
        out.options = 0;
        out.position = 0;
        out.fontNumber = 0;
        out.logoNumber = 0;
        std::memset(out.lineLength, 0, sizeof out.lineLength);
        std::memset(out.line, 0, sizeof out.line);
        out.unused10 = 0;
        return 0;
    }
    char lines[kEndorseLineCount][kEndorseLineBytes];
    std::memcpy(lines, settings->PAGEENDREARLINE, sizeof lines);
    if (context_.pageTokens != nullptr) {
        FillEndorseDateTokens(*context_.pageTokens, date, lines);
        FillEndorseSequenceTokens(*context_.pageTokens, sequence, lines, *settings);
    }
    out.options = kEndorseFlagEndorse;
    out.position = static_cast<int16_t>(settings->PAGEENDREARPOSITION);
    out.fontNumber = static_cast<int16_t>(settings->ENDREARFONTNUMBER);
    for (int i = 0; i < kEndorseLineCount; ++i) {
        const std::size_t length = ::strnlen(lines[i], kEndorseLineBytes - 1);
        std::memset(out.line[i], 0, sizeof out.line[i]);
        std::memcpy(out.line[i], lines[i], length);
        out.lineLength[i] = static_cast<uint16_t>(length);
    }
    out.logoNumber = settings->PAGELOGO[0] != '\0' ? 1 : 0;
    out.unused10 = 0;
    return 0;
}

uint8_t CWController::SetupPageEndorse(const std::tm& date) {
    if (m_MachineType != kPageMachineType) return 0;
    auto settings = std::make_unique<ApplicationSettings>();
    snapshot(*settings);
    if (settings->PAGEPRESETENDORSEMENT == 0) return 0;
    zqlink::EndorsementParams block{};
    BuildPresetEndorsement(m_EndorserSequenceNumber, date, block);
    bool sequenced = false;
    if (context_.pageTokens != nullptr)
        for (int line = 0; line < kEndorseLineCount; ++line) sequenced |= context_.pageTokens->sequenceCount[line] > 0;
    const uint32_t docId = sequenced ? nextDocId(m_CurrentDocIdFed) : 0;
    bool changed = false;
    EndorseMode mode;
    mode.pageSetup = true;
    return HandleEndorseDoc({}, docId, block, endorseDevicePosition(block.position), changed, mode) ? 0 : 2;
}

void CWController::SetPredefinedEndorsement(uint32_t sequence, const std::tm& date,
                                           zqlink::EndorsementParams& block) {
    auto settings = std::make_unique<ApplicationSettings>();
    snapshot(*settings);
    if (settings->PRESETENDORSEMENT == 0) {
        traceEvent(kTracePresetNotUsed);
        if (endorsesAhead(m_MachineType)) block = {};
        return;
    }
    if (m_bFeedingFromIdCard != 0) {
        block = {};
        return;
    }
    traceEvent(kTracePresetMoved);
    char lines[kEndorseLineCount][kEndorseLineBytes];
    std::memcpy(lines, settings->ENDREARLINE, sizeof lines);
    if (const EndorserTokenTable* tokens = context_.documentTokens) {
        FillEndorseDateTokens(*tokens, date, lines);
        FillEndorseSequenceTokens(*tokens, sequence, lines, *settings);
        // Lines that change from document to document must be drawn again.
        for (int line = 0; line < kEndorseLineCount; ++line)
            if (tokens->hasToken[line] || tokens->sequenceCount[line] > 0) m_bPredefinedEndorsementDownloaded = 0;
    }
    block = {};
    block.options = settings->ENDREAROPTION != 0 && !endorsesAhead(m_MachineType)
                        ? kEndorseFlagEndorse | kEndorseFlagFromTrailingEdge
                        : kEndorseFlagEndorse;
    block.position = static_cast<int16_t>(settings->ENDREARPOSITION);
    block.fontNumber = static_cast<int16_t>(settings->ENDREARFONTNUMBER);
    for (int i = 0; i < kEndorseLineCount; ++i) {
        const std::size_t length = ::strnlen(lines[i], zqlink::kEndorsementLineSize);
        std::memcpy(block.line[i], lines[i], length);
        block.lineLength[i] = static_cast<uint16_t>(length);
    }
    block.logoNumber = static_cast<int16_t>(settings->ENDREARLOGONUMBER);
}

void CWController::SetNextDocEndorsement(zqlink::EndorsementParams given, zqlink::EndorsementParams& block) {
    auto settings = std::make_unique<ApplicationSettings>();
    snapshot(*settings);
    if ((settings->options & kOptionsNextDocEndorsement) == 0) {
        traceEvent(kTraceNextDocNotUsed);
        if (endorsesAhead(m_MachineType)) block = {};
        return;
    }
    block = {};
    if (m_bFeedingFromIdCard != 0) return;
    traceEvent(kTraceNextDocMoved);
    m_bPredefinedEndorsementDownloaded = 0;
    block = given;
    if (endorsesAhead(m_MachineType)) block.options &= ~kEndorseFlagFromTrailingEdge;
}

void CWController::StoreNextDocEndorsement(uint32_t docId) {
    auto settings = std::make_unique<ApplicationSettings>();
    snapshot(*settings);
    if ((settings->options & kOptionsNextDocEndorsement) == 0) return;
    zqlink::EndorsementParams area{};
    bool fromStartFlow = false;
    if (context_.documentParameters) context_.documentParameters(reinterpret_cast<uint8_t*>(&area), fromStartFlow);
    std::lock_guard<platform::CriticalSection> lock(DocumentListLock);
    for (TrackDocumentRecord& r : m_DocumentList) {
        if (r.docId != docId) continue;
        r.nextEndorsement = area;
        r.nextEndorsementFromStartFlow = fromStartFlow;
        r.nextEndorsementStored = true;
        return;
    }
}

uint8_t CWController::PrepareNextDocEndorsement(const std::tm& date, uint32_t docId, uint32_t sequence) {
    if (!endorsesAhead(m_MachineType)) return 0;
    auto settings = std::make_unique<ApplicationSettings>();
    snapshot(*settings);
    const bool nextDoc = (settings->options & kOptionsNextDocEndorsement) != 0;
    if (settings->PRESETENDORSEMENT == 0 && m_bReceiptActive == 0 && !nextDoc) return 0;
    zqlink::EndorsementParams& block = m_ProcessDocEndorsement;
    block = {};
    if (m_bReceiptActive != 0) {
        block.options = kEndorseFlagEndorse;
        block.logoNumber = kReceiptLogoNumber;
        block.position = m_ReceiptEndorsePosition;
    } else if (settings->PRESETENDORSEMENT != 0) {
        SetPredefinedEndorsement(sequence, date, block);
    } else {
        bool fromStartFlow = false;
        if (context_.documentParameters)
            context_.documentParameters(reinterpret_cast<uint8_t*>(&block), fromStartFlow);
        block.options &= ~kEndorseFlagFromTrailingEdge;
    }
    bool changed = false;
    EndorseMode mode;
    mode.send = false;
    mode.countInk = true;
    return HandleEndorseDoc({true, true, true, true}, docId, block, endorseDevicePosition(block.position), changed,
                            mode)
               ? 0
               : 2;
}

int32_t CWController::endorseDevicePosition(int32_t blockPosition) {
    return static_cast<int32_t>((blockPosition / 10.0 + kPositionBaseInches) / kInchesPerDeviceUnit);
}

uint8_t CWController::disposePocketByte(uint32_t pocket, bool swap) {
    switch (pocket) {
    case 1: return swap ? 1 : 0;
    case 2: return swap ? 0 : 1;
    case 130:
    case 254: return 1;
    default: return 0;
    }
}

uint8_t CWController::PrepareStartFlow() {
    uint8_t r = WGoIdle();
    if (r != 0) {
        traceEvent(kTraceGoIdleFailed, r);
        return r;
    }
    r = CompensateSensors();
    if (r == 2) {
        traceEvent(kTraceCompensateFailed);
        return r;
    }
    r = GoReadyToProcess();
    if (r == 2) traceEvent(kTraceReadyFailed);
    return r;
}

uint32_t CWController::AddNextDocument() {
    m_CurrentDocIdFed = nextDocId(m_CurrentDocIdFed);
    TrackDocumentRecord record;
    InitDocumentRecord(record);
    record.docId = static_cast<uint16_t>(m_CurrentDocIdFed);
    record.docCompleteDIN = m_CurrentDocIdFed;
    record.resumeTick = m_ResumeTick;
    if (m_StopTick != 0 && m_ResumeTick != 0) record.resumeDelta = m_ResumeTick - m_StopTick;
    m_StopTick = m_ResumeTick = 0;
    record.endorserSequenceNumber = m_EndorserSequenceNumber;
    record.endorseDate = m_EndorseDate;
    if (m_bReceiptActive == 0 && m_bFeedingFromIdCard == 0) {
        const uint32_t next = m_EndorserSequenceNumber + m_EndorserSequenceIncrement;
        m_EndorserSequenceNumber = (next >= m_EndorserSequenceLimit || next == 0) ? m_EndorserSequenceIncrement : next;
    }
    addDocument(record);
    return m_CurrentDocIdFed;
}

uint32_t CWController::OldestDocIdInFlight() const { return docIdBeingRead(m_CurrentDocIdFed, m_DocsInFlight); }

TcResult CWController::FeedNextDoc(uint32_t docId, uint8_t byte) {
    traceText("WCONTROL: FeedNextDoc: TC_SEND_DOCUMENT_PARAMS for docId = %d", static_cast<int>(docId));
    const TcResult r = transact(
        TcId::TC_SEND_DOCUMENT_PARAMS,
        [&](uint8_t* item, std::size_t) {
            wire::storeLe32(item + kParam, docId);
            item[kParam + 4] = byte;
        },
        {});
    if (r.result != 0 && !shutdownSeen_.load())
        traceText("WCONTROL: FeedNextDoc Exception, Res = %d, Exc = %d, Sec = %d", r.result, r.exceptionType,
                  r.secondary);
    return r;
}

bool CWController::HandleEndorseDoc(std::array<bool, 4> lineTimes, uint32_t docId,
                                    const zqlink::EndorsementParams& block, int32_t position, bool& changed,
                                    const EndorseMode& mode) {
    auto settings = std::make_unique<ApplicationSettings>();
    snapshot(*settings);
    const bool special = mode.pageSetup || mode.autoDispose;
    bool predefined = false;
    if (settings->PRESETENDORSEMENT == 1 && !special && m_bReceiptActive == 0) {
        predefined = m_bPredefinedEndorsementDownloaded != 0;
        traceEvent(predefined ? kTracePredefined : kTraceNotPredefined);
    }

    const StopSignal stop{context_.shutdownEvent, nullptr};
    uint8_t* item = openNewBufQueWaiting(*context_.queues, BufQueId::Endorsement, stop, platform::kInfinite);
    if (item == nullptr) return false;
    const auto itemSize = static_cast<std::size_t>(context_.queues->getBufSize(BufQueId::Endorsement));

    std::string logo;
    if (block.logoNumber >= 1 && block.logoNumber <= kLogoCount) {
        const uint32_t status =
            special ? m_PageLogoStatus : m_LogoStatus[static_cast<std::size_t>(block.logoNumber - 1)];
        if (status == kLogoUsable) {
            logo = special ? binFile("pagelogo0.bmp1bpp")
                           : binFile(("logo" + std::to_string(block.logoNumber - 1) + ".bmp1bpp").c_str());
        } else if (status == kLogoRejected) {
            traceEvent(kTraceLogoRejected);
            changed = true;
        } else {
            traceEvent(kTraceLogoBlank);
        }
    } else if (block.logoNumber == kReceiptLogoNumber) {
        logo = binFile("ReceiptConv.bmp");
    }

    const bool fromTrailingEdge = (block.options & kEndorseFlagFromTrailingEdge) != 0;
    int32_t column = static_cast<int32_t>((static_cast<uint32_t>(std::max(position, 0)) * kColumnScale) >>
                                          kScaleShift) -
                     kColumnOffset;
    if (fromTrailingEdge) column += kTrailingEdgeColumns;
    const int32_t rendererBlock = fromTrailingEdge ? std::max<int32_t>(block.position, 1) : block.position;

    std::array<std::string, 4> lines;
    for (std::size_t i = 0; i < lines.size(); ++i)
        lines[i].assign(block.line[i], std::min<std::size_t>(block.lineLength[i], zqlink::kEndorsementLineSize - 1));
    EndorserImage image;
    image.width = column;
    const std::span<uint8_t> out(item + kEndorseItemImage, itemSize > kEndorseItemImage ? itemSize - kEndorseItemImage : 0);
    if (predefined) {
        // The scanner holds the image already; only its size is needed.
        std::vector<uint8_t> scratch(out.size());
        endorserRenderer_ ? endorserRenderer_(lines, logo, column, rendererBlock, image, scratch)
                          : GenerateEndorserBMP(lines, logo, column, rendererBlock, image, scratch);
    } else {
        endorserRenderer_ ? endorserRenderer_(lines, logo, column, rendererBlock, image, out)
                          : GenerateEndorserBMP(lines, logo, column, rendererBlock, image, out);
    }
    // The renderer fits the endorsement to the document; what it had to
    // leave out makes the endorsement incomplete.
    if (image.cut) changed = true;

    const uint32_t size = endorsementImageSize(image.width);
    wire::storeLe32(item, docId);
    wire::storeLe32(item + kEndorseItemSize, size);
    wire::storeLe32(item + kEndorseItemSize2, size);
    int32_t start;
    if (fromTrailingEdge)
        start = block.position < 1 ? column - kColumnsPerTenth - image.width
                                   : column - kColumnsPerTenth * block.position - image.width;
    else
        start = kColumnsPerTenth * block.position;
    start = start < 0 ? 0 : static_cast<int32_t>((static_cast<uint32_t>(start) * kStartScale) >> kScaleShift);
    item[kEndorseItemStart] = static_cast<uint8_t>(start + kStartBias);
    context_.queues->closeNewBufQue(BufQueId::Endorsement);

    const bool cartridgePresent = m_bNoCartridge == 0 && m_CartridgeInfo.serialNumber != 0;
    TcResult r{};
    if (mode.send) {
        r = transact(
            TcId::TC_SEND_ENDORSEMENT,
            [&](uint8_t* command, std::size_t) {
                wire::storeLe32(command + kParam, docId);
                command[kParam + 4] = mode.pageSetup ? 0 : (predefined ? 1 : 0);
                command[kParam + 5] = mode.pageSetup ? 1 : 0;
                command[kParam + 6] = mode.pageSetup ? 1 : (cartridgePresent ? 1 : 0);
            },
            {});
        if (mode.pageSetup)
            traceText("WController: HandleEndorseDoc TC_SEND_ENDORSEMENT issued for docId = %d in PageSetup Mode",
                      static_cast<int>(docId));
        else if (mode.autoDispose)
            traceText("WController: HandleEndorseDoc TC_SEND_ENDORSEMENT issued for docId = %d in AutoDispose Mode",
                      static_cast<int>(docId));
        else
            traceText("WController: HandleEndorseDoc TC_SEND_ENDORSEMENT issued for docId = %d",
                      static_cast<int>(docId));
    } else if (context_.queues->openOldestBufQue(BufQueId::Endorsement) != nullptr) {
        context_.queues->closeOldestBufQue(BufQueId::Endorsement);
        context_.queues->freeOldestBufQue(BufQueId::Endorsement);
    }
    if (r.result != 0)
        reportFailure("WController: ", "HandleEndorseDoc", r);
    else
        m_bPredefinedEndorsementDownloaded = special ? 0 : 1;

    if (image.dots != 0 && !mode.pageSetup) {
        uint32_t code = 0;
        if (!cartridgePresent) {
            code = kExcNoCartridge;
        } else if (m_CartridgeInfo.cartridgeId != kCartridgeIdFollowed) {
            code = kExcForeignCartridge;
        } else if (mode.countInk) {
            const uint32_t now = platform::tickCount();
            for (std::size_t i = 0; i < lineTimes.size(); ++i)
                if (lineTimes[i]) m_LastPrintTime[i] = now;
            m_bPrintedSinceNoseBlow = 1;
            if (m_Statistics.counter(kCntEndorserDots) < kDotCountCeiling) {
                m_Statistics.AddCount(kAddEndorserDots, image.dots);
                traceEvent(kTraceInkDots, docId, image.dots);
            }
            if (m_CartridgeCapacity != 0 && m_Statistics.counter(kCntEndorserDots) >= m_CartridgeCapacity &&
                !m_FlowParameters.printWhenInkEmpty)
                code = kExcCartridgeEmpty;
        }
        if (code != 0) {
            m_bExceptionPending = 1;
            SetException(code, kExceptionDeviceEndorser, kAppExceptionDefault);
            return false;
        }
    }
    return r.result == 0;
}

void CWController::HandleDisposeDoc(const zqlink::MethodProcessDoc& parameters, bool& stopOut, uint32_t docId,
                                    int32_t position, bool& changedOut, bool autoDispose,
                                    std::array<bool, 4> lineTimes) {
    stopOut = false;
    changedOut = false;
    if (parameters.stkPocket == 0) {
        m_bExceptionPending = 1;
        SetException(kExcNoPocket, kExceptionDeviceDefault, kExcNoPocketType);
        stopOut = true;
        return;
    }
    const zqlink::EndorsementParams& block = parameters.rear;
    const bool endorse = (block.options & kEndorseFlagEndorse) != 0 || block.logoNumber == kReceiptLogoNumber;
    const bool endorserFitted = m_Capabilities[kCapEndorser] != 0;
    if (endorse && endorserFitted) {
        if (autoDispose) position = std::min(position, endorseDevicePosition(block.position));
        EndorseMode mode;
        mode.autoDispose = autoDispose;
        mode.send = m_MachineType != 3 && m_MachineType != 4;
        mode.countInk = true;
        if (!HandleEndorseDoc(lineTimes, docId, block, position, changedOut, mode)) {
            stopOut = true;
            return;
        }
    }
    auto settings = std::make_unique<ApplicationSettings>();
    snapshot(*settings);
    const bool swap = platform::ini::getInt("Devices", "SwapPocketSelection", 0, deviceIni()) != 0;
    const bool cartridgePresent = m_bNoCartridge == 0 && m_CartridgeInfo.serialNumber != 0;
    const bool stamp = m_Capabilities[kCapStamp] != 0 &&
                       ((parameters.stmpOptions & kStampOptionFrank) != 0 || settings->PresetFrank != 0);
    const uint8_t pocket = disposePocketByte(static_cast<uint32_t>(parameters.stkPocket), swap);
    // The image threads wait at their next step while the pocket decision goes out.
    std::unique_lock<platform::CriticalSection> gate;
    if (imaging_ != nullptr) gate = std::unique_lock<platform::CriticalSection>(imaging_->ImageStepGate());
    const TcResult r = transact(
        TcId::TC_DISPOSE_DOCUMENT,
        [&](uint8_t* item, std::size_t) {
            wire::storeLe32(item + kParam, docId);
            item[kParam + 4] = stamp ? 1 : 0;
            item[kParam + 5] = endorse && endorserFitted && cartridgePresent ? 1 : 0;
            item[kParam + 6] = pocket;
        },
        {});
    if (gate.owns_lock()) gate.unlock();
    traceEvent(kTraceDisposed, docId);
    if (r.result != 0) reportFailure("WController: ", "HandleDisposeDoc", r);
}

}  // namespace kvmgr
