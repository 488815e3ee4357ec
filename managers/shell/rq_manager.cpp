/*
 * Takes the application's method records, keeps the run state they imply and passes them on to the
 * controllers. RQManager::handle dispatches on the method id under a recursive lock. A ready
 * request goes on to readyToProcess, which merges ini files and record into the settings,
 * reconciles them with controller 0, prepares storage and derives device bits and endorsement
 * tokens before the controllers get the record. Events go the other way through SendEventToApp,
 * which swallows some ids and hands the rest to the link. The free functions keep no state of
 * their own and work on the settings and controller they are given.
 */
#include "managers/shell/rq_manager.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "interface/link/link_ids.h"
#include "interface/link/link_objects.h"
#include "interface/link/link_records.h"
#include "managers/shell/hexwick_workstation.h"
#include "managers/shell/trace_catalogue.h"
#include "managers/shell/wc_trace.h"
#include "platform/debug_output.h"

namespace kvmgr {

using namespace zqlink;

namespace {

// Both ends are inside the range: levels 40 to 79 make ReconcileSettingsWithScanner clear
// AddingMachineTape.
constexpr int kHardwareLevelNoTapeFirst = 40;
constexpr int kHardwareLevelNoTapeLast = 79;
constexpr int32_t kImageModuleColour = 4;
constexpr int32_t kResolutionReduced = 240;
constexpr int32_t kCombinedMicrChars = 96;
constexpr const char* kMicrByOcrFont = "MICROCR.FON";
// The starting value for the minimum searches below, and also what is stored as the limit when no
// sequence field restricts it.
constexpr uint32_t kNoSequenceLimit = 0xFFFFFFFFu;
// Ten nines no longer fit in 32 bits, so a field this wide or wider sets no limit, and its
// recorded width is capped here.
constexpr int kMaxSequenceWidth = 10;

bool inRange(int32_t v, int32_t lo, int32_t hi) { return v >= lo && v <= hi; }

bool isSmallMachine(int32_t type) { return type == kMachineTypeSmall || type == kMachineTypeSmallAlt; }

// Copies the bytes instead of casting the pointer, because a field inside a method record need not
// be aligned for T. The caller must make sure that sizeof(T) bytes exist at the offset.
template <typename T>
T readRecordAt(const uint8_t* bytes, size_t offset) {
    T value;
    std::memcpy(&value, bytes + offset, sizeof value);
    return value;
}

bool isSnippetRendition(int32_t code) { return code == 5 || inRange(code, 15, 17); }
bool isAltThresholdCode(int32_t code) {
    return code == 2 || code == 4 || code == 9 || code == 10 || code == 13;
}

}  // namespace

// ---------------------------------------------------------------------------
// Effective values
// ---------------------------------------------------------------------------

int32_t GetAutoFeedTimeout(const ApplicationSettings& s, int32_t machineType) {
    const int32_t value = s.AUTOFEEDTIMEOUT;
    // Zero leaves before the limits are applied, so it is not raised to a machine's minimum.
    if (value == 0) return 0;
    if (value > kAutoFeedTimeoutMax) return kAutoFeedTimeoutMax;
    // Stays 0 for machine types not named below, which turns a negative setting into 0 there.
    int32_t minimum = 0;
    if (isSmallMachine(machineType)) minimum = kAutoFeedTimeoutMinSmall;
    else if (machineType == kMachineTypeMid || machineType == kMachineTypeMidAlt) minimum = kAutoFeedTimeoutMinMid;
    else if (machineType == kMachineTypeLarge) minimum = kAutoFeedTimeoutMinLarge;
    return std::max(value, minimum);
}

// A length above the machine's limit is replaced by 0, not cut to the limit. The limit itself
// still passes, and the large machine has its own.
int16_t GetReportDoubleDocBasedOnLen(const ApplicationSettings& s, int32_t machineType) {
    const int16_t value = s.REPORTDOUBLEDOCBASEDONLEN;
    if (machineType != kMachineTypeLarge && value > kDoubleDocLengthMax) return 0;
    if (machineType == kMachineTypeLarge && value > kDoubleDocLengthMaxLarge) return 0;
    return value;
}

// The small machine types override the setting with 1. The result goes into effective_, while the
// settings keep the configured value.
int32_t GetDisableStartButton(const ApplicationSettings& s, int32_t machineType) {
    return isSmallMachine(machineType) ? 1 : s.DISABLESTARTBUTTON;
}

int32_t GetEnableDoubleDocCalibrate(const ApplicationSettings& s, int32_t machineType) {
    return isSmallMachine(machineType) ? 0 : s.ENABLEDOUBLEDOCCALIBRATE;
}

// Small machines always yield 1 here, matching the 0 from GetEnableDoubleDocCalibrate.
// RequestedDevices reads the plain setting and therefore repeats the machine test itself.
int32_t GetDisableDoubleDocDetect(const ApplicationSettings& s, int32_t machineType) {
    return isSmallMachine(machineType) ? 1 : s.DISABLEDOUBLEDOCDETECT;
}

// One of the two switches must be on, then each excluded combination returns false. What passes
// must still have at least one front and one rear grey image configured, so a one-sided setup
// gives false. Run it on reconciled settings, since it reads the final compression codes.
bool IsFlipRotateEnabled(const ApplicationSettings& s, int32_t frontUvSetting) {
    const auto code = [&](int i) { return s.images[i].compressionType; };
    if (!s.AutoFlip && !s.AutoRotate) return false;
    if (frontUvSetting == 1 || frontUvSetting == 2) return false;
    if (code(kFrontImage1) == 7 || code(kRearImage1) == 7) return false;
    for (int i : {kFrontImage1, kFrontImage2, kRearImage1, kRearImage2})
        if (code(i) == 8) return false;
    for (int i : {kFrontColour, kFrontUv, kRearColour})
        if (code(i) == kCompressionBitmap) return false;
    if (s.AddingMachineTape != 0) return false;
    if (code(kFrontImage1) == 0 && code(kFrontImage2) == 0 && code(kFrontImage3) == 0) return false;
    return code(kRearImage1) != 0 || code(kRearImage2) != 0;
}

// ---------------------------------------------------------------------------
// Preset endorsement lines
// ---------------------------------------------------------------------------

namespace {

// The position of a letter here is its kind index in the token tables, so the order must match
// what reads those tables. Case matters: M and m are different kinds.
constexpr char kTokenLetters[kEndorserTokenKinds] = {'C', 'Y', 'M', 'D', 'h', 'm', 's'};

// One line: returns the smallest sequence contribution, kNoSequenceLimit if none.
uint64_t parseLine(char (&line)[kEndorseLineBytes], EndorserTokenTable& table, int index) {
    uint64_t limit = kNoSequenceLimit;
    std::string text(line, ::strnlen(line, kEndorseLineBytes));
    int fields = 0;
    // Sequence fields go first because replacing one shortens the text by its percent sign. In
    // "AB%nnn" the field starts at 2 with width 3, the text becomes "AB000" and the limit
    // contribution is 1000. Positions recorded earlier lie to the left of the change and stay
    // valid.
    for (size_t pos = 0; (pos = text.find("%n", pos)) != std::string::npos;) {
        size_t end = pos + 1;
        while (end < text.size() && text[end] == 'n') ++end;
        const int width = static_cast<int>(end - pos - 1);
        text.replace(pos, end - pos, static_cast<size_t>(width), '0');
        // Fields beyond the table's capacity get no entry, but they are still turned into zeros
        // and still count towards the limit.
        if (fields < kEndorserSequenceFields) {
            EndorserTokenTable::Field& f = table.sequence[index][fields++];
            f.width = static_cast<int16_t>(std::min(width, kMaxSequenceWidth));
            // A field wider than ten digits is recorded by its rightmost ten: width 12 at position
            // 4 is stored as width 10 at position 6, leaving two zeros in front of it.
            f.position = static_cast<int16_t>(pos + (width > kMaxSequenceWidth ? width - kMaxSequenceWidth : 0));
        }
        uint64_t contribution = kNoSequenceLimit;
        // The contribution is the number of values the field can show, 10 for one digit and 1000
        // for three. The narrowest field of the line wins.
        if (width < kMaxSequenceWidth) {
            contribution = 1;
            for (int i = 0; i < width; ++i) contribution *= 10;
        }
        limit = std::min(limit, contribution);
        pos += static_cast<size_t>(width);
    }
    table.sequenceCount[index] = fields;
    for (int kind = 0; kind < kEndorserTokenKinds; ++kind) {
        const char token[3] = {'%', kTokenLetters[kind], '\0'};
        int count = 0;
        for (size_t pos = 0; (pos = text.find(token, pos)) != std::string::npos; pos += 2) {
            // Overwriting the percent sign in place keeps the text length, so the sequence
            // positions found above and the token positions found so far stay correct.
            text[pos] = '0';
            table.tokens[index][kind][count++] = static_cast<int16_t>(pos);
            table.hasToken[index] = true;
        }
        table.tokenCount[index][kind] = count;
    }
    // The text can only have become shorter, so the old tail is cleared first. Copying at most one
    // byte less than the line keeps a terminating zero.
    std::memset(line, 0, kEndorseLineBytes);
    std::memcpy(line, text.data(), std::min(text.size(), kEndorseLineBytes - 1));
    return limit;
}

}  // namespace

// Rewrites the enabled lines in place, so a second run on the same settings would no longer find
// the marks. readyToProcess therefore passes its copy in current_ and leaves the caller's lines as
// they were. One limit covers document and page lines together, the smallest of both.
void ParsePresetEndorsementLines(ApplicationSettings& s, ControllerInterface& controller) {
    uint64_t limit = kNoSequenceLimit;
    EndorserTokenTable document{}, page{};
    if (s.PRESETENDORSEMENT)
        for (int i = 0; i < kEndorseLineCount; ++i) limit = std::min(limit, parseLine(s.ENDREARLINE[i], document, i));
    if (s.PAGEPRESETENDORSEMENT)
        for (int i = 0; i < kEndorseLineCount; ++i)
            limit = std::min(limit, parseLine(s.PAGEENDREARLINE[i], page, i));
    // The tables are stored even when both presets are off, which clears the tokens of an earlier
    // ready request.
    controller.documentTokens = document;
    controller.pageTokens = page;
    controller.m_EndorserSequenceLimit = static_cast<uint32_t>(limit);
}

// ---------------------------------------------------------------------------
// Settings against the scanner
// ---------------------------------------------------------------------------

bool SelectCombinedMicrReader(ApplicationSettings& s, WCTrace* trace) {
    // Claims the first slot that is off. When no slot is free, the settings stay unchanged and the
    // caller learns it from false.
    for (int i = 0; i < kReaderCount; ++i) {
        if (s.readers[i].type != kReaderOff) continue;
        if (trace) trace->TraceEvent(rqtrace::kCombinedMicrSelected, static_cast<uint32_t>(i));
        s.readers[i].type = kReaderCombinedMicr;
        s.readers[i].NUMBEROFCHARS = kCombinedMicrChars;
        s.MICRCOMBINED = 1;
        return true;
    }
    if (trace) trace->TraceEvent(rqtrace::kNoReaderForCombinedMicr);
    return false;
}

// Changes the settings in place, in an order that matters, because later steps test what earlier
// ones left behind. An ultraviolet bitmap dropped in step 1, for example, no longer displaces a
// rear image in step 2 nor counts as a colour request in step 3.
void ReconcileSettingsWithScanner(ApplicationSettings& s, ControllerInterface& c, WCTrace* trace) {
    bool adjusted = false;
    bool colourRequested = false;
    bool code7 = false;
    auto code = [&](int i) -> int32_t& { return s.images[i].compressionType; };
    // With mark set to false the image is dropped without raising settingsAdjusted at the end.
    auto remove = [&](int i, bool mark = true) {
        code(i) = kCompressionOff;
        if (mark) adjusted = true;
    };
    // A value of 1 is enough for ultraviolet images by itself, while 2 needs the colour module as
    // well. With other values the ultraviolet bitmap and renditions are removed below.
    const int32_t uv = c.frontUvSetting;
    const bool colourModule = c.imageModuleType == kImageModuleColour;

    // 1. Ultraviolet only where the scanner has it.
    if (code(kFrontUv) == kCompressionBitmap && !(uv == 1 || (uv == 2 && colourModule))) remove(kFrontUv);
    // 2. Colour and colour-camera grey exclude each other.
    if (code(kFrontColour) == kCompressionBitmap && code(kRearImage1) == 7) remove(kRearImage1);
    // Which side gives way depends on the pair. Code 7 on the front displaces the rear colour and
    // ultraviolet bitmaps, whereas code 7 on the rear yields to a front colour or ultraviolet
    // bitmap.
    if (code(kFrontImage1) == 7) {
        if (code(kRearColour) == kCompressionBitmap) remove(kRearColour);
        if (code(kFrontUv) == kCompressionBitmap) remove(kFrontUv);
    }
    if (code(kFrontUv) == kCompressionBitmap && code(kRearImage1) == 7) remove(kRearImage1);
    // 3. Bitmaps.
    for (int i : {kFrontColour, kFrontUv, kRearColour})
        if (code(i) == kCompressionBitmap) colourRequested = true;
    // Tape and bitmaps cannot be combined and the tape wins. The flag is reset too, since it is
    // handed to the controller as m_bColourRequested.
    if (colourRequested && s.AddingMachineTape != 0) {
        for (int i : {kFrontColour, kFrontUv, kRearColour})
            if (code(i) != kCompressionOff) remove(i);
        colourRequested = false;
    }
    // 4. Colour-camera grey.
    if (code(kFrontImage1) == 7 || code(kRearImage1) == 7) {
        // Both first images go, even if just one of them had code 7, and settingsAdjusted is not
        // raised for it.
        if (!colourModule || s.AddingMachineTape != 0) {
            remove(kFrontImage1, false);
            remove(kRearImage1, false);
        }
        // Stays true even if the images were just removed, because it records the request. With a
        // colour module it also turns the OCR readers off in step 9.
        code7 = true;
    }
    // 5.
    if (!colourModule)
        for (int i : {kFrontImage1, kRearImage1, kFrontImage2, kRearImage2})
            if (code(i) == kCompressionColourGreyHigh) remove(i);
    // 6. Ultraviolet renditions of the grey images.
    if (uv == 2) s.IncreasedThroughputUV = 0;
    // When uv is 2, the throughput switch is a result of this step and not an input: it was
    // cleared just above and is decided again once the renditions have been checked.
    bool uvRenditionKept = false;
    auto uvRendition = [&](int i, int32_t lo, int32_t hi) {
        if (!inRange(code(i), lo, hi)) return;
        // With uv at 1 a rendition survives unless increased throughput is on. With uv at 2 the
        // switch is already 0 here, so only the missing colour module removes it.
        const bool removeIt = (uv != 1 && uv != 2) || s.IncreasedThroughputUV != 0 || (uv == 2 && !colourModule);
        if (removeIt) remove(i);
        else uvRenditionKept = true;
    };
    uvRendition(kFrontImage1, 9, 14);
    uvRendition(kFrontImage2, 9, 14);
    uvRendition(kFrontImage3, 15, 17);
    // Reached only with uv at 1, because uv 2 has cleared the switch. The second front image then
    // makes room for the ultraviolet bitmap.
    if (code(kFrontUv) == kCompressionBitmap && s.IncreasedThroughputUV != 0 && code(kFrontImage2) != 0)
        remove(kFrontImage2);
    // Increased throughput comes back only when nothing ultraviolet is left, neither a kept
    // rendition nor the bitmap. Step 7 relies on this value to decide whether the tape must be
    // cleared.
    if (uv == 2) s.IncreasedThroughputUV = (!uvRenditionKept && code(kFrontUv) != kCompressionBitmap) ? 1 : 0;
    // 7.
    if (uv == 1 || (uv == 2 && s.IncreasedThroughputUV == 0) ||
        inRange(c.hardwareLevel, kHardwareLevelNoTapeFirst, kHardwareLevelNoTapeLast))
        s.AddingMachineTape = 0;
    // 8. Adding-machine tape uses one side only.
    if (s.AddingMachineTape == 1) {
        for (int i : {kRearImage1, kRearImage2})
            if (code(i) != kCompressionOff) remove(i);
        // High colour grey on the remaining side falls back to code 3 instead of being dropped.
        // This happens only with a colour module, as step 5 has removed the code otherwise.
        for (int i : {kFrontImage1, kFrontImage2})
            if (code(i) == kCompressionColourGreyHigh) code(i) = 3, adjusted = true;
    } else if (s.AddingMachineTape == 2) {
        for (int i : {kFrontImage1, kFrontImage2, kFrontImage3})
            if (code(i) != kCompressionOff) remove(i);
        for (int i : {kRearImage1, kRearImage2})
            if (code(i) == kCompressionColourGreyHigh) code(i) = 3, adjusted = true;
    }
    // 9. Readers.
    bool anyMicr = false;
    // Determined before the OCR loop, so that a combined MICR reader is claimed only when the
    // application configured no MICR reader itself.
    for (const ReaderSettings& r : s.readers)
        if (isMicrReaderType(r.type)) anyMicr = true;
    for (int i = 0; i < kReaderCount; ++i) {
        const int32_t t = s.readers[i].type;
        if (isMicrReaderType(t)) break;
        // Only a trace is written; the type stays in the settings.
        if (t == 5 || t == 7 || t > kReaderAcceptedNoRead || t < 0)
            if (trace) trace->TraceEvent(rqtrace::kBadReaderType, static_cast<uint32_t>(t), static_cast<uint32_t>(i));
    }
    // Carries over from slot to slot, so reader order counts. On a scanner without a full-height
    // reader, an OCR reader placed before the first marked one is still turned off.
    bool micrByOcrMarked = false;
    bool firstMicrByOcr = true;
    for (int i = 0; i < kReaderCount; ++i) {
        ReaderSettings& r = s.readers[i];
        if (!isOcrReaderType(r.type)) continue;
        bool marked = false;
        // The bound is the field size, so a font name that fills the field without a terminator is
        // compared correctly.
        if (std::strncmp(r.FONTNAME, kMicrByOcrFont, sizeof r.FONTNAME) == 0) {
            marked = true;
            if (firstMicrByOcr) {
                firstMicrByOcr = false;
                // Reading MICR by OCR needs a MICR reader beside it. If none is configured and no
                // slot is free, this reader loses its mark. A slot that this loop has already
                // turned off counts as free.
                if (!anyMicr && !SelectCombinedMicrReader(s, trace)) marked = false;
            }
        }
        if (marked) micrByOcrMarked = true;
        // An OCR reader goes off for any of three reasons: the tape is in use, the scanner lacks a
        // full-height reader and no marked reader has been met, or code 7 was requested on a
        // colour module.
        if (s.AddingMachineTape != 0 || (!c.fullHeightOcrReader && !micrByOcrMarked) || (code7 && colourModule))
            r.type = kReaderOff;
    }
    // 10.
    if (s.imageResolution == kResolution300 && (s.AddingMachineTape != 0 || !c.grey300DpiCapable))
        s.imageResolution = kResolutionReduced;
    // 11.
    bool ocrConfigured = false;
    // Counted again after step 9, so the controller sees the readers that survived and not those
    // the application asked for.
    for (const ReaderSettings& r : s.readers)
        if (isOcrReaderType(r.type)) ocrConfigured = true;
    c.m_bOcrReaderConfigured = ocrConfigured;
    c.m_bCode7Requested = code7;
    c.m_bColourRequested = colourRequested;
    c.settingsAdjusted = adjusted;
}

// Expects reconciled settings and turns them into one bit mask. The settings are not touched; the
// only thing written is bothRearSnippets on the controller.
uint32_t RequestedDevices(const ApplicationSettings& s, ControllerInterface& c, WCTrace* trace) {
    using namespace requestedBits;
    uint32_t bits = 0;
    auto code = [&](int i) { return s.images[i].compressionType; };
    for (const ReaderSettings& r : s.readers) {
        if (isMicrReaderType(r.type)) bits |= kMicr;
        if (isOcrReaderType(r.type)) bits |= kOcr;
    }
    if (code(kFrontImage1) != 0) bits |= kFront1;
    if (code(kFrontImage2) != 0) bits |= kFront2;
    // The third front image counts only with a snippet code, 5 or 15 to 17. For the other images
    // tested with a plain comparison, any code but 0 is enough.
    if (isSnippetRendition(code(kFrontImage3))) bits |= kFront3;
    if (code(kRearImage1) != 0) bits |= kRear1;
    c.bothRearSnippets = false;
    if (code(kRearImage2) != 0) {
        // Two rear snippets share the rear 1 bit set above. The second is announced by the flag
        // and not by a bit of its own.
        if (isSnippetRendition(code(kRearImage1)) && isSnippetRendition(code(kRearImage2))) {
            if (trace) trace->TraceEvent(rqtrace::kBothRearSnippets);
            c.bothRearSnippets = true;
        } else {
            bits |= kRear2;
        }
    }
    if (s.DISABLEDOUBLEDOCDETECT == 0 && !isSmallMachine(c.m_MachineType)) bits |= kDoubleDoc;
    if (s.AddingMachineTape != 0) bits |= kAddingMachineTape;
    const struct {
        int image;
        uint32_t bit;
    } alt[] = {{kFrontImage1, kFront1Alt}, {kFrontImage2, kFront2Alt}, {kRearImage1, kRear1Alt}, {kRearImage2, kRear2Alt}};
    // Two conditions must hold: the code is one of the alternative threshold codes and the image
    // has the switch on. Code 4 on the first front image with altThresholdEnabled at 1 adds
    // kFront1Alt, code 3 adds nothing.
    for (const auto& a : alt)
        if (isAltThresholdCode(code(a.image)) && s.images[a.image].bitonal.altThresholdEnabled != 0) bits |= a.bit;
    if (code(kFrontColour) == kCompressionBitmap) bits |= kFrontBmp;
    if (code(kFrontUv) == kCompressionBitmap) bits |= kFrontUvBmp;
    if (code(kRearColour) == kCompressionBitmap) bits |= kRearBmp;
    return bits;
}

// ---------------------------------------------------------------------------
// RQManager
// ---------------------------------------------------------------------------

RQManager::RQManager(RqManagerOptions options)
    : options_(std::move(options)), current_(std::make_unique<ApplicationSettings>()) {}

RQManager::~RQManager() { closePropertiesBlock(); }

// Tracing is optional, so callers in this class need not test for it first.
void RQManager::trace(int id, uint32_t d1, uint32_t d2, uint32_t d3) const {
    if (options_.trace) options_.trace->TraceEvent(id, d1, d2, d3);
}

void RQManager::traceText(const std::string& text) const {
    if (options_.trace) options_.trace->TraceText(text.c_str(), TraceCatalogue::kFreeTextId);
}

// Null when there is no list, the list is empty or its first slot holds nothing. Callers have to
// test the result.
ControllerInterface* RQManager::controller0() const {
    if (!options_.controllers || options_.controllers->empty()) return nullptr;
    return (*options_.controllers)[0].get();
}

// Without a first controller this is false, so the complete events are sent as usual.
bool RQManager::receiptMode() const {
    const ControllerInterface* c = controller0();
    return c && c->receiptMode;
}

// This and the following getters return copies taken under the lock, so the caller holds a
// consistent value but not one that follows later changes.
RQManager::Flags RQManager::flags() const {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    return flags_;
}
int RQManager::appState() const {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    return appState_;
}
uint32_t RQManager::requestedDevices() const {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    return requestedDevices_;
}
EffectiveValues RQManager::effective() const {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    return effective_;
}
std::vector<uint8_t> RQManager::readyRecord() const {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    return readyRecord_;
}

// Bytes and origin flag are read under one lock and so belong together. The flag tells whether
// M_STARTFLOW or M_PROCESSDOC wrote them last.
void RQManager::documentParameters(uint8_t (&out)[kDocumentParameterBytes], bool& fromStartFlow) const {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    std::memcpy(out, documentParameters_, kDocumentParameterBytes);
    fromStartFlow = documentParametersFromStartFlow_;
}
ApplicationSettings RQManager::currentConfiguration() const {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    return *current_;
}
bool RQManager::propertiesBlockOpen() const {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    return propertiesView_.valid();
}
int RQManager::flowStoppedCount() const {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    return flowStoppedCount_;
}

// Closes first, so a repeated power-up does not keep the old handles. The block is useful only
// together with its event, so a missing event gives up the mapping as well. Whether it worked can
// be seen from propertiesBlockOpen.
void RQManager::openPropertiesBlock() {
    closePropertiesBlock();
    propertiesMapping_ = platform::openFileMapping(kPropertiesMemoryName);
    if (propertiesMapping_) propertiesView_ = platform::MappedView::map(propertiesMapping_);
    propertiesNotBusy_ = platform::openEvent(kPropertiesNotBusyName);
    if (!propertiesNotBusy_) closePropertiesBlock();
}

// Unmaps the view before closing the mapping it came from. It is also called on a block that was
// never opened or only partly opened.
void RQManager::closePropertiesBlock() {
    propertiesNotBusy_.close();
    propertiesView_.unmap();
    propertiesMapping_.close();
}

// Empty slots are skipped. reportNotConnected has an effect only together with connectedOnly,
// since otherwise unconnected controllers receive the method too.
void RQManager::passToAll(const MethodRecord& method, bool connectedOnly, bool reportNotConnected) {
    if (!options_.controllers) return;
    for (size_t n = 0; n < options_.controllers->size(); ++n) {
        ControllerInterface* c = (*options_.controllers)[n].get();
        if (!c) continue;
        if (connectedOnly && !c->m_bConnected) {
            if (reportNotConnected) {
                trace(rqtrace::kNotConnected, 0, static_cast<uint32_t>(method.id));
                platform::debugPrintf("W is not connected, discard method ID %d\n", method.id);
            }
            continue;
        }
        c->postMethod(method.bytes, method.length);
    }
}

// Type, device and code travel in the internal event, from which the link takes them. The record
// carries just the id and the scanner number, with the rest left at zero.
void RQManager::sendException(uint32_t sorter, int32_t type, int32_t device,
                              const uint8_t (&code)[kRqExceptionCodeBytes]) {
    RqEvent event;
    event.id = E_EXCEPTIONINPROGRESS;
    event.sorterId = sorter;
    event.exceptionType = type;
    event.exceptionDevice = device;
    std::memcpy(event.exceptionCode, code, kRqExceptionCodeBytes);
    EventExceptionInProgress record{};
    record.id = E_EXCEPTIONINPROGRESS;
    record.sorterId = sorter;
    SendEventToApp(event, &record, sizeof record);
}

void RQManager::sendExceptionComplete(uint32_t sorter) {
    RqEvent event;
    event.id = E_EXCEPTIONCOMPLETE;
    event.sorterId = sorter;
    EventExceptionComplete record{};
    record.id = E_EXCEPTIONCOMPLETE;
    record.sorterId = sorter;
    SendEventToApp(event, &record, sizeof record);
}

// The storage result goes into the device field, with type 0 and a code of five threes. The
// complete event follows at once, so callers leave this out in receipt mode.
void RQManager::ReportStorageReadyError(int code) {
    const uint8_t bytes[kRqExceptionCodeBytes] = {3, 3, 3, 3, 3};
    sendException(kScannerAll, 0, code, bytes);
    sendExceptionComplete(kScannerAll);
}

// True also stands for events that are deliberately not forwarded and for a manager without a
// link. Power and idle events end here, and a ready event does too, being traced only if the
// manager is already ready. The lock must be recursive, because handle holds it while storage
// errors are sent through here.
bool RQManager::SendEventToApp(const RqEvent& event, void* record, size_t length) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    switch (event.id) {
    case E_POWEREDUP:
    case E_POWEREDDOWN:
    case E_IDLE:
        return true;
    case E_READYTOPROCESS:
        if (flags_.ready) {
            char text[128];
            std::snprintf(text, sizeof text,
                          "WMANAGER:  SendEventToApp - event %d invoked by scanner #%d.  Event already sent",
                          static_cast<int>(event.id), static_cast<int>(event.sorterId));
            traceText(text);
        }
        return true;
    case E_FLOWSTOPPED: {
        // Counts under the lock and is then forwarded like any other event, so the count covers
        // stops reported by all scanners together.
        ++flowStoppedCount_;
        char text[128];
        std::snprintf(text, sizeof text,
                      "WMANAGER: SendEventToApp - event(%d) invoked by scanner #%d %d number of times.",
                      static_cast<int>(event.id), static_cast<int>(event.sorterId), flowStoppedCount_);
        traceText(text);
        break;
    }
    default:
        break;
    }
    return options_.link ? options_.link->postEventToApp(event, record, length) : true;
}

