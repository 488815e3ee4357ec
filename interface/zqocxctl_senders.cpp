// The senders of the control object that build a method block from the
// properties: one block layout each, bounded copies into every field.
#include <algorithm>
#include <cstring>

#include "interface/link/client_states.h"
#include "interface/link/link_ids.h"
#include "interface/link/link_records.h"
#include "interface/zqocxctl.h"

using zq::PropertyId;
using namespace zqlink;

namespace {

// Names the properties one endorsement is read from, so that fillEndorsement serves both the
// current and the next document.
struct EndorsementSource {
    PropertyId options, position, fontNumber, logoNumber;
    PropertyId line[kEndorsementLines];
};

// The order follows the fields of EndorsementSource. The ids share one type, so a swapped pair
// would still compile and send the wrong property.
constexpr EndorsementSource kNextEndorsement = {
    PropertyId::nextEndRearOptions,
    PropertyId::nextEndRearPosition,
    PropertyId::nextEndRearFontNumber,
    PropertyId::nextEndRearLogoNumber,
    {PropertyId::nextEndRearLine1, PropertyId::nextEndRearLine2, PropertyId::nextEndRearLine3,
     PropertyId::nextEndRearLine4},
};

constexpr EndorsementSource kThisEndorsement = {
    PropertyId::pEndRearOptions,
    PropertyId::pEndRearPosition,
    PropertyId::pEndRearFontNumber,
    PropertyId::pEndRearLogoNumber,
    {PropertyId::pEndRearLine1, PropertyId::pEndRearLine2, PropertyId::pEndRearLine3, PropertyId::pEndRearLine4},
};

// Position, font and logo are cut to 16 bits. Each line's length is the one setText returns for
// it, so text and length are set in one step.
void fillEndorsement(EndorsementParams& target, const zq::PropertyStore& p, const EndorsementSource& source) {
    target.options = p.getLong(source.options);
    target.position = static_cast<int16_t>(p.getLong(source.position));
    target.fontNumber = static_cast<int16_t>(p.getLong(source.fontNumber));
    target.logoNumber = static_cast<int16_t>(p.getLong(source.logoNumber));
    for (size_t i = 0; i < kEndorsementLines; ++i)
        target.lineLength[i] = setText(target.line[i], p.text(source.line[i]));
}

// Gives 0 to 15, or -1 for any other character; 'B' and 'b' both give 11.
int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The MTR command text as bytes, two hexadecimal digits each, at most
// kMtrCommandSize bytes. A single digit left at the end is ignored; the
// bytes end at the first pair that is not two hexadecimal digits.
void hexToBytes(const char* text, uint8_t* out) {
    // The first digit of a pair is tested before the second is read, so the scan never goes past
    // the terminator. "1B4" gives the single byte 0x1B.
    for (size_t i = 0; i < kMtrCommandSize && text[2 * i] != '\0' && text[2 * i + 1] != '\0'; ++i) {
        const int high = hexDigit(text[2 * i]);
        const int low = hexDigit(text[2 * i + 1]);
        // Ends the whole conversion, not just this pair: "1B4G5C" gives 0x1B and drops 5C too. The
        // bytes after it keep the zeros of the caller's block.
        if (high < 0 || low < 0) return;
        out[i] = static_cast<uint8_t>(high << 4 | low);
    }
}

uint32_t sorterId(const zq::PropertyStore& p) { return static_cast<uint32_t>(p.getLong(PropertyId::tSorterId)); }

}  // namespace

