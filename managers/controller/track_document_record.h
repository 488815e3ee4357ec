// The controller's record of one document in flight, and the document-id
// arithmetic of the track: ids run 1 to 100 cyclically.
#pragma once

#include <array>
#include <cstdint>
#include <ctime>
#include <vector>

#include "interface/link/link_records.h"
#include "managers/imaging/alt_threshold_region.h"

namespace kvmgr {

inline constexpr uint32_t kMaxDocId = 100;
inline constexpr std::size_t kRecordCodeLineBytes = 96;  // 95 characters and the terminator
inline constexpr std::size_t kRecordCodeLines = 3;

constexpr uint32_t nextDocId(uint32_t docId) { return docId >= kMaxDocId ? 1 : docId + 1; }

// The oldest document in flight: fed + 1 - in flight, taken cyclically in 1
// to 100 (0 stands for 100, -1 for 99); the last fed when none is in flight.
constexpr uint32_t docIdBeingRead(uint32_t currentDocIdFed, uint32_t docsInFlight) {
    if (docsInFlight == 0) return currentDocIdFed;
    int64_t id = static_cast<int64_t>(currentDocIdFed) + 1 - static_cast<int64_t>(docsInFlight);
    while (id < 1) id += kMaxDocId;
    return static_cast<uint32_t>(id);
}

// docCompleteStatus bits the controller sets.
inline constexpr uint32_t kDocDeleted = 0x4;
inline constexpr uint32_t kRdrDoubleDocOutsort = 0x4000;  // docRdrStatus
inline constexpr uint32_t kRdrAutoDispose = 0x20000;             // docRdrStatus
inline constexpr uint32_t kRdrIdCard = 0x40000;                  // docRdrStatus
inline constexpr uint32_t kDocDoubleOutsorted = 0x10;
inline constexpr uint32_t kDocImageIncomplete = 0x40;
inline constexpr uint32_t kDocEndorseIncomplete = 0x200;
inline constexpr uint32_t kDocPocketNotHonoured = 0x400;
inline constexpr uint32_t kDocStampIncomplete = 0x800;
inline constexpr uint32_t kDocMicrIncomplete = 0x8000;
inline constexpr uint32_t kDocOcrIncomplete = 0x10000;
inline constexpr uint32_t kDocPageOrTape = 0x80000;
inline constexpr uint32_t kDocNotPrimed = 0x100000;
inline constexpr uint32_t kDocIdCard = 0x200000;

// Where a document's magnetic code line was read.
inline constexpr uint8_t kMicrLineNone = 0;
inline constexpr uint8_t kMicrLineFrontBottom = 1;
inline constexpr uint8_t kMicrLineRearBottom = 2;
// The code-line marks of the flip/rotate check.
enum CodeLineMark : int { kCodeLineFrontBottom = 0, kCodeLineFrontTop, kCodeLineRearBottom, kCodeLineRearTop };

// The renditions a record can hold.
enum RecordImage : int {
    kImgFront1 = 0,
    kImgFront2,
    kImgFront3,
    kImgFront1Alt,
    kImgFront2Alt,
    kImgFrontBmp,
    kImgFrontUvBmp,
    kImgRear1,
    kImgRear2,
    kImgRear1Alt,
    kImgRear2Alt,
    kImgRearBmp,
    kRecordImageCount
};

// One rendition: the buffer is owned by the record and freed when the record
// leaves the list; the size stays for the content dump.
struct RecordImageSlot {
    std::vector<uint8_t> data;
    uint32_t size = 0;
    uint16_t tag = 0;  // the queue-specific word of the item
    bool present = false;
};

// The regions of interest a record holds: as many as one list entry names.
inline constexpr int kRecordAltRegions = 6;

struct TrackDocumentRecord {
    uint16_t docId = 0;
    uint32_t appDocDIN = 0;
    // Reader results.
    bool micrDone = false, ocrDone = false, doubleDocDone = false, doubleDocDetected = false;
    bool autoOutsorted = false, fed = false;
    // States.
    bool readCompleteSent = false, processDocReceived = false, docCompleteSent = false;
    bool receiptDocFed = false, noOcrWanted = false, inException = false, lengthException = false;
    bool receiptCompleted = false, oneDocAheadEndorsement = false, softJam = false;
    bool pocketed = false, jammed = false;
    bool frontImageEventSent = false, rearImageEventSent = false, frontImageOnly = false;
    bool imagesReleased = false, imageFailure = false, autoDisposeQueued = false;
    // With flip/rotate on, the front event waits until the rear renditions
    // are in and the document's orientation is settled.
    bool frontImageDelayed = false;
    // A failed image or OCR band of the document that came before its read
    // complete: the exception is raised once the read complete has gone out,
    // so the exception's flush finds the document shown and completes it
    // rather than dropping it unseen. The first such failure is kept.
    bool failurePending = false;
    uint8_t pendingExceptionType = 0, pendingSecondary = 0;
    uint32_t exceptionCode = 0;