// Holds the lock for the whole method, so the getters do not see a half-finished change. The
// settings belong to the caller and are changed by the ready, start and stop methods.
void RQManager::handle(ApplicationSettings& settings, const MethodRecord& method) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    ControllerInterface* c0 = controller0();
    switch (method.id) {
    case M_POWERUP:
        flags_.powerUpReceived = true;
        flags_.poweredUp = true;
        openPropertiesBlock();
        passToAll(method, false, false);
        break;
    case M_POWERDOWN:
        // readyRequested and powerUpReceived are left out on purpose of this reset and keep their
        // values across a power-down.
        flags_.poweredUp = flags_.ready = flags_.flowing = flags_.idle = flags_.flowStopped = false;
        passToAll(method, false, false);
        appState_ = kAppPoweredDown;
        closePropertiesBlock();
        break;
    case M_READYTOPROCESS:
        readyToProcess(settings, method);
        break;
    case M_IDLE:
        flags_.ready = false;
        flags_.idle = true;
        appState_ = kAppIdle;
        passToAll(method, false, false);
        if (options_.storage) {
            // Running work is stopped before storage is disabled, the same order readyToProcess
            // uses.
            if (options_.storage->processing()) {
                trace(rqtrace::kStopProcessing);
                options_.storage->stopProcessing();
            }
            options_.storage->disable();
        }
        break;
    case M_IMAGEENDOFFILE: {
        if (!options_.storage) break;
        const auto* r = reinterpret_cast<const MethodImageEndOfFile*>(method.bytes);
        uint8_t annotation[kStorageAnnotationBytes] = {};
        std::memcpy(annotation, r->annotation, kStorageAnnotationBytes);
        // One byte longer than the field, so a name that fills it completely still ends in a zero.
        char group[sizeof r->name + 1] = {};
        std::memcpy(group, r->name, sizeof r->name);
        const bool single = r->mode != 0;
        const int result = options_.storage->imageEOF(annotation, single, group);
        // A failure is reported only when the record's mode is not 0; otherwise the result is
        // dropped. The scanner number stays 0, and the events go straight to the link without
        // passing SendEventToApp.
        if (single && result != 0) {
            const uint8_t bytes[kRqExceptionCodeBytes] = {2, 2, 2, 2, 2};
            RqEvent event;
            event.id = E_EXCEPTIONINPROGRESS;
            event.exceptionType = result;
            std::memcpy(event.exceptionCode, bytes, sizeof bytes);
            EventExceptionInProgress record{};
            record.id = E_EXCEPTIONINPROGRESS;
            if (options_.link) options_.link->postEventToApp(event, &record, sizeof record);
            // In receipt mode the exception stays open, as no complete event follows it.
            if (!receiptMode()) {
                RqEvent done;
                done.id = E_EXCEPTIONCOMPLETE;
                EventExceptionComplete doneRecord{};
                doneRecord.id = E_EXCEPTIONCOMPLETE;
                if (options_.link) options_.link->postEventToApp(done, &doneRecord, sizeof doneRecord);
            }
        }
        break;
    }
    case M_STARTFLOW:
        settings.methodId = M_STARTFLOW;
        // The count is set in the settings and on controller 0 before the method is posted to the
        // controllers.
        settings.method.flowDocumentCount = readRecordAt<uint32_t>(method.bytes, 4);
        if (c0) c0->flowDocumentCount = settings.method.flowDocumentCount;
        flags_.flowing = true;
        flags_.flowStopped = false;
        // Start-flow and process-document records hold the same parameter block at different
        // offsets. Whichever arrives last overwrites the stored copy, and the flag below must
        // change with it.
        std::memcpy(documentParameters_, method.bytes + kStartFlowParameterOffset, kDocumentParameterBytes);
        documentParametersFromStartFlow_ = true;
        appState_ = kAppFlowing;
        passToAll(method, false, false);
        break;
    case M_STOPFLOW:
        settings.methodId = M_STOPFLOW;
        // flags_.ready is not touched, so flow can start again without a new ready request, which
        // the return to kAppReady reflects.
        flags_.flowing = false;
        flags_.flowStopped = true;
        appState_ = kAppReady;
        passToAll(method, false, false);
        break;
    case M_ACCEPT:
        // Unconnected controllers are passed over without a trace, unlike the group further down.
        passToAll(method, true, false);
        break;
    case M_PROCESSDOC:
        std::memcpy(documentParameters_, method.bytes + kProcessDocParameterOffset, kDocumentParameterBytes);
        documentParametersFromStartFlow_ = false;
        // A single document goes to controller 0 alone. The parameters above are stored even when
        // it is not connected and the method is discarded.
        if (c0 && c0->m_bConnected) {
            c0->postMethod(method.bytes, method.length);
        } else {
            trace(rqtrace::kNotConnected, 0, static_cast<uint32_t>(method.id));
            platform::debugPrintf("W #0 is not connnected, discard method ID %d\n", method.id);
        }
        break;
    case M_DOCCOMPLETEACK:
    case M_RESUME:
    case M_MTRENTER:
    case M_MTREXIT:
    case M_MAKEREADYTOFLOW:
    case M_MAKEREADYTOFLOWTERMINATE:
    case M_READSTART:
    case M_PLAYSOUND:
    case M_SETLED:
    case M_CHANGEPOCKET:
    case M_MTRCOMMANDBINARY:
    case M_CLEARTRACK:
    case M_READNVMBLOCK:
    case M_WRITENVMBLOCK:
        passToAll(method, true, true);
        break;
    default:
        trace(rqtrace::kDiscarded, static_cast<uint32_t>(static_cast<uint16_t>(method.id)));
        platform::debugPrintf("Discard method for Transport, method ID: %d\n", method.id);
        break;
    }
}

