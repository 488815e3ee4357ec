// The byte layouts that pass between a manager's storage bridge and image
// storage (the parameter block and its parts) and that storage writes into
// its group files (file header, index and CAR records). All little-endian,
// packed; texts 8-bit and NUL-padded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace storage {

inline constexpr size_t kGroupNameChars = 8;
inline constexpr size_t kAnnotationBytes = 128;
inline constexpr size_t kPathBytes = 260;
inline constexpr size_t kUserDataBytes = 231;
inline constexpr size_t kSlotCount = 5;  // front 1, rear 1, front 2, rear 2, front snippet

enum Slot : int { kFront1 = 0, kRear1, kFront2, kRear2, kSnippet };

// The two forms of the one storage library. The USB manager's packet is 24
// bytes shorter (its extra data ends earlier), so the parts behind it lie 24
// bytes lower in its block.
enum class Form : uint8_t { Usb, Network };

#pragma pack(push, 1)

struct ImageDescriptor {
    uint16_t width;
    uint16_t height;
    uint16_t compression;
    uint16_t xResolution;
    uint16_t yResolution;
    uint16_t zero10;
    uint32_t length;
    // The data's offset inside the document's buffer; the buffers travel
    // beside the packet, as 64-bit addresses do not fit here.
    uint32_t dataOffset;
    uint8_t quality[60];
    uint8_t zero80[8];
};
static_assert(sizeof(ImageDescriptor) == 88);

struct SnippetHeader {
    uint16_t version;
    uint32_t din;
    uint8_t zero6;
    uint16_t resolution;
    uint16_t compression;
    uint16_t docType;
    uint16_t height;
    uint16_t width;
    uint16_t corners[8];  // left upper x, y; right upper x, y; left lower x, y; right lower x, y
    uint8_t zero33[95];
};
static_assert(sizeof(SnippetHeader) == 128);

// Control bits of a packet.
inline constexpr uint8_t kCtlFront1 = 0x01;
inline constexpr uint8_t kCtlRear1 = 0x02;
inline constexpr uint8_t kCtlIndex = 0x04;
inline constexpr uint8_t kCtlSnippet = 0x08;
inline constexpr uint8_t kCtlCloseGroup = 0x10;
inline constexpr uint8_t kCtlNewGroup = 0x20;
inline constexpr uint8_t kCtlFront2 = 0x40;
inline constexpr uint8_t kCtlRear2 = 0x80;

// The packet up to its extra data; the extra data (1000 bytes in the network
// form, 976 in the USB form) follows it in the block.
struct StoreImagePacket {
    uint8_t control;
    uint8_t zero1[3];
    uint32_t carDocType;
    uint32_t din;
    char fileName[kGroupNameChars];
    uint8_t userData[kUserDataBytes];
    uint8_t zero251;
    ImageDescriptor images[kSlotCount];  // front 1, rear 1, front 2, rear 2, snippet
    SnippetHeader snippetHeader;
    uint8_t carArea820[269];  // the CAR areas at 820 and 1089, copied unchanged
    uint8_t carArea1089[26];
    uint8_t userDataForm;
    uint8_t userDataLength;
    uint8_t zero1117;
    uint16_t qualityFlags;
    uint8_t zero1120[20];
    int32_t extraLength;
};
static_assert(sizeof(StoreImagePacket) == 1144);
static_assert(offsetof(StoreImagePacket, images) == 252);
static_assert(offsetof(StoreImagePacket, snippetHeader) == 692);
static_assert(offsetof(StoreImagePacket, carArea1089) == 1089);
static_assert(offsetof(StoreImagePacket, userDataForm) == 1115);
static_assert(offsetof(StoreImagePacket, extraLength) == 1140);

inline constexpr size_t kPacketBytesNetwork = 2144;
inline constexpr size_t kPacketBytesUsb = 2120;
inline constexpr size_t kExtraDataOffset = sizeof(StoreImagePacket);

struct EnableParameters {
    char groupName[kGroupNameChars];
    uint8_t outputType;
    uint8_t carType;
    uint8_t front1Kind;
    uint8_t front1Threshold;
    uint16_t front1Resolution;  // USB form: the resolution applied to the image (ours; zero in the network form)
    uint8_t zero14[8];
    uint8_t front2Kind;
    uint8_t front2Threshold;
    uint16_t front2Resolution;
    uint8_t zero26[28];
    uint8_t rear1Kind;
    uint8_t rear1Threshold;
    uint16_t rear1Resolution;
    uint8_t zero58[8];
    char subDirectory[kGroupNameChars];
    uint8_t flushAll;
    uint8_t snippetKind;
    uint16_t snippetResolution;
    uint8_t zero78;
    uint8_t indexFormat;
    uint8_t zero80[6];
    uint8_t rear2Kind;
    uint8_t rear2Threshold;
    uint16_t rear2Resolution;
    uint8_t zero90[8];
};
static_assert(sizeof(EnableParameters) == 98);
static_assert(offsetof(EnableParameters, front2Kind) == 22);
static_assert(offsetof(EnableParameters, rear1Kind) == 54);
static_assert(offsetof(EnableParameters, subDirectory) == 66);
static_assert(offsetof(EnableParameters, flushAll) == 74);
static_assert(offsetof(EnableParameters, snippetKind) == 75);
static_assert(offsetof(EnableParameters, indexFormat) == 79);
static_assert(offsetof(EnableParameters, rear2Kind) == 86);