void CZqocxCtrl::GoReadyToProcess() {
    const zq::PropertyStore& p = properties_;
    MethodReadyToProcess block{};
    setText(block.rdrFontLoadPath, p.text(PropertyId::iRdrFontLoadPath));
    setText(block.endFontSetup, p.text(PropertyId::iEndFontSetup));
    setText(block.imgImageDirectory, p.text(PropertyId::iImgImageDirectory));
    // Raw bytes, not text; whatever the property does not fill stays zero from block{}.
    p.copyBytes(PropertyId::iImgAnnotate, block.imgAnnotate, kImgAnnotateSize);
    setText(block.imgCarSetupFilePath, p.text(PropertyId::iImgCarSetupFilePath));
    block.mandatoryDevices = p.getLong(PropertyId::iMandatoryDevices);
    block.outputXml = static_cast<int16_t>(p.getLong(PropertyId::iOutputXML));
    block.endorserLines = p.getLong(PropertyId::iEndorserLines);
    block.endRearSequenceNumberStart = p.getLong(PropertyId::iEndRearSequenceNumberStart);
    setText(block.imageStoragePath, p.keptStoragePath());
    block.options = p.getLong(PropertyId::iOptions);
    block.endRearSequenceNumberIncrement = p.getLong(PropertyId::iEndRearSequenceNumberIncrement);
    SendMethodWData(&block, M_READYTOPROCESS);
}

void CZqocxCtrl::ImageEndOfFile() {
    const zq::PropertyStore& p = properties_;
    MethodImageEndOfFile block{};
    block.annotationLength = setText(block.annotation, p.text(PropertyId::tImgEOFAnnotation));
    block.mode = p.getLong(PropertyId::tImgEOFMode);
    setText(block.name, p.text(PropertyId::tImgEOFName));
    SendMethodWData(&block, M_IMAGEENDOFFILE);
}

void CZqocxCtrl::FlowStart(int32_t flowOptions) {
    MethodStartFlow block{};
    // Only the low 16 bits of the options are sent.
    block.flowOptions = static_cast<int16_t>(flowOptions);
    fillEndorsement(block.nextEndRear, properties_, kNextEndorsement);
    // Flowing only once the method is on its way: a refused or lost method
    // leaves the track state as the state machine has it.
    if (SendMethodWData(&block, M_STARTFLOW)) ApplyTrackState(kTrackFlowing);
}

void CZqocxCtrl::ProcessDocument() {
    const zq::PropertyStore& p = properties_;
    MethodProcessDoc block{};
    // The sorter comes from pSorterId here; the other senders that name a sorter use tSorterId.
    block.sorterId = p.getLong(PropertyId::pSorterId);
    fillEndorsement(block.rear, p, kThisEndorsement);
    block.stmpOptions = p.getLong(PropertyId::pStmpOptions);
    block.imgOptions = p.getLong(PropertyId::pImgOptions);
    block.appDocDin = p.getLong(PropertyId::pAppDocDIN);
    block.imgCarDocType = static_cast<int16_t>(p.getLong(PropertyId::pImgCarDocType));
    setText(block.imgFilename, p.text(PropertyId::pImgFilename));
    block.stkPocket = static_cast<int16_t>(p.getLong(PropertyId::pStkPocket));
    // The bytes are copied in any case; the length below tells whether they count. Without pending
    // data it is 0, and otherwise it is the pending length, cut to kAppDocDataSize so that it
    // never exceeds the field.
    p.copyBytes(PropertyId::pAppDocData, block.appDocData, kAppDocDataSize);
    const zq::PendingAppDocData pending = properties_.takePendingAppDocData();
    block.appDocDataLength =
        pending.pending ? static_cast<uint16_t>(std::min<size_t>(pending.length, kAppDocDataSize)) : 0;
    block.flags = kProcessDocFlags;
    fillEndorsement(block.nextEndRear, p, kNextEndorsement);
    // The answer names its document, so that a late one is never taken for a
    // document read after it.
    setProcessDocAnsweredId(block, static_cast<uint16_t>(p.getLong(PropertyId::rRdrDocId)));
    SendMethodWData(&block, M_PROCESSDOC);
}