    uint16_t docLength = 0;
    uint16_t lengthTenths = 0;
    // The scanner gave no length for the document (the read failed, or it
    // named no document): its 0 is no measurement and no length check holds it.
    bool lengthUnknown = false;
    bool autoDispose = false;
    // One slot per reader of the reader set-up, and the magnetic line as read
    // with its blanks.
    std::array<std::array<char, kRecordCodeLineBytes>, kRecordCodeLines> codeLine{};
    std::array<uint16_t, kRecordCodeLines> cantReadCount{};
    std::array<uint16_t, kRecordCodeLines> cantReadCount2{};
    std::array<char, kRecordCodeLineBytes> codeLineWithSpaces{};
    uint16_t cantReadWithSpaces = 0;
    std::array<uint32_t, 3> micrWords{};
    // Where the magnetic code line was read (kMicrLine...), the code-line
    // marks the image check found (kCodeLine...) and the flip/rotate decision.
    uint8_t micrCodeLineAt = 0;
    std::array<bool, 4> codeLineMarks{};
    bool flipped = false, rotated = false;
    uint32_t docRdrStatus = 0;
    uint32_t doubleDocBits = 0;
    std::array<uint8_t, 4> doubleDocCalibration{};  // the two bytes, kept twice
    std::vector<uint8_t> doubleDocDetails;           // only while calibrating
    uint32_t numAdcSamples = 0;
    uint32_t endorserSequenceNumber = 0;
    std::tm endorseDate{};

    // Tick counts.
    uint32_t fedTick = 0, readCompleteTick = 0, processDocTick = 0, resumeTick = 0, resumeDelta = 0;
    uint32_t pocketedTick = 0, frontImageTick = 0, rearImageTick = 0;
    std::array<uint32_t, 2> micrTicks{}, ocrTicks{}, doubleDocTicks{};
    std::array<uint32_t, 2> frontImageTicks{}, rearImageTicks{};

    // From M_PROCESSDOC.
    uint16_t pStkPocket = 0;
    uint32_t pImgOptions = 0;
    zqlink::EndorsementParams endorsement{};
    bool hasEndorsement = false;
    // The next-document endorsement kept when the document was fed, and
    // whether M_STARTFLOW gave it.
    zqlink::EndorsementParams nextEndorsement{};
    bool nextEndorsementStored = false, nextEndorsementFromStartFlow = false;
    std::array<uint8_t, zqlink::kAppDocDataSize> appDocData{};
    uint16_t appDocDataLength = 0;

    std::array<RecordImageSlot, kRecordImageCount> images{};

    // Alternate thresholds: the document's regions of interest from the
    // document list, and whether its alternate renditions were rebuilt with
    // them (they then replace its normal renditions).
    int altRegionCount = 0;
    std::array<AltThresholdRegion, kRecordAltRegions> altRegions{};
    bool altRegionsApplied = false;

    uint32_t docCompleteDIN = 0;
    uint32_t docCompleteStatus = 0;
};

// Every field zero, except "pImgOptions", which is -1.
inline void InitDocumentRecord(TrackDocumentRecord& record) {
    record = TrackDocumentRecord{};
    record.pImgOptions = 0xFFFFFFFFu;
}

}  // namespace kvmgr
