// Turning the manager's events into properties and callbacks, one event at a
// time on the event thread. Every number taken from a record that sizes a
// copy or addresses memory is bounded first: the record comes from the
// manager, not from this library.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "interface/callbacks.h"
#include "interface/code_line_remap.h"
#include "interface/link/image_slots.h"
#include "interface/link/link_ids.h"
#include "interface/link/link_records.h"
#include "interface/zqocxctl.h"

using zq::PropertyId;
using namespace zqlink;

// The English text of each warning code the device reports.
extern const char* const ZQWarningText[];
const char* const ZQWarningText[] = {
    "     ",
    "Image Slowing Track",
    "Sensor Dirty",
    "HSEM Ribbon Retry",
    "HSEM Attention",
    "HSEM Ribbon Low",
    "HSEM Cover Open",
    "HSEM Module Up",
    "Doc Removed View 1",
    "Doc Removed Manual Drop",
    "Doc Removed View 2",
    "Microfilm Cover Open",
    "Microfilm Drawer Open",
    "Microfilm Lamp Life",
    "Microfilm Film Low",
    "View 2 Window Open",
    "Microfilm Skip Stop",
    "MJE Front Ink Low",
    "MJE Rear Ink Low",
    "Clean Front MJE",
    "Clean Rear MJE",
    "Feedcheck",
    "Master Printer Q Full",
    "CAR Module Not Processing Amounts",
    "Track Doc Queue Full",
    "Image Storage Disk Full",
    "Doc Inserted View 2",
};

namespace {

constexpr uint16_t kWarningTableCodes = 27;
// Codes in this range carry their own text in the record.
constexpr uint16_t kOwnTextWarningFirst = 256;
constexpr uint16_t kOwnTextWarningLast = 511;

// Each image pointer property, its size, its ring and the pair of the record.
struct ImageProperty {
    PropertyId pointer;
    PropertyId size;
    ImageTypeNumbers type;
};

constexpr ImageProperty kImageProperties[] = {
    {PropertyId::img1FrontPtr, PropertyId::img1FrontSize, kImageFront1},
    {PropertyId::img1RearPtr, PropertyId::img1RearSize, kImageRear1},
    {PropertyId::img2FrontPtr, PropertyId::img2FrontSize, kImageFront2},
    {PropertyId::img2RearPtr, PropertyId::img2RearSize, kImageRear2},
    {PropertyId::imgSnippetPtr, PropertyId::imgSnippetSize, kImageFront3},
    {PropertyId::imgFrontColorPtr, PropertyId::imgFrontColorSize, kImageFrontColourBmp},
    {PropertyId::imgRearColorPtr, PropertyId::imgRearColorSize, kImageRearColourBmp},
    {PropertyId::imgFrontUVPtr, PropertyId::imgFrontUVSize, kImageFrontUvBmp},
};

template <typename Record>
Record readRecord(const uint8_t* bytes) {
    static_assert(sizeof(Record) <= CTRKCOMMS::kEventBufferSize);
    Record record;
    std::memcpy(&record, bytes, sizeof record);
    return record;
}

// A text field of a record into a text property: never past the field, even
// when the manager left it unterminated.
template <size_t N>
void takeText(zq::PropertyStore& p, PropertyId id, const char (&field)[N]) {
    const std::string text(getText(field));
    p.setText(id, text.c_str());
}

// The byte properties that events fill keep whatever their records carry.
static_assert(zq::propertyInfo(PropertyId::rDoubleDocAdcs).limit == kDoubleDocDataSize);
static_assert(zq::propertyInfo(PropertyId::cAppDocData).limit == kAppDocDataSize);
static_assert(zq::propertyInfo(PropertyId::nvmReadEventData).limit == kNvmBlockSize);

void takeCodeLines(zq::PropertyStore& p, const DocumentRead& read, bool remap) {
    static constexpr PropertyId kLines[] = {PropertyId::rRdr1CodeLine, PropertyId::rRdr2CodeLine,
                                            PropertyId::rRdr3CodeLine};
    static constexpr PropertyId kCounts[] = {PropertyId::rRdr1CantReadCount, PropertyId::rRdr2CantReadCount,
                                             PropertyId::rRdr3CantReadCount};
    p.setLong(PropertyId::rRdrDocLength, read.docLength);
    for (size_t i = 0; i < kCodeLineReaders; ++i) {
        // Translated before it is stored: a reader never sees it half done.
        std::string line(getText(read.reader[i].codeLine));
        if (remap) prandek::RemapCodeLineIn(line.data());
        p.setText(kLines[i], line.c_str());
        p.setLong(kCounts[i], read.reader[i].cantReadCount);
    }
    p.setLong(PropertyId::rRdrDocStatus, static_cast<int32_t>(read.docStatus));
}

}  // namespace