void CZqocxCtrl::MtrEnter() {
    comms_.Trace("Method to Lanvet: M_MTRENTER");
    MethodMtr block{};
    block.sorterId = sorterId(properties_);
    // The text is converted under the lock, since another thread may be changing it, and sent only
    // after the lock is released: a failed send calls back into the application, which would block
    // on the lock if it used these values there.
    WithMtr([&](MtrValues& mtr) { hexToBytes(mtr.commandText.text(), block.command); });
    SendMethodWData(&block, M_MTRENTER);
}

// The block is built as in MtrEnter, from the same command text; the method id alone tells the two
// apart.
void CZqocxCtrl::MtrExit() {
    comms_.Trace("Method to Lanvet: M_MTREXIT");
    MethodMtr block{};
    block.sorterId = sorterId(properties_);
    WithMtr([&](MtrValues& mtr) { hexToBytes(mtr.commandText.text(), block.command); });
    SendMethodWData(&block, M_MTREXIT);
}

// A command text that is empty or does not start with a hexadecimal pair is still sent, with all
// command bytes zero.
void CZqocxCtrl::MtrSend() {
    MethodMtr block{};
    block.sorterId = sorterId(properties_);
    WithMtr([&](MtrValues& mtr) { hexToBytes(mtr.commandText.text(), block.command); });
    SendMethodWData(&block, M_MTRSEND);
}

void CZqocxCtrl::DisplayLine() {
    MethodDisplayLine block{};
    block.sorterId = sorterId(properties_);
    setText(block.line1, properties_.text(PropertyId::tDspWriteLine1));
    setText(block.line2, properties_.text(PropertyId::tDspWriteLine2));
    SendMethodWData(&block, M_DISPLAYLINE);
}

// There are two sources: the caller's bytes or, with a null pointer or length 0, the bytes kept in
// mtr.binary with the length kept beside them.
void CZqocxCtrl::MtrCommandBinary(const void* data, uint32_t length) {
    MethodMtrCommandBinary block{};
    block.sorterId = sorterId(properties_);
    WithMtr([&](MtrValues& mtr) {
        if (data != nullptr && length > 0) {
            // Longer data is cut to the field. The length is kept for later calls without data: 20
            // bytes passed here make binaryLength 20, while mtr.binary itself is left alone.
            const uint32_t n = std::min<uint32_t>(length, kMtrBinarySize);
            std::memcpy(block.data, data, n);
            mtr.binaryLength = n;
        } else {
            std::memcpy(block.data, mtr.binary.data(), std::min<size_t>(mtr.binary.length(), kMtrBinarySize));
        }
        // Clamped again because binaryLength can also be set from outside through WithMtr, without
        // passing the limit above.
        block.length = std::min<uint32_t>(mtr.binaryLength, kMtrBinarySize);
    });
    SendMethodWData(&block, M_MTRCOMMANDBINARY);
}

void CZqocxCtrl::SetLED() {
    MethodSetLed block{};
    block.sorterId = sorterId(properties_);
    block.ledState = static_cast<int16_t>(properties_.getLong(PropertyId::ledState));
    SendMethodWData(&block, M_SETLED);
}

void CZqocxCtrl::ReadNVMBlock() {
    MethodNvmBlock block{};
    block.sorterId = sorterId(properties_);
    block.blockIndex = static_cast<uint32_t>(properties_.getLong(PropertyId::nvmReadBlockIndex));
    // A read asks for a full block; only a write sends a length of its own.
    block.length = kNvmBlockSize;
    SendMethodWData(&block, M_READNVMBLOCK);
}

void CZqocxCtrl::WriteNVMBlock() {
    MethodNvmBlock block{};
    block.sorterId = sorterId(properties_);
    block.blockIndex = static_cast<uint32_t>(properties_.getLong(PropertyId::nvmWriteBlockIndex));
    // The length is the count copyBytes gives back, so data shorter than a block is sent with its
    // own size, followed by zeros.
    block.length = properties_.copyBytes(PropertyId::nvmWriteData, block.data, kNvmBlockSize);
    SendMethodWData(&block, M_WRITENVMBLOCK);
}