struct ImageParameter {
    uint16_t kind;  // TIFF kind of the slot's header
    uint16_t resolution;
};
struct ImageParameterTable {
    ImageParameter slots[kSlotCount];  // front 1, rear 1, front 2, rear 2, snippet
};
static_assert(sizeof(ImageParameterTable) == 20);

// The named parameter block "APIMEM.DAT".
inline constexpr size_t kBlockReserved = 313;
inline constexpr size_t kBlockBytesNetwork = 3196;
inline constexpr size_t kBlockBytesUsb = 3172;

struct BlockLayout {
    size_t blockBytes;
    size_t packetBytes;
    size_t annotation;
    size_t enable;
    size_t table;
};
constexpr BlockLayout blockLayout(Form form) {
    const size_t packet = form == Form::Network ? kPacketBytesNetwork : kPacketBytesUsb;
    const size_t annotation = kBlockReserved + packet;
    return {form == Form::Network ? kBlockBytesNetwork : kBlockBytesUsb, packet, annotation,
            annotation + kAnnotationBytes, annotation + kAnnotationBytes + sizeof(EnableParameters)};
}
static_assert(blockLayout(Form::Network).enable == 2585 && blockLayout(Form::Network).table == 2683);
static_assert(blockLayout(Form::Usb).annotation == 2433 && blockLayout(Form::Usb).table == 2659);

inline constexpr size_t kRecordBytes = 512;
inline constexpr uint16_t kHeaderVersion = 2;

struct GroupFileHeader {
    uint8_t annotation[kAnnotationBytes];
    char groupName[kGroupNameChars];
    char subDirectory[kGroupNameChars];
    EnableParameters enable;
    char icrDirectory[128];
    uint8_t zero370[138];
    uint16_t version;
    uint16_t checksum;
};
static_assert(sizeof(GroupFileHeader) == kRecordBytes);
static_assert(offsetof(GroupFileHeader, icrDirectory) == 242);

struct IdxSlotEntry {
    uint8_t present;
    uint32_t offset;
    uint32_t length;
    uint8_t threshold;
    uint16_t resolution;
    uint16_t kind;
    uint8_t zero14[11];
};
static_assert(sizeof(IdxSlotEntry) == 25);

struct IdxRecord {
    uint32_t din;
    uint8_t front1Present;
    uint32_t front1Offset;
    uint32_t front1Length;
    uint8_t rear1Present;
    uint32_t rear1Offset;
    uint32_t rear1Length;
    uint32_t userDataLength;
    uint8_t userData[kUserDataBytes];
    uint8_t carPresent;
    IdxSlotEntry slots[4];
    uint8_t zero358[25];
    uint8_t snippetPresent;
    uint32_t snippetHeaderOffset;
    uint32_t snippetOffset;
    uint32_t snippetLength;
    uint8_t zero396[54];
    uint32_t extraOffset;
    uint32_t extraLength;
    uint16_t front1HeaderSize;
    uint16_t front1Width;
    uint16_t front1Height;
    uint8_t front1Threshold;
    uint16_t front1Kind;
    uint16_t front1Resolution;
    uint16_t front1Resolution2;
    uint16_t rear1HeaderSize;
    uint16_t rear1Width;
    uint16_t rear1Height;
    uint8_t rear1Threshold;
    uint16_t rear1Kind;
    uint16_t rear1Resolution;
    uint16_t rear1Resolution2;
    uint32_t clockMs;
    uint8_t front2Present;
    uint32_t front2Offset;
    uint32_t front2Length;
    uint8_t front2Threshold;
    uint16_t front2Kind;
    uint8_t iqfState;
    uint32_t iqfOffset;
    uint8_t zero505;
    uint32_t carOffset;
    uint16_t check;
};
static_assert(sizeof(IdxRecord) == kRecordBytes);
static_assert(offsetof(IdxRecord, carPresent) == 257);
static_assert(offsetof(IdxRecord, snippetPresent) == 383);
static_assert(offsetof(IdxRecord, extraOffset) == 450);
static_assert(offsetof(IdxRecord, front1HeaderSize) == 458);
static_assert(offsetof(IdxRecord, rear1HeaderSize) == 471);
static_assert(offsetof(IdxRecord, clockMs) == 484);
static_assert(offsetof(IdxRecord, iqfState) == 500);
static_assert(offsetof(IdxRecord, carOffset) == 506);

#pragma pack(pop)

// The check of headers and records: the low 16 bits of the sum of the ten
// u32 at offsets 0 to 39.
inline uint16_t recordChecksum(const void* record) {
    uint32_t sum = 0;
    const auto* bytes = static_cast<const uint8_t*>(record);
    for (size_t i = 0; i < 10; ++i) {
        uint32_t value;
        std::memcpy(&value, bytes + i * 4, 4);
        sum += value;
    }
    return static_cast<uint16_t>(sum & 0xFFFF);
}

// Storage status codes.
enum : uint8_t {
    kStatOk = 0,
    kStatDiskFull = 1,
    kStatWriteError = 2,
    kStatGroupOpenError = 3,
    kStatHalted = 4,
    kStatNetworkError = 48,
    kStatDirectoryError = 51,
    kStatIcrDirPathNull = 61,
    kStatBadIdxFile = 64,
    kStatBadCarFile = 65,
    kStatGroupEnded = 66,
    kStatIqfMemory = 67,
    kStatIqfStopFlow = 68,
    kStatSecurity = 100,
};

inline constexpr uint64_t kMinimumFreeBytes = 10485760;

}  // namespace storage
