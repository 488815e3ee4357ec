// The controller's section of a trace dump: its connection facts, every field
// of the documents that finished (the last 100) and of those still in the
// track. A service engineer reconstructs a document's way from it.
#include <array>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>

#include "managers/controller/w_controller.h"

namespace kvmgr {

namespace {

constexpr std::size_t kLineBytes = 1024;

// The names of the completion status bits, in the order they are listed.
constexpr std::array<std::pair<uint32_t, const char*>, 20> kCompletionBits{{
    {0x1, "XPORT_EXCEPTION "},
    {0x2, "Hand_pocketed "},
    {0x4, "Deleted "},
    {0x8, "Outsort "},
    {0x10, "DCS_FEEDCHECK "},
    {0x20, "DCS_HSEM_INCOMPLETE "},
    {0x40, "Image_incomplete "},
    {0x80, "DCS_MFILM_INCOMPLETE "},
    {0x100, "DCS_FEND_INCOMPLETE "},
    {0x200, "Rear_endorser_incomplete "},
    {0x400, "Pocket_incomplete "},
    {0x800, "DCS_FSTAMP_INCOMPLETE "},
    {0x1000, "DCS_RSTAMP_INCOMPLETE "},
    {0x2000, "CAR_incomplete "},
    {0x4000, "DCS_LSEM_INCOMPLETE "},
    {0x8000, "MICR_incomplete "},
    {0x10000, "OCR_incomplete "},
    {0x80000, "Page-sized_document/Tape "},
    {0x100000, "Rear_endorser_line_not_primed "},
    {0x200000, "ID_Card  "},
}};

class DumpText {
public:
    void add(const char* format, ...) __attribute__((format(printf, 2, 3))) {
        char line[kLineBytes];
        va_list args;
        va_start(args, format);
        std::vsnprintf(line, sizeof line, format, args);
        va_end(args);
        text_ += line;
    }
    void raw(const char* text) { text_ += text; }
    std::string take() { return std::move(text_); }

private:
    std::string text_;
};

template <std::size_t N>
std::string textOf(const std::array<char, N>& field) {
    return std::string(field.data(), ::strnlen(field.data(), N));
}

std::string textOf(const char* field, std::size_t size) { return std::string(field, ::strnlen(field, size)); }

int32_t delta(const TrackDocumentRecord& r) {
    return r.processDocTick == 0 ? 0 : static_cast<int32_t>(r.processDocTick - r.readCompleteTick);
}

void times(DumpText& out, const TrackDocumentRecord& r) {
    out.add("E_ReadComplete received @ %d\r\nM_ProcessDoc received   @ %d\r\n           Delta (msec) = %d\r\n",
            static_cast<int>(r.readCompleteTick), static_cast<int>(r.processDocTick), delta(r));
    if (r.resumeTick != 0)
        out.add("\rM_Resume received   @ %d\r\n           ResumeDelta (msec) = %d\r\n", static_cast<int>(r.resumeTick),
                static_cast<int>(r.resumeDelta));
}

// Items shared by both blocks: the code lines, the alternate-threshold and
// orientation lines.
void readerLines(DumpText& out, const TrackDocumentRecord& r) {
    for (std::size_t i = 0; i < kRecordCodeLines; ++i) {
        out.add("codeLine%d=%s\r\n", static_cast<int>(i + 1), textOf(r.codeLine[i]).c_str());
        out.add("cantReadCount%d=%d\r\n", static_cast<int>(i + 1), r.cantReadCount[i]);
    }
    out.add("MICR codeLine with Spaces=%s\r\n", textOf(r.codeLineWithSpaces).c_str());
    // The alternate-threshold regions and the flip/rotate decision belong to
    // the image pipeline, which keeps none of them in the record yet.
    out.raw("MICR R/T Number (if alternate thresholding enabled)=\r\n");
    out.raw("MICR Account Number (if alternate thresholding enabled)=\r\n");
    out.raw("Alternate Thresholding Used (account info found in list)?=No\r\n");
    out.raw("Flip Front/Rear?=No\r\n");
    out.raw("Rotate Top/Bottom?=No\r\n");
}

void endorsementLines(DumpText& out, const zqlink::EndorsementParams& e) {
    out.add("endOptions=%xx\r\n", static_cast<unsigned>(e.options));
    out.add("endPosition=%d\r\n", static_cast<int>(e.position));
    out.add("endFontNumber=%d\r\n", static_cast<int>(e.fontNumber));
    for (std::size_t i = 0; i < zqlink::kEndorsementLines; ++i) {
        out.add("endLineLen%d=%d\r\n", static_cast<int>(i + 1), static_cast<int>(e.lineLength[i]));
        out.add("endorseLine%d=%s\r\n", static_cast<int>(i + 1),
                textOf(e.line[i], zqlink::kEndorsementLineSize).c_str());
    }
}

void codeLinePresence(DumpText& out) {
    // Where the code line was found is the image pipeline's finding; none is
    // kept in the record yet.
    out.raw("MICR (Bottom) Codeline Present = Unknown\r\n");
    out.raw("FrontImg Top Codeline Present      = 0\r\n");
    out.raw("FrontImg Bottom Codeline Present   = 0\r\n");
    out.raw("RearImg Top Codeline Present       = 0\r\n");
    out.raw("RearImg Bottom Codeline Present    = 0\r\n");
}

void imageSizes(DumpText& out, const TrackDocumentRecord& r) {
    out.add("frontImageSize1=%ld frontImageSize2=%ld\r\n", static_cast<long>(r.images[kImgFront1].size),
            static_cast<long>(r.images[kImgFront2].size));
    out.add("rearImageSize1 =%ld rearImageSize2 =%ld\r\n", static_cast<long>(r.images[kImgRear1].size),
            static_cast<long>(r.images[kImgRear2].size));
    out.add("snippetImageSize=%ld\r\n", static_cast<long>(r.images[kImgFront3].size));
}

void processedBlock(DumpText& out, const TrackDocumentRecord& r) {
    out.add("\r\n[ProcessedDocId=%d]", r.docId);
    if (r.inException) out.raw("....................................DOC IS IN AN EXCEPTION");
    out.raw("\r\n");
    times(out, r);
    out.add("Doc Fed Timestamp = %d\r\n", static_cast<int>(r.fedTick));
    out.add("FrontImageEvent Timestamp = %d\r\n", static_cast<int>(r.frontImageTick));
    out.add("RearImageEvent Timestamp = %d\r\n", static_cast<int>(r.rearImageTick));
    out.add("DocPocketed Timestamp = %d\r\n", static_cast<int>(r.pocketedTick));
    out.add("docRdrStatus=%xx %s %s %s\r\n", r.docRdrStatus, (r.docRdrStatus & 0x6) != 0 ? "(Primary feeder)" : "",
            (r.docRdrStatus & 0x20000) != 0 ? "(Page/Tape)" : "", (r.docRdrStatus & 0x4000) != 0 ? "(DDoc)" : "");
    out.add("docLength=%d\r\n", r.docLength);
    readerLines(out, r);
    out.add("numAdcSamples=%d\r\n", static_cast<int>(r.numAdcSamples));
    out.add("endorserSequenceNumber=%d\r\n", static_cast<int>(r.endorserSequenceNumber));
    out.add("appDocDIN=%d\r\n", static_cast<int>(r.appDocDIN));
    out.add("AutoOutsorted?=%s\r\n", r.autoOutsorted ? "YES" : "NO");
    out.add("pStkPocket=%d\r\n", r.pStkPocket);
    out.raw("pImgCarDocType=0\r\n");
    out.add("pImgOptions=%xx\r\n", r.pImgOptions);
    out.raw("pImgFilename=\r\n");
    imageSizes(out, r);
    out.raw("snippetImagePtr=0x\r\n");
    out.add("frontBmpImageSize1=%ld frontBmpImageSize2=%ld rearBmpImageSize1=%ld \r\n",
            static_cast<long>(r.images[kImgFrontBmp].size), static_cast<long>(r.images[kImgFrontUvBmp].size),
            static_cast<long>(r.images[kImgRearBmp].size));
    out.add("One Doc Ahead Endorsement Mode=%s\r\n", r.oneDocAheadEndorsement ? "Enabled" : "Disabled");
    if (r.oneDocAheadEndorsement)
        out.add("Endorsement was received from %s\r\n",
                r.nextEndorsementFromStartFlow ? "FlowStart" : "previous DocProcess");
    endorsementLines(out, r.endorsement);
    out.add("endLogoNumber=%d\r\n", static_cast<int>(r.endorsement.logoNumber));
    out.raw("endLogoPosition=0\r\n");
    out.raw("stmpOptions=0x\r\n");
    out.add("MICR/DDoc Raw Timestamp Start = %d\r\n", static_cast<int>(r.micrTicks[0]));
    out.add("MICR/DDoc Raw Timestamp End   = %d\r\n", static_cast<int>(r.micrTicks[1]));
    out.add("FrontImg Raw Timestamp Start  = %d\r\n", static_cast<int>(r.frontImageTicks[0]));
    out.add("FrontImg Raw Timestamp End    = %d\r\n", static_cast<int>(r.frontImageTicks[1]));
    out.add("RearImg Raw Timestamp Start   = %d\r\n", static_cast<int>(r.rearImageTicks[0]));
    out.add("RearImg Raw Timestamp End     = %d\r\n", static_cast<int>(r.rearImageTicks[1]));
    codeLinePresence(out);
    out.add("docCompleteDIN=%d\r\n", static_cast<int>(r.docCompleteDIN));
    out.add("docCompleteStatus=%xx\r\n", r.docCompleteStatus);
    if (r.docCompleteStatus != 0) out.add("                  [%s]\r\n", CompletionStatusNames(r.docCompleteStatus).c_str());
}

void activeBlock(DumpText& out, const TrackDocumentRecord& r) {
    out.add("\r\n[ActiveDocId=%d]\r\n", r.docId);
    times(out, r);
    out.add("docRdrStatus=%xx\r\n", r.docRdrStatus);
    out.add("docLength=%d\r\n", r.docLength);
    readerLines(out, r);
    out.add("numAdcSamples=%d\r\n", static_cast<int>(r.numAdcSamples));
    out.add("endorserSequenceNumber=%d\r\n", static_cast<int>(r.endorserSequenceNumber));
    out.add("appDocDIN=%d\r\n", static_cast<int>(r.appDocDIN));
    out.add("appDocDataLen=%d\r\n", r.appDocDataLength);
    out.add("appDocData=%s\r\n",
            textOf(reinterpret_cast<const char*>(r.appDocData.data()), r.appDocData.size()).c_str());
    out.add("pStkPocket=%d\r\n", r.pStkPocket);
    out.raw("pImgCarDocType=0\r\n");
    out.add("pImgOptions=%xx\r\n", r.pImgOptions);
    out.raw("pImgFilename=\r\n");
    imageSizes(out, r);
    out.add("One Doc Ahead Endorsement Mode=%s\r\n", r.oneDocAheadEndorsement ? "Enabled" : "Disabled");
    out.add("frontBmpImageSize1=%ld frontBmpImageSize2=%ld rearBmpImageSize1=%ld\r\n",
            static_cast<long>(r.images[kImgFrontBmp].size), static_cast<long>(r.images[kImgFrontUvBmp].size),
            static_cast<long>(r.images[kImgRearBmp].size));
    if (r.oneDocAheadEndorsement)
        out.add("Endorsement was received from %s\r\n",
                r.nextEndorsementFromStartFlow ? "FlowStart" : "previous DocProcess");
    endorsementLines(out, r.endorsement);
    out.raw("stmpOptions=0x\r\n");
    codeLinePresence(out);
    out.add("docCompleteDIN=%d\r\n", static_cast<int>(r.docCompleteDIN));
    out.add("docCompleteStatus=%xx\r\n", r.docCompleteStatus);
}

}  // namespace

std::string CompletionStatusNames(uint32_t status) {
    std::string names;
    for (const auto& [bit, name] : kCompletionBits)
        if ((status & bit) != 0) names += name;
    return names;
}

std::string CWController::dumpContent() const {
    DumpText out;
    out.raw("\r\n\r\n>>>>>>>>>>>>>>>>>> Quindle Controller Content <<<<<<<<<<<<<<<<<<<<<\r\n\r\n");
    out.add("Sorter Id: %d, Quindle state: %d, KVI Client loaded: %s \r\n", static_cast<int>(m_SorterId),
            static_cast<int>(m_SorterState.load()), m_bStatsClientLoaded != 0 ? "True" : "False");
    const std::string serial = textOf(m_SerialNumber, sizeof m_SerialNumber);
    if (static_cast<int32_t>(m_SorterId) < 0)
        out.raw("Sorter Serial #: N/A\r\n Sorter IPAddress: N/A\r\n");
    else if (m_bConnected.load() != 0)
        out.add("Sorter Serial #: %s\r\n", serial.c_str());
    else
        out.add("Sorter Serial #: %s\r\nSorter IPAddress: N/A\r\n", serial.c_str());
    out.raw(m_bConnected.load() != 0 ? "\r\nQuindle connection state: connected"
                                     : "\r\nQuindle connection state: disconnected");
    out.add("\r\nQuindle: ReplayingStates=0x%X, AppConnected=0x%X, DeviceWasDetached=0x%X, DeviceIsAttached=0x%X",
            static_cast<unsigned>(ReplayingStates.load()),
            static_cast<unsigned>(context_.appConnected ? context_.appConnected() : true),
            static_cast<unsigned>(connection_->deviceWasDetached()),
            static_cast<unsigned>(connection_->deviceIsAttached()));
    // The finishing threads change the ring and the list only under this
    // lock, and nothing below takes it again.
    std::lock_guard<platform::CriticalSection> lock(DocumentListLock);
    out.raw("\r\n\r\nProcessed Document List:\r\n");
    for (const TrackDocumentRecord& r : processedDocuments()) processedBlock(out, r);
    out.raw("\r\nActive Document List:\r\n");
    for (const TrackDocumentRecord& r : m_DocumentList) activeBlock(out, r);
    return out.take();
}

}  // namespace kvmgr