void CZqocxCtrl::ClearImageProperties() {
    for (const ImageProperty& image : kImageProperties) {
        properties_.setImage(image.pointer, 0);
        properties_.setLong(image.size, 0);
    }
}

void CZqocxCtrl::UnmapImages() {
    // The pointers go before the memory they point into.
    ClearImageProperties();
    comms_.DisconnectFromOIM();
}

void CZqocxCtrl::SetImage(PropertyId pointer, PropertyId size, ImageTypeNumbers type, uint32_t slot,
                          uint32_t recordSize) {
    uint32_t bytes = recordSize;
    const uint8_t* address = comms_.ImageAddress(type, slot, &bytes);
    properties_.setImage(pointer, reinterpret_cast<intptr_t>(address));
    properties_.setLong(size, address ? static_cast<int32_t>(bytes) : 0);
}

void CZqocxCtrl::ReplyRepassVerify() {
    MethodRepassVerify block{};
    block.echoWord = repassWord_;
    setText(block.codeLine, repassCodeLine_);
    if (properties_.getLong(PropertyId::pupRemapCharsAbove80Hex) != 0) prandek::RemapCodeLineOut(block.codeLine);
    SendMethodWData(&block, M_REPASSVERIFY);
}

void CZqocxCtrl::HandleEvent(int eventId, const uint8_t* record) {
    zq::PropertyStore& p = properties_;
    const bool remap = p.getLong(PropertyId::pupRemapCharsAbove80Hex) != 0;
    const bool imageCapable =
        (static_cast<uint32_t>(p.getLong(PropertyId::cfgDevicesFitted)) & kDevicesFittedImageCapable) != 0;

    switch (eventId) {
        case E_POWERINGUP:
            comms_.Trace("CZqocxCtrl::ProcessEvents E_POWERINGUP");
            comms_.TraceF("CTRKCOMMS::ProcessEvents containerForgotEvent=%d", 0);
            comms_.TraceF("CTRKCOMMS::ProcessEvents m_ucUnreliableContainer=%d", 0);
            comms_.TraceF("CTRKCOMMS::ProcessEvents m_ucEventInProgress=%d", 0);
            comms_.TraceF("CTRKCOMMS::ProcessEvents eventInProgress=%d", 1);
            prandek::FirePoweringUp();
            return;
        case E_POWEREDUP: {
            const auto r = readRecord<EventPoweredUp>(record);
            p.setLong(PropertyId::cfgNumPockets, r.numPockets);
            p.setLong(PropertyId::cfgDevicesFitted, static_cast<int32_t>(r.devicesFitted));
            if (r.devicesFitted & kDevicesFittedSml) comms_.ConnectToSML();
            comms_.Trace("CZqocxCtrl::ProcessEvents E_POWEREDUP");
            prandek::FirePoweredUp();
            return;
        }
        case E_POWEREDDOWN:
            comms_.Trace("CZqocxCtrl::ProcessEvents E_POWEREDDOWN");
            comms_.SetOwnerProcessId(0);
            prandek::FirePoweredDown();
            return;
        case E_READYING: prandek::FireReadying(); return;
        case E_READYTOPROCESS:
            comms_.Trace("ProcessEvents: E_READYTOPROCESS");
            if (imageCapable) {
                UnmapImages();
                comms_.ConnectToOIM();
            }
            prandek::FireReadyToProcess();
            return;
        case E_IDLE:
            comms_.Trace("ProcessEvents: E_IDLE");
            UnmapImages();
            prandek::FireIdle();
            return;
        case E_HOPPEREMPTY: prandek::FireHopperEmpty(); return;
        case E_MACHINEDEAD: prandek::FireMachineDead(); return;
        case E_FLOWSTOPPED: prandek::FireFlowStopped(); return;
        case E_DOCREADCOMPLETE: {
            const auto r = readRecord<EventDocReadComplete>(record);
            p.setLong(PropertyId::rSorterId, static_cast<int32_t>(r.sorterId));
            p.setLong(PropertyId::rRdrDocId, r.docId);
            takeCodeLines(p, r.read, remap);
            p.setBytes(PropertyId::rDoubleDocAdcs, r.doubleDocAdcs, kDoubleDocDataSize);
            p.setLong(PropertyId::rEndRearSequenceNumber, static_cast<int32_t>(r.endRearSequenceNumber));
            prandek::FireDocReadComplete();
            return;
        }
        case E_PROCESSDOCCOMPLETE: {
            const auto r = readRecord<EventProcessDocComplete>(record);
            p.setLong(PropertyId::cSorterId, static_cast<int32_t>(r.sorterId));
            p.setLong(PropertyId::cDocCompleteDevInfo, r.docCompleteDevInfo);
            p.setLong(PropertyId::cAppDocDIN, r.appDocDin);
            p.setLong(PropertyId::cStkPocket, r.stkPocket);
            const uint32_t length = static_cast<uint32_t>(std::clamp<int>(r.appDocDataLength, 0, static_cast<int>(kAppDocDataSize)));
            p.setBytes(PropertyId::cAppDocData, r.appDocData, length);
            p.setLong(PropertyId::cEndRearSequenceNumber, static_cast<int32_t>(r.endRearSequenceNumber));
            prandek::FireDocComplete();
            // Only now: the application has seen its document complete.
            SendMethod(M_DOCCOMPLETEACK);
            return;
        }
        case E_EXCEPTIONINPROGRESS: {
            const auto r = readRecord<EventExceptionInProgress>(record);
            p.setLong(PropertyId::epSorterId, static_cast<int32_t>(r.sorterId));
            p.setLong(PropertyId::epExceptionType, r.exceptionType);
            p.setLong(PropertyId::epExceptionDevice, r.exceptionDevice);
            const uint8_t* c = r.exceptionCode;
            char hex[2 * kExceptionCodeSize + 1];
            std::snprintf(hex, sizeof hex, "%02x%02x%02x%02x%02x", c[0], c[1], c[2], c[3], c[4]);
            p.setText(PropertyId::epExceptionCode, hex);
            comms_.TraceF("CZqocxCtrl::ProcessEvents E_EXCEPTIONINPROGRESS =0x%2.2x%2.2x%2.2x%2.2x%2.2x", c[0], c[1],
                          c[2], c[3], c[4]);
            prandek::FireExceptionInProgress();
            return;
        }
        case E_EXCEPTIONCOMPLETE: {
            const auto r = readRecord<EventExceptionComplete>(record);
            p.setLong(PropertyId::ecSorterId, static_cast<int32_t>(r.sorterId));
            comms_.Trace("CZqocxCtrl::ProcessEvents E_EXCEPTIONCOMPLETE");
            prandek::FireExceptionComplete();
            return;
        }
        case E_WARNING: {
            const auto r = readRecord<EventWarning>(record);
            p.setLong(PropertyId::wAlert, r.warningCode);
            const auto code = static_cast<uint16_t>(r.warningCode);
            if (code < kWarningTableCodes) {
                p.setText(PropertyId::wAlertEnglishText, ZQWarningText[code]);
            } else if (code >= kOwnTextWarningFirst && code <= kOwnTextWarningLast) {
                takeText(p, PropertyId::wAlertEnglishText, r.text);
            } else {
                char bad[32];
                std::snprintf(bad, sizeof bad, "Bad Warning %d", static_cast<int>(r.warningCode));
                p.setText(PropertyId::wAlertEnglishText, bad);
            }
            prandek::FireWarning();
            return;
        }
        case E_MTRENTERED: {
            const auto r = readRecord<EventMtrState>(record);
            comms_.TraceF("CZqocxCtrl::ProcessEvents from Lanvet: E_MTRENTERED m_eSorterId=%d",
                          static_cast<int>(r.sorterId));
            if (imageCapable) {
                UnmapImages();
                comms_.ConnectToOIM();
            }
            prandek::FireMTREntered();
            return;
        }
        case E_MTREXITED: {
            const auto r = readRecord<EventMtrState>(record);
            comms_.TraceF("CZqocxCtrl::ProcessEvents from Lanvet: E_MTREXITED m_eSorterId=%d",
                          static_cast<int>(r.sorterId));
            UnmapImages();
            prandek::FireMTRExited();
            return;
        }
        case E_MTRRESPONSE: {
            const auto r = readRecord<EventMtrResponse>(record);
            p.setLong(PropertyId::tSorterId, static_cast<int32_t>(r.sorterId));
            static constexpr char kDigits[] = "0123456789abcdef";
            char hex[2 * kMtrCommandSize + 1];
            for (size_t i = 0; i < kMtrCommandSize; ++i) {
                hex[2 * i] = kDigits[r.response[i] >> 4];
                hex[2 * i + 1] = kDigits[r.response[i] & 0xF];
            }
            hex[2 * kMtrCommandSize] = '\0';
            WithMtr([&](MtrValues& mtr) { mtr.responseText.assign(hex); });
            prandek::FireMTRResponse();
            return;
        }
        case E_REPASSVERIFY: {
            const auto r = readRecord<EventRepassVerify>(record);
            takeCodeLines(p, r.firstRead, remap);
            repassWord_ = r.echoWord;
            repassCodeLine_ = std::string(getText(r.codeLine));
            ReplyRepassVerify();
            return;
        }
        case E_MAKEREADYTOFLOWCOMPLETE: prandek::FireMakeReadyToFlowComplete(); return;
        case E_DOCIMAGECOMPLETE: {
            const auto r = readRecord<EventDocImageComplete>(record);
            ClearImageProperties();
            p.setLong(PropertyId::imgDocId, 0);
            p.setLong(PropertyId::imgSorterId, static_cast<int32_t>(r.sorterId));
            p.setLong(PropertyId::imgDocId, r.docId);
            for (const ImageProperty& image : kImageProperties) {
                const ImageRef ref = docImageRef(r, image.type);
                if (ref.size != 0) SetImage(image.pointer, image.size, image.type, ref.slot, ref.size);
            }
            prandek::FireDocImageComplete();
            return;
        }
        case E_DOCIMAGESNIPPETCOMPLETE: {
            const auto r = readRecord<EventDocImageSnippetComplete>(record);
            p.setImage(PropertyId::imgSnippetPtr, 0);
            p.setLong(PropertyId::imgSnippetSize, 0);
            if (r.size != 0) SetImage(PropertyId::imgSnippetPtr, PropertyId::imgSnippetSize, kImageFront3, r.slot, r.size);
            prandek::FireDocImageSnippetComplete();
            return;
        }
        case E_CONNECTED: {
            const auto r = readRecord<EventConnected>(record);
            p.setLong(PropertyId::tSorterId, static_cast<int32_t>(r.sorterId));
            takeText(p, PropertyId::tSerialNumber0, r.serialNumber[0]);
            p.setLong(PropertyId::cfgNumPockets, r.numPockets);
            p.setLong(PropertyId::cfgDevicesFitted, static_cast<int32_t>(r.devicesFitted));
            // The sorter id indexes the five serial numbers; one beyond them
            // has none.
            const std::string serial =
                r.sorterId < kSerialNumbers ? std::string(getText(r.serialNumber[r.sorterId])) : std::string();
            comms_.TraceF("CZqocxCtrl::ProcessEvents from Lanvet: E_CONNECTED m_tSorterId=%d SN=%s",
                          static_cast<int>(r.sorterId), serial.c_str());
            prandek::FireConnected();
            return;
        }
        case E_DISCONNECTED: {
            const auto r = readRecord<EventDisconnected>(record);
            p.setLong(PropertyId::tSorterId, static_cast<int32_t>(r.sorterId));
            takeText(p, PropertyId::tSerialNumber0, r.serialNumber[0]);
            const std::string serial =
                r.sorterId < kSerialNumbers ? std::string(getText(r.serialNumber[r.sorterId])) : std::string();
            comms_.TraceF("CZqocxCtrl::ProcessEvents from Lanvet: E_DISCONNECTED m_tSorterId=%d SN=%s",
                          static_cast<int>(r.sorterId), serial.c_str());
            prandek::FireDisconnected();
            return;
        }
        case E_MTRRESPONSEBINARY: {
            const auto* r = reinterpret_cast<const EventMtrResponseBinary*>(record);
            uint32_t length;
            std::memcpy(&length, record + offsetof(EventMtrResponseBinary, length), sizeof length);
            // The length also sizes a later binary send of the stored data,
            // so it never claims more than the holder keeps.
            WithMtr([&](MtrValues& mtr) {
                mtr.binaryLength = std::min<uint32_t>(length, kMtrBinarySize);
                CopyBytesIn(kMtrBinarySize, length, mtr.binary, r->data);
            });
            prandek::FireMTRResponseBinary();
            return;
        }
        case E_NVMREADCOMPLETE: {
            const auto* r = reinterpret_cast<const EventNvmReadComplete*>(record);
            uint32_t blockIndex, length;
            std::memcpy(&blockIndex, record + offsetof(EventNvmReadComplete, blockIndex), sizeof blockIndex);
            std::memcpy(&length, record + offsetof(EventNvmReadComplete, length), sizeof length);
            p.setLong(PropertyId::nvmReadEventBlockIndex, static_cast<int32_t>(blockIndex));
            p.setBytes(PropertyId::nvmReadEventData, r->data, length);
            prandek::FireNVMReadComplete();
            return;
        }
        // Events an application cannot see.
        case E_BLACKBANDEVENT:
        case E_DOCREJECTED:
        case E_MICROFILMSLEWCOMPLETE:
        case E_BUTTON:
        case E_RECOVERYCOMPLETE:
        case E_MICROFILMLENGTHAVAILABLE:
        case E_CLICAPTURED:
        case E_MICROFILMSKIP:
        case 34:  // configuration text
        case 35: return;
        default: HandleUnknownEvent(eventId); return;
    }
}
