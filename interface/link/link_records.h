// Records of the application link, byte for byte as both ends lay them out:
// the "ZQMEMORY" block with its two rings, the "TRKSTATUSMEMORY" status block,
// the properties block, and every method parameter block and event record that
// travels through the rings. Little-endian, packed, no padding; every record
// begins with its 32-bit id, of which readers use the low 16 bits.
//
// The records live in shared memory and never carry a pointer: where a field
// refers to memory it holds an offset or a slot number.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "interface/link/link_ids.h"
#include "interface/link/link_objects.h"

namespace zqlink {

// ---------------------------------------------------------------------------
// Fixed fields
// ---------------------------------------------------------------------------

// A text field of N bytes holds at most N - 1 characters and a terminator.
// Returns the stored length, for the fields that travel with a length word.
template <size_t N>
inline uint16_t setText(char (&field)[N], std::string_view text) {
    static_assert(N > 0);
    const size_t n = std::min(text.size(), N - 1);
    std::memcpy(field, text.data(), n);
    field[n] = '\0';
    return static_cast<uint16_t>(n);
}

// A text field written by the peer, read without trusting its terminator.
template <size_t N>
inline std::string_view getText(const char (&field)[N]) {
    return {field, ::strnlen(field, N)};
}

// The id at the start of a record: the low 16 bits, as a signed number.
inline int16_t recordId(const void* record) {
    uint32_t word;
    std::memcpy(&word, record, sizeof word);
    return static_cast<int16_t>(word & 0xFFFFu);
}

#pragma pack(push, 1)

// ---------------------------------------------------------------------------
// "ZQMEMORY"
// ---------------------------------------------------------------------------

inline constexpr uint32_t kRingSlots = 10;
inline constexpr size_t kEventSlotSize = 7782;
inline constexpr size_t kMethodSlotSize = 6156;
inline constexpr size_t kAppModulePathSize = 260;

// The index words sit at 4-byte aligned offsets so that they can be loaded and
// stored atomically in a mapping that starts on a page (see link_ring.h).
struct ZqLinkBlock {
    uint8_t eventSlots[kRingSlots][kEventSlotSize];    // written by the manager
    uint32_t eventWriteIndex;                          // manager
    uint32_t eventReadIndex;                           // Prandek
    uint8_t methodSlots[kRingSlots][kMethodSlotSize];  // written by Prandek
    uint32_t methodWriteIndex;                         // Prandek
    uint32_t methodReadIndex;                          // manager
    uint32_t managerProcessId;
    uint32_t appProcessId;  // the owner of the device; 0 = no owner
    char appModulePath[kAppModulePathSize];
};
static_assert(sizeof(ZqLinkBlock) == kZqMemorySize);
static_assert(offsetof(ZqLinkBlock, eventSlots) == 0);
static_assert(offsetof(ZqLinkBlock, eventWriteIndex) == 77820);
static_assert(offsetof(ZqLinkBlock, eventReadIndex) == 77824);
static_assert(offsetof(ZqLinkBlock, methodSlots) == 77828);
static_assert(offsetof(ZqLinkBlock, methodWriteIndex) == 139388);
static_assert(offsetof(ZqLinkBlock, methodReadIndex) == 139392);
static_assert(offsetof(ZqLinkBlock, managerProcessId) == 139396);
static_assert(offsetof(ZqLinkBlock, appProcessId) == 139400);
static_assert(offsetof(ZqLinkBlock, appModulePath) == 139404);
static_assert(offsetof(ZqLinkBlock, eventWriteIndex) % 4 == 0 &&
              offsetof(ZqLinkBlock, eventReadIndex) % 4 == 0 &&
              offsetof(ZqLinkBlock, methodWriteIndex) % 4 == 0 &&
              offsetof(ZqLinkBlock, methodReadIndex) % 4 == 0);

// ---------------------------------------------------------------------------
// "TRKSTATUSMEMORY"
// ---------------------------------------------------------------------------

enum LinkStatusFlags : uint32_t {
    kStatusHopperEmpty = 0x1,
    kStatusIdCardPresent = 0x2,
};

// The version and device type the USB manager reports.
inline constexpr uint16_t kManagerVersionMajor = 9;
inline constexpr uint16_t kManagerVersionMinor = 3;
inline constexpr uint16_t kManagerVersionPatch = 3;
inline constexpr uint16_t kManagerVersionBuild = 1;
inline constexpr uint32_t kUsbManagerDeviceType = 7;

// The two leading words: 1 from a manager; 3 in the record the library uses in
// place of a status block that it cannot open.
inline constexpr uint32_t kStatusLeadWordManager = 1;
inline constexpr uint32_t kStatusLeadWordSubstitute = 3;

struct ZqStatusRecord {
    uint32_t leadWord0;
    uint32_t leadWord1;
    uint16_t versionMajor;
    uint16_t versionMinor;
    uint16_t versionPatch;
    uint16_t versionBuild;
    uint32_t deviceType;
    uint32_t flags;  // LinkStatusFlags; one aligned word, read without a lock
    uint8_t reserved[42];
};
static_assert(sizeof(ZqStatusRecord) == kTrkStatusMemorySize);
static_assert(offsetof(ZqStatusRecord, leadWord1) == 4);
static_assert(offsetof(ZqStatusRecord, versionMajor) == 8);
static_assert(offsetof(ZqStatusRecord, versionMinor) == 10);
static_assert(offsetof(ZqStatusRecord, versionPatch) == 12);
static_assert(offsetof(ZqStatusRecord, versionBuild) == 14);
static_assert(offsetof(ZqStatusRecord, deviceType) == 16);
static_assert(offsetof(ZqStatusRecord, flags) == 20);
static_assert(offsetof(ZqStatusRecord, reserved) == 24);

constexpr ZqStatusRecord usbManagerStatusRecord() {
    return {kStatusLeadWordManager, kStatusLeadWordManager, kManagerVersionMajor,
            kManagerVersionMinor,   kManagerVersionPatch,   kManagerVersionBuild,
            kUsbManagerDeviceType,  0,                      {}};
}

constexpr ZqStatusRecord substituteStatusRecord() {
    return {kStatusLeadWordSubstitute, kStatusLeadWordSubstitute, 0, 0, 0, 0, 0, 0, {}};
}

// ---------------------------------------------------------------------------
// "PRANDEKPROPERTIESMEMORY"
// ---------------------------------------------------------------------------

inline constexpr size_t kPropertiesPathSize = 780;
inline constexpr uint32_t kPropertiesValid = 1;

struct PrandekPropertiesBlock {
    uint32_t valid;  // kPropertiesValid once written
    char configPath[kPropertiesPathSize];
    char writePath[kPropertiesPathSize];
    char imageStoragePath[kPropertiesPathSize];
};
static_assert(sizeof(PrandekPropertiesBlock) == kPropertiesMemorySize);
static_assert(offsetof(PrandekPropertiesBlock, configPath) == 4);
static_assert(offsetof(PrandekPropertiesBlock, writePath) == 784);
static_assert(offsetof(PrandekPropertiesBlock, imageStoragePath) == 1564);

// ---------------------------------------------------------------------------
// Parts shared by several records
// ---------------------------------------------------------------------------

inline constexpr size_t kEndorsementLines = 4;
inline constexpr size_t kEndorsementLineSize = 95;  // a text[95] with a length word

// One endorsement: options, placement and four lines of text.
struct EndorsementParams {
    int32_t options;
    int16_t position;
    int16_t fontNumber;
    int16_t logoNumber;
    int16_t unused10;
    uint16_t lineLength[kEndorsementLines];
    char line[kEndorsementLines][kEndorsementLineSize];
};
static_assert(sizeof(EndorsementParams) == 400);
static_assert(offsetof(EndorsementParams, position) == 4);
static_assert(offsetof(EndorsementParams, fontNumber) == 6);
static_assert(offsetof(EndorsementParams, logoNumber) == 8);
static_assert(offsetof(EndorsementParams, lineLength) == 12);
static_assert(offsetof(EndorsementParams, line) == 20);

inline constexpr size_t kCodeLineSize = 96;
inline constexpr size_t kCodeLineReaders = 3;

struct CodeLineRead {
    char codeLine[kCodeLineSize];
    int16_t cantReadCount;  // characters the reader could not read
};
static_assert(sizeof(CodeLineRead) == 98);

// The result of reading one document: length, three code lines, status.
struct DocumentRead {
    int16_t docLength;
    CodeLineRead reader[kCodeLineReaders];
    uint32_t docStatus;
};
static_assert(sizeof(DocumentRead) == 300);
static_assert(offsetof(DocumentRead, reader) == 2);
static_assert(offsetof(DocumentRead, docStatus) == 296);

// ---------------------------------------------------------------------------
// Method records, written by Prandek into the method ring
// ---------------------------------------------------------------------------

// M_POWERDOWN, M_STOPFLOW, M_ACCEPT, M_DOCCOMPLETEACK, M_RESUME,
// M_MAKEREADYTOFLOW, M_MAKEREADYTOFLOWTERMINATE, M_READSTART and every other
// method without data.
struct MethodIdOnly {
    uint32_t id;
};
static_assert(sizeof(MethodIdOnly) == kIdOnlyRecordSize);

inline constexpr size_t kPowerUpTextSize = 260;

struct MethodPowerUp {  // M_POWERUP
    uint32_t id;
    char sorterIdentifier[kPowerUpTextSize];
    char ipAddressBase[kPowerUpTextSize];
    int32_t baseNetworkPortNumber;
};
static_assert(sizeof(MethodPowerUp) == methodRecordSize(M_POWERUP));
static_assert(offsetof(MethodPowerUp, sorterIdentifier) == 4);
static_assert(offsetof(MethodPowerUp, ipAddressBase) == 264);
static_assert(offsetof(MethodPowerUp, baseNetworkPortNumber) == 524);

inline constexpr size_t kImgAnnotateSize = 128;
inline constexpr size_t kReadyReservedSize = 1000;

// Fields named unusedNNN (NNN their offset) are not filled by the library and
// stay zero.
struct MethodReadyToProcess {  // M_READYTOPROCESS
    uint32_t id;
    char rdrFontLoadPath[256];
    int16_t unused260;
    char endFontSetup[256];
    int32_t unused518;
    char imgImageDirectory[9];
    uint8_t imgAnnotate[kImgAnnotateSize];
    char imgCarSetupFilePath[256];
    uint8_t unused915;
    char unused916[256];
    char unused1172[128];
    int32_t unused1300;
    int32_t unused1304;
    int32_t unused1308;
    int32_t unused1312;
    int32_t mandatoryDevices;
    int32_t unused1320;
    char unused1324[32];
    char unused1356[16];
    int16_t outputXml;
    uint16_t unused1374;
    uint8_t unused1376[kReadyReservedSize];
    int32_t endorserLines;
    int32_t endRearSequenceNumberStart;
    char imageStoragePath[256];
    int32_t options;
    int32_t endRearSequenceNumberIncrement;
};
static_assert(sizeof(MethodReadyToProcess) == methodRecordSize(M_READYTOPROCESS));
static_assert(offsetof(MethodReadyToProcess, rdrFontLoadPath) == 4);
static_assert(offsetof(MethodReadyToProcess, unused260) == 260);
static_assert(offsetof(MethodReadyToProcess, endFontSetup) == 262);
static_assert(offsetof(MethodReadyToProcess, unused518) == 518);
static_assert(offsetof(MethodReadyToProcess, imgImageDirectory) == 522);
static_assert(offsetof(MethodReadyToProcess, imgAnnotate) == 531);
static_assert(offsetof(MethodReadyToProcess, imgCarSetupFilePath) == 659);
static_assert(offsetof(MethodReadyToProcess, unused915) == 915);
static_assert(offsetof(MethodReadyToProcess, unused916) == 916);
static_assert(offsetof(MethodReadyToProcess, unused1172) == 1172);
static_assert(offsetof(MethodReadyToProcess, unused1300) == 1300);
static_assert(offsetof(MethodReadyToProcess, mandatoryDevices) == 1316);
static_assert(offsetof(MethodReadyToProcess, unused1320) == 1320);
static_assert(offsetof(MethodReadyToProcess, unused1324) == 1324);
static_assert(offsetof(MethodReadyToProcess, unused1356) == 1356);
static_assert(offsetof(MethodReadyToProcess, outputXml) == 1372);
static_assert(offsetof(MethodReadyToProcess, unused1374) == 1374);
static_assert(offsetof(MethodReadyToProcess, unused1376) == 1376);
static_assert(offsetof(MethodReadyToProcess, endorserLines) == 2376);
static_assert(offsetof(MethodReadyToProcess, endRearSequenceNumberStart) == 2380);
static_assert(offsetof(MethodReadyToProcess, imageStoragePath) == 2384);
static_assert(offsetof(MethodReadyToProcess, options) == 2640);
static_assert(offsetof(MethodReadyToProcess, endRearSequenceNumberIncrement) == 2644);

struct MethodIdle {  // M_IDLE
    uint32_t id;
    uint32_t unused4;
};
static_assert(sizeof(MethodIdle) == methodRecordSize(M_IDLE));

struct MethodImageEndOfFile {  // M_IMAGEENDOFFILE
    uint32_t id;
    uint16_t annotationLength;
    char annotation[231];
    int32_t mode;
    char name[256];
};
static_assert(sizeof(MethodImageEndOfFile) == methodRecordSize(M_IMAGEENDOFFILE));
static_assert(offsetof(MethodImageEndOfFile, annotationLength) == 4);
static_assert(offsetof(MethodImageEndOfFile, annotation) == 6);
static_assert(offsetof(MethodImageEndOfFile, mode) == 237);
static_assert(offsetof(MethodImageEndOfFile, name) == 241);

struct MethodStartFlow {  // M_STARTFLOW
    uint32_t id;
    int32_t flowOptions;  // cut to 16 bits and widened with sign
    EndorsementParams nextEndRear;
};
static_assert(sizeof(MethodStartFlow) == methodRecordSize(M_STARTFLOW));
static_assert(offsetof(MethodStartFlow, flowOptions) == 4);
static_assert(offsetof(MethodStartFlow, nextEndRear) == 8);
static_assert(offsetof(MethodStartFlow, nextEndRear) + offsetof(EndorsementParams, line) == 28);

// Flags word of M_PROCESSDOC.
inline constexpr uint16_t kProcessDocFlags = 4;
inline constexpr size_t kAppDocDataSize = 231;

struct MethodProcessDoc {  // M_PROCESSDOC
    uint32_t id;
    int32_t sorterId;
    char unused8[128];
    int32_t unused136;
    int32_t unused140;
    int32_t unused144;
    uint16_t codeLineLength;
    char codeLine[92];             // not exposed by the interface: 0
    EndorsementParams front;       // not exposed by the interface: all 0
    EndorsementParams rear;        // this document's rear endorsement
    int32_t stmpOptions;
    int16_t unused1046;
    int16_t unused1048;
    int32_t unused1050;
    uint16_t unused1054Length;
    char unused1056[20];
    int32_t imgOptions;
    int32_t appDocDin;
    int16_t imgCarDocType;
    char imgFilename[256];
    int16_t stkPocket;
    int16_t unused1344;
    int16_t unused1346;
    uint8_t appDocData[kAppDocDataSize];
    uint16_t appDocDataLength;  // 0 unless the data was set since the last M_PROCESSDOC
    uint16_t flags;             // kProcessDocFlags
    uint16_t unused1583;
    uint8_t unused1585[1000];
    EndorsementParams nextEndRear;  // the rear endorsement of the next document
};
static_assert(sizeof(MethodProcessDoc) == methodRecordSize(M_PROCESSDOC));
static_assert(offsetof(MethodProcessDoc, sorterId) == 4);
static_assert(offsetof(MethodProcessDoc, unused8) == 8);

// The document an M_PROCESSDOC answers: the docId of the E_DOCREADCOMPLETE the
// application was handling, in the first two bytes of the method's unused8,
// where the process-document-complete event carries its docId. 0 names none
// (a method built without a read complete), and the oldest document awaiting
// processing takes it.
inline uint16_t processDocAnsweredId(const void* method, size_t bytes) {
    uint16_t docId = 0;
    if (bytes >= offsetof(MethodProcessDoc, unused8) + sizeof docId)
        std::memcpy(&docId, static_cast<const uint8_t*>(method) + offsetof(MethodProcessDoc, unused8), sizeof docId);
    return docId;
}
inline void setProcessDocAnsweredId(MethodProcessDoc& method, uint16_t docId) {
    std::memcpy(method.unused8, &docId, sizeof docId);
}
static_assert(offsetof(MethodProcessDoc, unused136) == 136);
static_assert(offsetof(MethodProcessDoc, codeLineLength) == 148);
static_assert(offsetof(MethodProcessDoc, codeLine) == 150);
static_assert(offsetof(MethodProcessDoc, front) == 242);
static_assert(offsetof(MethodProcessDoc, front) + offsetof(EndorsementParams, line) == 262);
static_assert(offsetof(MethodProcessDoc, rear) == 642);
static_assert(offsetof(MethodProcessDoc, rear) + offsetof(EndorsementParams, lineLength) == 654);
static_assert(offsetof(MethodProcessDoc, rear) + offsetof(EndorsementParams, line) == 662);
static_assert(offsetof(MethodProcessDoc, stmpOptions) == 1042);
static_assert(offsetof(MethodProcessDoc, unused1046) == 1046);
static_assert(offsetof(MethodProcessDoc, unused1050) == 1050);
static_assert(offsetof(MethodProcessDoc, unused1054Length) == 1054);
static_assert(offsetof(MethodProcessDoc, unused1056) == 1056);
static_assert(offsetof(MethodProcessDoc, imgOptions) == 1076);
static_assert(offsetof(MethodProcessDoc, appDocDin) == 1080);
static_assert(offsetof(MethodProcessDoc, imgCarDocType) == 1084);
static_assert(offsetof(MethodProcessDoc, imgFilename) == 1086);
static_assert(offsetof(MethodProcessDoc, stkPocket) == 1342);
static_assert(offsetof(MethodProcessDoc, unused1344) == 1344);
static_assert(offsetof(MethodProcessDoc, appDocData) == 1348);
static_assert(offsetof(MethodProcessDoc, appDocDataLength) == 1579);
static_assert(offsetof(MethodProcessDoc, flags) == 1581);
static_assert(offsetof(MethodProcessDoc, unused1583) == 1583);
static_assert(offsetof(MethodProcessDoc, unused1585) == 1585);
static_assert(offsetof(MethodProcessDoc, nextEndRear) == 2585);
static_assert(offsetof(MethodProcessDoc, nextEndRear) + offsetof(EndorsementParams, line) ==
              2605);

inline constexpr size_t kMtrCommandSize = 261;

struct MethodMtr {  // M_MTRENTER, M_MTREXIT, M_MTRSEND
    uint32_t id;
    uint32_t sorterId;
    uint8_t command[kMtrCommandSize];  // the MTR command text's hex pairs, one byte each
};
static_assert(sizeof(MethodMtr) == methodRecordSize(M_MTRENTER));
static_assert(sizeof(MethodMtr) == methodRecordSize(M_MTREXIT));
static_assert(sizeof(MethodMtr) == methodRecordSize(M_MTRSEND));
static_assert(offsetof(MethodMtr, command) == 8);

inline constexpr size_t kRepassCodeLineSize = 92;

struct MethodRepassVerify {  // M_REPASSVERIFY, the answer to E_REPASSVERIFY
    uint32_t id;
    uint32_t unused4;
    uint32_t echoWord;
    char codeLine[kRepassCodeLineSize];
};
static_assert(sizeof(MethodRepassVerify) == methodRecordSize(M_REPASSVERIFY));
static_assert(offsetof(MethodRepassVerify, echoWord) == 8);
static_assert(offsetof(MethodRepassVerify, codeLine) == 12);

struct MethodDisplayLine {  // M_DISPLAYLINE
    uint32_t id;
    uint32_t sorterId;
    char line1[20];
    char line2[20];
};
static_assert(sizeof(MethodDisplayLine) == methodRecordSize(M_DISPLAYLINE));
static_assert(offsetof(MethodDisplayLine, line1) == 8);
static_assert(offsetof(MethodDisplayLine, line2) == 28);

// The record ends at 264, so the sound file name has 256 bytes in the ring.
struct MethodPlaySound {  // M_PLAYSOUND
    uint32_t id;
    uint32_t sorterId;
    char soundFile[256];
};
static_assert(sizeof(MethodPlaySound) == methodRecordSize(M_PLAYSOUND));
static_assert(offsetof(MethodPlaySound, soundFile) == 8);

struct MethodSetLed {  // M_SETLED
    uint32_t id;
    uint32_t sorterId;
    int16_t ledState;
};
static_assert(sizeof(MethodSetLed) == methodRecordSize(M_SETLED));
static_assert(offsetof(MethodSetLed, ledState) == 8);

struct MethodChangePocket {  // M_CHANGEPOCKET
    uint32_t id;
    uint32_t docId;
    uint16_t pocket;
};
static_assert(sizeof(MethodChangePocket) == methodRecordSize(M_CHANGEPOCKET));
static_assert(offsetof(MethodChangePocket, pocket) == 8);

inline constexpr size_t kMtrBinarySize = 6144;

struct MethodMtrCommandBinary {  // M_MTRCOMMANDBINARY
    uint32_t id;
    uint32_t sorterId;
    uint32_t length;
    uint8_t data[kMtrBinarySize];
};
static_assert(sizeof(MethodMtrCommandBinary) == methodRecordSize(M_MTRCOMMANDBINARY));
static_assert(offsetof(MethodMtrCommandBinary, data) == 12);

struct MethodClearTrack {  // M_CLEARTRACK
    uint32_t id;
    uint32_t sorterId;
};
static_assert(sizeof(MethodClearTrack) == methodRecordSize(M_CLEARTRACK));

// The largest non-volatile memory block the library accepts.
inline constexpr uint32_t kNvmBlockSize = 4048;

struct MethodNvmBlock {  // M_READNVMBLOCK, M_WRITENVMBLOCK
    uint32_t id;
    uint32_t sorterId;
    uint32_t blockIndex;
    uint32_t length;  // M_READNVMBLOCK: always kNvmBlockSize
    uint8_t data[kNvmBlockSize];  // M_READNVMBLOCK: no meaning
};
static_assert(sizeof(MethodNvmBlock) == methodRecordSize(M_READNVMBLOCK));
static_assert(sizeof(MethodNvmBlock) == methodRecordSize(M_WRITENVMBLOCK));
static_assert(offsetof(MethodNvmBlock, blockIndex) == 8);
static_assert(offsetof(MethodNvmBlock, length) == 12);
static_assert(offsetof(MethodNvmBlock, data) == 16);

// ---------------------------------------------------------------------------
// Event records, written by a manager into the event ring
// ---------------------------------------------------------------------------

// Bits of the devices-fitted word.
inline constexpr uint32_t kDevicesFittedSml = 0x1000;
inline constexpr uint32_t kDevicesFittedImageCapable = 0x20000;

struct EventIdOnly {
    uint32_t id;
};
static_assert(sizeof(EventIdOnly) == kIdOnlyRecordSize);

struct EventPoweredUp {  // E_POWEREDUP
    uint32_t id;
    uint16_t numPockets;
    uint32_t devicesFitted;
};
static_assert(sizeof(EventPoweredUp) == eventWriteSize(E_POWEREDUP));
static_assert(offsetof(EventPoweredUp, numPockets) == 4);
static_assert(offsetof(EventPoweredUp, devicesFitted) == 6);

inline constexpr size_t kDoubleDocDataSize = 512;

struct EventDocReadComplete {  // E_DOCREADCOMPLETE
    uint32_t id;
    uint32_t sorterId;
    uint16_t docId;
    DocumentRead read;
    uint8_t unused310[28];
    uint8_t doubleDocAdcs[kDoubleDocDataSize];
    uint32_t endRearSequenceNumber;
};
static_assert(sizeof(EventDocReadComplete) == eventWriteSize(E_DOCREADCOMPLETE));
static_assert(offsetof(EventDocReadComplete, sorterId) == 4);
static_assert(offsetof(EventDocReadComplete, docId) == 8);
static_assert(offsetof(EventDocReadComplete, read) == 10);
static_assert(offsetof(EventDocReadComplete, read) + offsetof(DocumentRead, reader) == 12);
static_assert(offsetof(EventDocReadComplete, read) + offsetof(DocumentRead, reader) +
                  sizeof(CodeLineRead) + offsetof(CodeLineRead, cantReadCount) == 206);
static_assert(offsetof(EventDocReadComplete, read) + offsetof(DocumentRead, docStatus) == 306);
static_assert(offsetof(EventDocReadComplete, unused310) == 310);
static_assert(offsetof(EventDocReadComplete, doubleDocAdcs) == 338);
static_assert(offsetof(EventDocReadComplete, endRearSequenceNumber) == 850);

struct EventProcessDocComplete {  // E_PROCESSDOCCOMPLETE
    uint32_t id;
    uint32_t sorterId;
    uint8_t unused8[2];
    int32_t docCompleteDevInfo;
    int32_t appDocDin;
    int16_t appDocDataLength;
    uint8_t appDocData[kAppDocDataSize];
    int16_t stkPocket;
    uint8_t unused253[1002];
    uint32_t endRearSequenceNumber;
};
static_assert(sizeof(EventProcessDocComplete) == eventWriteSize(E_PROCESSDOCCOMPLETE));
static_assert(offsetof(EventProcessDocComplete, docCompleteDevInfo) == 10);
static_assert(offsetof(EventProcessDocComplete, appDocDin) == 14);
static_assert(offsetof(EventProcessDocComplete, appDocDataLength) == 18);
static_assert(offsetof(EventProcessDocComplete, appDocData) == 20);
static_assert(offsetof(EventProcessDocComplete, stkPocket) == 251);
static_assert(offsetof(EventProcessDocComplete, unused253) == 253);
static_assert(offsetof(EventProcessDocComplete, endRearSequenceNumber) == 1255);

inline constexpr size_t kExceptionCodeSize = 5;

struct EventExceptionInProgress {  // E_EXCEPTIONINPROGRESS
    uint32_t id;
    uint32_t sorterId;
    int32_t exceptionType;
    int32_t exceptionDevice;
    uint8_t exceptionCode[kExceptionCodeSize];
};
static_assert(sizeof(EventExceptionInProgress) == eventWriteSize(E_EXCEPTIONINPROGRESS));
static_assert(offsetof(EventExceptionInProgress, exceptionType) == 8);
static_assert(offsetof(EventExceptionInProgress, exceptionDevice) == 12);
static_assert(offsetof(EventExceptionInProgress, exceptionCode) == 16);

struct EventExceptionComplete {  // E_EXCEPTIONCOMPLETE
    uint32_t id;
    uint32_t sorterId;
    uint32_t unused8;
};
static_assert(sizeof(EventExceptionComplete) == eventWriteSize(E_EXCEPTIONCOMPLETE));

inline constexpr size_t kWarningTextSize = 50;

struct EventWarning {  // E_WARNING
    uint32_t id;
    int16_t warningCode;
    char text[kWarningTextSize];  // the warning's own text, used for codes 256 to 511
    uint8_t unused56[2];
};
static_assert(sizeof(EventWarning) == eventWriteSize(E_WARNING));
static_assert(offsetof(EventWarning, warningCode) == 4);
static_assert(offsetof(EventWarning, text) == 6);
static_assert(offsetof(EventWarning, unused56) == 56);

struct EventMtrState {  // E_MTRENTERED, E_MTREXITED
    uint32_t id;
    uint32_t sorterId;
};
static_assert(sizeof(EventMtrState) == eventWriteSize(E_MTRENTERED));
static_assert(sizeof(EventMtrState) == eventWriteSize(E_MTREXITED));

struct EventMtrResponse {  // E_MTRRESPONSE
    uint32_t id;
    uint32_t sorterId;
    uint8_t response[kMtrCommandSize];
};
static_assert(sizeof(EventMtrResponse) == eventWriteSize(E_MTRRESPONSE));
static_assert(offsetof(EventMtrResponse, response) == 8);

struct EventRepassVerify {  // E_REPASSVERIFY
    uint32_t id;
    uint32_t sorterId;
    DocumentRead firstRead;
    DocumentRead repassRead;
    uint32_t echoWord;                   // goes back at offset 8 of M_REPASSVERIFY
    char codeLine[kRepassCodeLineSize];  // goes back at offset 12 of M_REPASSVERIFY
};
static_assert(sizeof(EventRepassVerify) == eventReadSize(E_REPASSVERIFY));
static_assert(offsetof(EventRepassVerify, firstRead) == 8);
static_assert(offsetof(EventRepassVerify, firstRead) + offsetof(DocumentRead, reader) == 10);
static_assert(offsetof(EventRepassVerify, firstRead) + offsetof(DocumentRead, docStatus) == 304);
static_assert(offsetof(EventRepassVerify, repassRead) == 308);
static_assert(offsetof(EventRepassVerify, repassRead) + offsetof(DocumentRead, docStatus) == 604);
static_assert(offsetof(EventRepassVerify, echoWord) == 608);
static_assert(offsetof(EventRepassVerify, codeLine) == 612);

// One image of E_DOCIMAGECOMPLETE: the slot of its ring and its byte count (0 =
// no image). The slot is a number, never an address; the manager keeps the
// image's address elsewhere while it copies the image into the ring.
struct ImageSlotRef {
    uint32_t first;   // slot, but size for the snippet pair
    uint32_t second;  // size, but slot for the snippet pair
};
static_assert(sizeof(ImageSlotRef) == 8);

inline constexpr size_t kDocImagePairs = 13;
// Pair index of the snippet, whose pair gives the size first.
inline constexpr size_t kSnippetPairIndex = 4;

struct EventDocImageComplete {  // E_DOCIMAGECOMPLETE
    uint32_t id;
    uint32_t sorterId;
    uint16_t docId;
    ImageSlotRef pair[kDocImagePairs];  // by image type: see image_slots.h
};
static_assert(sizeof(EventDocImageComplete) == eventWriteSize(E_DOCIMAGECOMPLETE));
static_assert(offsetof(EventDocImageComplete, sorterId) == 4);
static_assert(offsetof(EventDocImageComplete, docId) == 8);
static_assert(offsetof(EventDocImageComplete, pair) == 10);
static_assert(offsetof(EventDocImageComplete, pair) + kSnippetPairIndex * sizeof(ImageSlotRef) ==
              42);
static_assert(offsetof(EventDocImageComplete, pair) + 10 * sizeof(ImageSlotRef) == 90);

struct EventDocImageSnippetComplete {  // E_DOCIMAGESNIPPETCOMPLETE
    uint32_t id;
    uint16_t docId;
    uint32_t slot;
    uint32_t size;
    uint8_t unused14[32];
};
static_assert(sizeof(EventDocImageSnippetComplete) == eventWriteSize(E_DOCIMAGESNIPPETCOMPLETE));
static_assert(offsetof(EventDocImageSnippetComplete, slot) == 6);
static_assert(offsetof(EventDocImageSnippetComplete, size) == 10);

inline constexpr size_t kSerialNumbers = 5;
inline constexpr size_t kSerialNumberSize = 28;

struct EventDisconnected {  // E_DISCONNECTED
    uint32_t id;
    uint32_t sorterId;
    char serialNumber[kSerialNumbers][kSerialNumberSize];
};
static_assert(sizeof(EventDisconnected) == eventWriteSize(E_DISCONNECTED));
static_assert(offsetof(EventDisconnected, serialNumber) == 8);

struct EventConnected {  // E_CONNECTED
    uint32_t id;
    uint32_t sorterId;
    char serialNumber[kSerialNumbers][kSerialNumberSize];
    uint16_t numPockets;
    uint32_t devicesFitted;
};
static_assert(sizeof(EventConnected) == eventWriteSize(E_CONNECTED));
static_assert(offsetof(EventConnected, serialNumber) == 8);
static_assert(offsetof(EventConnected, numPockets) == 148);
static_assert(offsetof(EventConnected, devicesFitted) == 150);

struct EventMtrResponseBinary {  // E_MTRRESPONSEBINARY
    uint32_t id;
    uint32_t sorterId;
    uint32_t length;
    uint8_t data[kMtrBinarySize];
};
static_assert(sizeof(EventMtrResponseBinary) == eventWriteSize(E_MTRRESPONSEBINARY));
static_assert(offsetof(EventMtrResponseBinary, data) == 12);

struct EventNvmReadComplete {  // E_NVMREADCOMPLETE
    uint32_t id;
    uint32_t sorterId;
    uint32_t blockIndex;
    uint32_t length;
    uint8_t data[kNvmBlockSize];
};
static_assert(sizeof(EventNvmReadComplete) == eventWriteSize(E_NVMREADCOMPLETE));
static_assert(offsetof(EventNvmReadComplete, blockIndex) == 8);
static_assert(offsetof(EventNvmReadComplete, data) == 16);

#pragma pack(pop)

// No record is larger than its slot.
namespace detail {
constexpr bool recordsFitSlots() {
    for (const MethodIdInfo& m : kMethodIdTable)
        if (m.recordSize > kMethodSlotSize) return false;
    for (const EventIdInfo& e : kEventIdTable)
        if (e.managerWrites > kEventSlotSize || e.libraryReads > kEventSlotSize) return false;
    return true;
}
}  // namespace detail
static_assert(detail::recordsFitSlots());

}  // namespace zqlink