// Runs with the lock held by handle. The steps build on each other: ini values first, then the
// record, then the scanner's limits, then storage, and only after that the snapshot and the posts.
// Failures are reported as events but do not end the method, so the controllers get the record in
// any case.
void RQManager::readyToProcess(ApplicationSettings& settings, const MethodRecord& method) {
    const auto* r = reinterpret_cast<const MethodReadyToProcess*>(method.bytes);
    ControllerInterface* c0 = controller0();
    // With no controller the small type is assumed, so effective_ gets the overrides of the small
    // machines.
    const int32_t machineType = c0 ? c0->m_MachineType : kMachineTypeSmall;

    // 1.
    flags_.readyRequested = true;
    flags_.idle = false;
    trace(rqtrace::kReadIniStart);
    // The path fields may be filled to the last byte without a terminator, so the length is
    // bounded by the field.
    auto text = [](const char* field, size_t n) { return std::string(field, ::strnlen(field, n)); };
    const std::string readerFile = text(r->rdrFontLoadPath, sizeof r->rdrFontLoadPath);
    const std::string endorserFile = text(r->endFontSetup, sizeof r->endFontSetup);
    const std::string imageFile = text(r->imgCarSetupFilePath, sizeof r->imgCarSetupFilePath);
    AppIniResults ini{};
    if (options_.config)
        ini = ReadAppIniFiles(*options_.config, settings, readerFile.c_str(), endorserFile.c_str(), imageFile.c_str());
    trace(rqtrace::kReadIniEnd);
    // 2.
    settings.endorserLines = r->endorserLines;
    settings.options = r->options;
    settings.endRearSequenceNumberStart = r->endRearSequenceNumberStart;
    settings.endRearSequenceNumberIncrement = r->endRearSequenceNumberIncrement;
    // The ini files were read before the record was applied, so the record normally wins. This
    // switch reverses that for the sequence start and increment.
    if (settings.PresetEndorserSequenceNumberStartNotControlledByApp) {
        settings.endRearSequenceNumberStart = settings.presetSequenceStart;
        settings.endRearSequenceNumberIncrement = settings.presetSequenceIncrement;
    }
    // 3.
    const int32_t doubleDocOption = settings.options & 0x3;
    // The low two bits choose: 1 turns detection on, 2 turns it off, while 0 and 3 keep the ini
    // value. Options of 0x6 give 2 here, so detection is disabled.
    if (doubleDocOption == 1) settings.DISABLEDOUBLEDOCDETECT = 0;
    if (doubleDocOption == 2) settings.DISABLEDOUBLEDOCDETECT = 1;
    // Clears bit 0x4 and leaves the others: 0x6 becomes 0x2.
    if (settings.PRESETENDORSEMENT != 0 || machineType == kMachineTypeLarge) settings.options &= ~0x4;
    // 4.
    if (c0) ReconcileSettingsWithScanner(settings, *c0, options_.trace);
    // 5.
    CDownstreamImager* storage = options_.storage;
    // Stays at ready when there is no storage, so the error handling in steps 10 and 12 has
    // nothing to do.
    int storageResult = kStorageReady;
    const std::string storagePath = text(r->imageStoragePath, sizeof r->imageStoragePath);
    if (storage) {
        // Storage may still be busy with the previous run, so it is stopped and disabled before
        // init.
        if (storage->processing()) storage->stopProcessing();
        storage->disable();
        const bool initialised = storage->init(true);
        storage->setOutputSwitch(static_cast<uint8_t>(settings.OUTPUTTYPE & 0xFF));
        if (!initialised) {
            traceText("downstreamImager could not initialize");
            platform::debugOutput("downstreamImager could not initialize\n");
            // A failed init halts storage only if output is wanted and no folder is known, neither
            // from this record nor from an earlier ready request. Otherwise the later calls get
            // their chance with the known folder.
            if (settings.OUTPUTTYPE != 0 && storagePath.empty() && !storageFolderSet_) storageResult = kStorageHalted;
        }
        // 6.
        if (!storagePath.empty()) {
            storage->setStoragePath(storagePath.c_str());
            storageFolderSet_ = true;
        }
        traceText("Final Storage Directory is " + storage->storageFolder());
    }
    // 7.
    settings.RUNAT30DPM = static_cast<uint8_t>(c0 ? c0->maxDocumentsPerMinute : 0);
    traceText("Transport is running at " + std::to_string(settings.RUNAT30DPM) + "DPM.");
    // 8.
    effective_.enableHopperEmptyEvent = settings.ENABLEHOPPEREMPTYEVENT == 1;
    // These values come after step 4 because the flip and rotate test reads image codes that
    // reconciliation may have switched off. The settings themselves are not overwritten with the
    // results.
    effective_.autoFeedTimeout = GetAutoFeedTimeout(settings, machineType);
    effective_.reportDoubleDocBasedOnLen = GetReportDoubleDocBasedOnLen(settings, machineType);
    effective_.disableStartButton = GetDisableStartButton(settings, machineType);
    effective_.disableDoubleDocDetect = GetDisableDoubleDocDetect(settings, machineType);
    effective_.enableDoubleDocCalibrate = GetEnableDoubleDocCalibrate(settings, machineType);
    effective_.flipRotateEnabled = IsFlipRotateEnabled(settings, c0 ? c0->frontUvSetting : 0);
    effective_.disableFeederEmptyDetect = settings.DISABLEFEEDEREMPTYDETECT;
    if (options_.link) options_.link->setImageSwitches(ini.IMAGECOMPLETE_JPEG_WITHOUT_TIFF != 0, ini.snippetsEarly != 0);
    appState_ = kAppReady;
    // 9.
    const int32_t disableImageOnErrors = ReadDisableImageOnReadyToProcessErrors(options_.writeRoot);
    // 10.
    if (settings.OUTPUTTYPE != 0 && storage) {
        // A halted storage is not asked again; its code falls through to the error branch below.
        if (storageResult != kStorageHalted) {
            char subFolder[kStorageNameChars + 1] = {};
            std::memcpy(subFolder, r->imgImageDirectory, std::min(sizeof r->imgImageDirectory, kStorageNameChars));
            storageResult = storage->readyToProcess(r->imgAnnotate, subFolder, settings.RUNFILENAME, imageFile.c_str());
        }
        // A full disk is only a warning: no exception is raised, and step 12 leaves the images on.
        if (storageResult == kStorageDiskFull) {
            traceText("RQmanager: API_STAT_DISKFULL Error occurred while downstreamImager get ready .");
            RqEvent event;
            event.id = E_WARNING;
            EventWarning record{};
            record.id = E_WARNING;
            record.warningCode = kWarningDiskFull;
            SendEventToApp(event, &record, sizeof record);
        } else if (storageResult != kStorageReady) {
            traceText("RQManager: Error #" + std::to_string(storageResult) +
                      " occurred while downstreamImager get ready");
            // Receipt mode suppresses both events here and leaves just the trace. A failing enable
            // in step 13 differs, as its exception is still sent and only the complete event is
            // held back.
            if (!receiptMode()) ReportStorageReadyError(storageResult);
        }
    }
    // 11.
    settings.outputXML = r->outputXml;
    // 12.
    auto clearGreyImages = [&] {
        // Touches the five grey images only; colour and ultraviolet bitmaps keep their codes.
        for (int i : {kFrontImage1, kFrontImage2, kFrontImage3, kRearImage1, kRearImage2})
            settings.images[i].compressionType = kCompressionOff;
    };
    if (storageResult != kStorageReady && storageResult != kStorageDiskFull && disableImageOnErrors != 0)
        clearGreyImages();
    // 13.
    if (settings.OUTPUTTYPE != 0 && storage) {
        // Tried even if the storage step before it failed. It sees the settings with the grey
        // images already cleared, and a failure here may clear them before the snapshot in step
        // 15.
        const int enableResult = storage->enable(settings);
        if (enableResult != 0) {
            traceText("downstreamImager could not get enabled");
            if (disableImageOnErrors != 0) clearGreyImages();
            traceText("RQManager: Error occurred while downstreamImager enable");
            // The special result is marked by five fives and other failures by five threes. The
            // result itself is in the device field.
            const uint8_t fill = enableResult == kStorageEnableSpecialCode ? 5 : 3;
            const uint8_t bytes[kRqExceptionCodeBytes] = {fill, fill, fill, fill, fill};
            sendException(kScannerAll, 0, enableResult, bytes);
            if (!receiptMode()) sendExceptionComplete(kScannerAll);
        }
    }
    // 14.
    if (options_.switches && options_.switches->EnableHexwicks == 1) {
        // A client that is still loaded has to be shut down first, because the update below sets
        // it up again.
        if (c0 && c0->m_bStatsClientLoaded) {
            traceText("Hexwicks already initialized - shut down before reinitializing");
            if (options_.statistics) options_.statistics->ShutDownClient();
        }
        if (c0 && options_.statistics) HexwicksUpdateWorkstation(*c0, *options_.statistics, options_.trace);
        if (options_.monitor && !options_.monitor->handlerStarted()) options_.monitor->StartExceptionHandler();
    } else if (c0) {
        c0->m_bStatsClientLoaded = false;
    }
    // 15.
    *current_ = settings;
    // Settings and raw record are kept once the caller's settings are final. Steps 16 and 17 work
    // on the copy, so rewriting the endorsement lines does not reach the caller's settings.
    readyRecord_.assign(method.bytes, method.bytes + method.length);
    // 16.
    bool failed = false;
    requestedDevices_ = c0 ? RequestedDevices(*current_, *c0, options_.trace) : 0;
    // A missing callback counts as success. The argument is true for the large machine type.
    const bool queuesReady = !options_.setupImageQueues || options_.setupImageQueues(machineType == kMachineTypeLarge);
    if (!queuesReady) {
        char line[96];
        std::snprintf(line, sizeof line, "RQManager: Error 0x%x occurred during SetRequestedDevices()",
                      kRequestedDevicesError);
        traceText(line);
        sendException(kScannerAll, kRequestedDevicesExceptionType, kRequestedDevicesExceptionDevice,
                      kRequestedDevicesExceptionCode);
        if (!receiptMode()) sendExceptionComplete(kScannerAll);
        // The failure is passed to each controller as a flag; the method is still posted and the
        // manager still becomes ready.
        failed = true;
    }
    // 17.
    if (c0) ParsePresetEndorsementLines(*current_, *c0);
    // 18.
    if (options_.controllers)
        for (auto& c : *options_.controllers) {
            if (!c) continue;
            // Both fields are set before the post, so they are in place by the time the controller
            // acts on the method. Unconnected controllers get it too.
            c->flowFlag = false;
            c->m_bRequestedDevicesFailed = failed;
            c->postMethod(method.bytes, method.length);
        }
    // 19.
    flags_.ready = true;
}

}  // namespace kvmgr
