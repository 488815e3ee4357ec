// Storing one document: its images with their TIFF headers, the CAR record
// and the index record that makes the document visible, in this order.
#include <algorithm>
#include <cstdio>

#include "managers/storage/image_storage.h"
#include "platform/debug_output.h"
#include "platform/timing.h"

namespace storage {
namespace {

// The name field may fill all its characters without a terminating NUL, so the scan is bounded by
// kGroupNameChars.
std::string groupNameOf(const StoreImagePacket& packet) {
    size_t n = 0;
    while (n < kGroupNameChars && packet.fileName[n] != '\0') ++n;
    return std::string(packet.fileName, n);
}

}  // namespace

// With the interleaved file enabled, front 1 and rear 1 share it; the other kinds keep their own
// file. Positions, handles and refusals must be looked up under the kind returned here.
int ImageStorage::targetFile(int kind) const {
    if ((kind == kKindFront1 || kind == kKindRear1) && enabled_[kKindFri]) return kKindFri;
    return kind;
}

// Writes at the position tracked for the file and moves it on only after success, so after a
// failure the next write starts at the same offset. A file that is not open is reported like a
// failed write. The result is a storage status, with a full disk kept apart from other write
// errors.
uint8_t ImageStorage::writeBytes(int fileKind, const void* data, size_t length, uint32_t din,
                                 const char* failureText) {
    GroupFile& file = group_.files[static_cast<size_t>(fileKind)];
    size_t written = 0;
    const uint32_t start = platform::tickCount();
    const uint32_t error = file.handle == platform::kNoFile
                               ? platform::kErrorInvalidHandle
                               : files().writeAt(file.handle, file.position, data, length, written);
    trace_.timeOperation(TimedOperation::Write, fileKind, start);
    if (error == 0) {
        file.position += static_cast<uint32_t>(length);
        // Front 1 and rear 1 live in the interleaved file, so their positions follow it. A
        // 512-byte write at 1000 leaves all three at 1512.
        if (fileKind == kKindFri) {
            group_.files[kKindFront1].position = file.position;
            group_.files[kKindRear1].position = file.position;
        }
        return kStatOk;
    }
    // failureText is used as a format string and must hold two %d, the error first and the DIN
    // second.
    consoleText(failureText, static_cast<int>(error), static_cast<int>(din));
    consoleText("ERROR ON WRITE TO %s\n    Last Error=%d \n", file.fileName.c_str(), static_cast<int>(error));
    char line[400];
    std::snprintf(line, sizeof line, "ERROR WRITING %s FHNDL=%d LastError=%u", file.fileName.c_str(),
                  static_cast<int>(file.handle), error);
    trace_.logError(kErrWinNt, error, line);
    return error == platform::kErrorDiskFull || error == platform::kErrorHandleDiskFull ? kStatDiskFull
                                                                                       : kStatWriteError;
}

// Signs one image into signature_, a single buffer shared by all slots. The image must therefore
// be written with writeDocumentPart() before the next one is signed. With image security off it
// returns success and leaves the slot's signature length at zero.
uint8_t ImageStorage::signImage(const StoreImagePacket& packet, int slot, const uint8_t* data) {
    signatureLength_[static_cast<size_t>(slot)] = 0;
    if (!imageSecurityOn_) return kStatOk;
    const ImageDescriptor& d = packet.images[slot];
    // Goes in as the size of the buffer and comes back as the length of the signature.
    uint32_t length = static_cast<uint32_t>(signature_.size());
    const uint32_t start = platform::tickCount();
    const int32_t r = security_ ? security_->SignBuffer(data, d.length, signature_.data(), &length) : kSecurityAbsent;
    char line[64];
    if (r != 0) {
        print("Signature Failed\n");
        std::snprintf(line, sizeof line, "Security Signing Warning:   result = %d", r);
        trace_.text(line, kEvSignImage);
    }
    std::snprintf(line, sizeof line, "Sig Delta %ums", platform::tickCount() - start);
    // Traced for failed signings too: the detail column holds the low byte of the result, the
    // value column the length.
    trace_.text(line, kEvSignImage, static_cast<uint8_t>(r), 0, static_cast<int32_t>(packet.din), length);
    if (r != 0) return securityStatus(r);
    // The length is later used to write from signature_, so one beyond the buffer's size would
    // read past its end.
    if (length == 0 || length > signature_.size()) {
        // An empty signature, or one longer than its buffer, signs nothing.
        trace_.text("Security Signing Warning:   bad signature length", kEvSignImage);
        return kStatSecurity;
    }
    signatureLength_[static_cast<size_t>(slot)] = length;
    return kStatOk;
}

// Builds the TIFF header for one slot and returns its size. The header buffer must hold
// headerSize_ bytes; both callers provide kTiffHeaderBytesLarge. The signature length is taken
// from signatureLength_, so signImage() has to run first if the header is to describe a signature.
uint16_t ImageStorage::buildSlotHeader(const StoreImagePacket& packet, int slot, const uint8_t* image,
                                       uint8_t* header) {
    const ImageDescriptor& d = packet.images[slot];
    const uint32_t signature = signatureLength_[static_cast<size_t>(slot)];
    TiffHeaderOptions options;
    options.kind = slotTable_[static_cast<size_t>(slot)].kind;
    options.resolution = slotTable_[static_cast<size_t>(slot)].resolution;
    options.headerSize = headerSize_;
    options.signing = imageSecurityOn_;
    const bool networkTags = config_.form == Form::Network;
    // Quality mode turns the private tags on in any form. Without it they need the network form
    // together with either image security or the configuration switch.
    options.privateTags = (networkTags && (imageSecurityOn_ || config_.writePrivateTiffTags == 1)) || iqfMode_ != 0;
    options.qualityMode = static_cast<uint8_t>(iqfMode_);
    options.documentTypeTag = networkTags && config_.writePrivateTiffTags == 1;
    TiffImageInfo info;
    info.width = d.width;
    info.height = d.height;
    info.data = image;
    info.length = d.length;
    const uint16_t docType = packet.snippetHeader.docType;
    // Types outside 1 to 500 are recorded as 0, so 500 is kept and 501 becomes 0.
    info.documentType = docType >= 1 && docType <= 500 ? docType : 0;
    info.signatureLength = signature;
    info.certificateLength = imageSecurityOn_ ? certificateLength_ : 0;
    info.certificateInfo = certificateInfo_;
    if (iqfMode_ != 0) quality_.fillHeaderTags(packet, slot, info);
    if (imageSecurityOn_ && security_) {
        const char* failures[3] = {"Security GetSecurityOriginator Name Error:   result = %d",
                                   "Security GetSecurityAuthenticator Name Error:   result = %d",
                                   "Security GetSecurityActiveKeyName Error:   result = %d"};
        // Fetches the three names in turn. A failure is traced and skips only that name; the
        // header is still built and the document still stored.
        for (int n = 0; n < 3; ++n) {
            // Zeroed for each name, because the full fixed width is copied below and a shorter
            // name must be followed by zeros, not by leftovers of the one before.
            char name[kSecurityNameChars + 1] = {};
            const int32_t length = static_cast<int32_t>(kSecurityNameChars);
            const int32_t r = n == 0   ? security_->GetSecurityOriginator(name, length)
                              : n == 1 ? security_->GetSecurityAuthenticator(name, length)
                                       : security_->GetSecurityActiveKeyName(name, length);
            if (r != 0) {
                char line[80];
                std::snprintf(line, sizeof line, failures[n], r);
                trace_.text(line, kEvInfo);
                continue;
            }
            std::memcpy(info.names[static_cast<size_t>(n)].data(), name, kSecurityNameChars);
        }
    }
    buildTiffHeader(options, info, header);
    return headerSize_;
}

// Writes one part of the document and notes in parts_ where it went, for the index record built
// later. The caller has already checked that the part is present and its file enabled. A failed
// write returns at once; whatever was written before it stays in the file, and later writes go
// behind it.
uint8_t ImageStorage::writeDocumentPart(const StoreImagePacket& packet, int kind, bool withSnippetHeader,
                                        const std::array<const uint8_t*, kSlotCount>& buffers,
                                        const uint8_t* extraData) {
    DocumentParts& parts = parts_;
    const uint32_t din = packet.din;
    // Kinds up to the snippet double as slot numbers, so kind also indexes the descriptors,
    // buffers and lengths.
    if (kind <= kKindSnippet) {
        const int file = targetFile(kind);
        GroupFile& target = group_.files[static_cast<size_t>(file)];
        const ImageDescriptor& d = packet.images[kind];
        const uint8_t* image = buffers[static_cast<size_t>(kind)] + d.dataOffset;
        if (withSnippetHeader) {
            parts.snippetHeaderOffset = target.position;
            trace_.text("", kEvWriteHdr, static_cast<uint8_t>(kind), 0, static_cast<int32_t>(din), target.position);
            if (uint8_t r = writeBytes(file, &packet.snippetHeader, sizeof packet.snippetHeader, din,
                                       "Error: %d in writing snippet hdr to disk for DIN %d.");
                r != 0)
                return r;
        }
        // Taken after the snippet header and before the TIFF header, so the recorded offset points
        // at the image's own header. For a single JPEG, which gets no TIFF header, it points at
        // the image data.
        parts.offset[static_cast<size_t>(kind)] = target.position;
        const uint32_t signature = signatureLength_[static_cast<size_t>(kind)];
        uint16_t headerSize = 0;
        // The extension is compared in upper case only.
        const bool jpegSingle = jpegSingles_ && target.fileName.size() >= 4 &&
                                target.fileName.compare(target.fileName.size() - 4, 4, ".JPG") == 0;
        if (!jpegSingle) {
            uint8_t header[kTiffHeaderBytesLarge];
            headerSize = headerSize_;
            // The 512 bytes in front of the image, when asked for, and only
            // when they lie inside the caller's buffer.
            if (config_.preserveTiffHeaders != 0 && d.dataOffset >= kTiffHeaderBytes) {
                // The recorded size follows the header copied here, which may differ from
                // headerSize_.
                headerSize = kTiffHeaderBytes;
                std::memcpy(header, image - kTiffHeaderBytes, kTiffHeaderBytes);
            } else {
                buildSlotHeader(packet, kind, image, header);
            }
            trace_.text("", kEvWriteHdr, static_cast<uint8_t>(kind), 0, static_cast<int32_t>(din), target.position);
            if (uint8_t r = writeBytes(file, header, headerSize, din, "Error: %d in writing img hdr to disk for DIN %d.");
                r != 0)
                return r;
        }
        parts.headerSize[static_cast<size_t>(kind)] = headerSize;
        trace_.text("", kEvWriteImg, static_cast<uint8_t>(kind), 0, static_cast<int32_t>(din), target.position);
        if (uint8_t r = writeBytes(file, image, d.length, din, "Error: %d in writing img to disk for DIN %d."); r != 0)
            return r;
        // Counts everything from the image's offset on. A 512-byte header, 1001 bytes of image and
        // a pad, a 129-byte signature and a pad, and an 800-byte certificate add up to 2444.
        uint32_t length = headerSize + d.length;
        static constexpr uint8_t kPad = 0;
        if (imageSecurityOn_) {
            // An odd length gets one zero byte, so the signature, and after it the certificate,
            // starts at an even distance from the image data.
            if (d.length & 1) {
                if (uint8_t r = writeBytes(file, &kPad, 1, din, "Error: %d in writing img to disk for DIN %d."); r != 0)
                    return r;
                ++length;
            }
            trace_.text("", kEvWriteSig, static_cast<uint8_t>(kind), 0, static_cast<int32_t>(din), target.position);
            if (uint8_t r = writeBytes(file, signature_.data(), signature, din,
                                       "Error: %d in writing signature to disk for DIN %d.");
                r != 0)
                return r;
            length += signature;
            if (signature & 1) {
                if (uint8_t r = writeBytes(file, &kPad, 1, din, "Error: %d in writing signature to disk for DIN %d.");
                    r != 0)
                    return r;
                ++length;
            }
            if (uint8_t r = writeBytes(file, certificate_.data(), certificateLength_, din,
                                       "Error: %d in writing cert to disk for DIN %d.");
                r != 0)
                return r;
            length += certificateLength_;
        }
        parts.length[static_cast<size_t>(kind)] = length;
        return kStatOk;
    }
    if (kind == kKindIdx) {
        GroupFile& idx = group_.files[kKindIdx];
        IdxRecord record{};
        buildIdxRecord(packet, record);
        if (displayFileWrites_)
            consoleText("Writing data record for DIN %d to %s \n", static_cast<int>(din), idx.fileName.c_str());
        trace_.text("", kEvWriteIdx, 0, 0, static_cast<int32_t>(din), idx.position);
        if (uint8_t r = writeBytes(kKindIdx, &record, sizeof record, din, "Error: %d in writing idx to disk for DIN %d.");
            r != 0)
            return r;
        // Updated only once the index record is on disk, so a document whose index write failed
        // does not count as the last one stored.
        lastStoredDin_ = static_cast<int32_t>(din);
        currentGroupName_ = group_.name;
        return kStatOk;
    }
    if (kind == kKindCar) {
        GroupFile& car = group_.files[kKindCar];
        // Starts zeroed, so gaps between the copied areas hold no stray bytes. The layout is the
        // DIN at 0, the document type at 4, the two CAR areas at 8 and 336, and the checksum at
        // 510.
        uint8_t record[kRecordBytes] = {};
        std::memcpy(record, &packet.din, 4);
        std::memcpy(record + 4, &packet.carDocType, 4);
        std::memcpy(record + 8, packet.carArea820, sizeof packet.carArea820);
        std::memcpy(record + 336, packet.carArea1089, sizeof packet.carArea1089);
        // Computed after all other fields are in place; anything changed later would no longer
        // match it.
        const uint16_t check = recordChecksum(record);
        std::memcpy(record + 510, &check, 2);
        parts.carOffset = car.position;
        trace_.text("", kEvWriteCar, 0, 0, static_cast<int32_t>(din), car.position);
        return writeBytes(kKindCar, record, sizeof record, din, "Error: %d in writing CAR data to disk for DIN %d.");
    }
    if (kind == kKindExtra) {
        parts.extraOffset = group_.files[kKindExtra].position;
        trace_.text("", kEvWriteData, 0, 0, static_cast<int32_t>(din), parts.extraOffset);
        // extraLength is signed and must be positive here, since a negative value would become a
        // huge size. The caller tests it before asking for this part.
        return writeBytes(kKindExtra, extraData, static_cast<size_t>(packet.extraLength), din,
                          "Error: %d in writing Extra data to disk for DIN %d.");
    }
    return kStatOk;
}

// Fills the index record from the packet and from the offsets and lengths the earlier writes left
// in parts_, so it must run after the images, the CAR record, the quality record and the extra
// data. The record has to arrive zeroed.
void ImageStorage::buildIdxRecord(const StoreImagePacket& packet, IdxRecord& record) {
    const DocumentParts& parts = parts_;
    auto present = [&](int slot) { return packet.images[slot].length != 0; };
    // An empty slot gets offset 0xFFFFFFFF and length 0, because offset 0 is a real place: the
    // first image of a file.
    auto offsetOf = [&](int slot) { return present(slot) ? parts.offset[static_cast<size_t>(slot)] : 0xFFFFFFFFu; };
    auto lengthOf = [&](int slot) { return present(slot) ? parts.length[static_cast<size_t>(slot)] : 0u; };
    auto resolutionOf = [&](int slot) {
        const ImageParameter& p = slotTable_[static_cast<size_t>(slot)];
        return headerResolution(p.kind, p.resolution);
    };
    auto kindOf = [&](int slot) {
        return recordedKind(slotTable_[static_cast<size_t>(slot)].kind, slot == kRear1 || slot == kRear2);
    };
    // Thresholds by slot: front 1, rear 1, front 2, rear 2.
    const uint8_t thresholds[4] = {thresholds_[0], thresholds_[2], thresholds_[1], thresholds_[3]};
    record.din = packet.din;
    record.front1Present = present(kFront1);
    record.front1Offset = offsetOf(kFront1);
    record.front1Length = lengthOf(kFront1);
    record.rear1Present = present(kRear1);
    record.rear1Offset = offsetOf(kRear1);
    record.rear1Length = lengthOf(kRear1);
    // Without bit 0x04 the user data counts as filling the whole field. The whole field is copied
    // either way; only the recorded length differs.
    record.userDataLength = (packet.userDataForm & 0x04) ? packet.userDataLength : kUserDataBytes;
    std::memcpy(record.userData, packet.userData, kUserDataBytes);
    record.carPresent = packet.carDocType != 0;
    // Front 1, rear 1 and front 2 also have fields of their own in the record. Both places use the
    // same helpers, which keeps them in agreement.
    for (int s = 0; s < 4; ++s) {
        IdxSlotEntry& e = record.slots[s];
        e.present = present(s);
        e.offset = offsetOf(s);
        e.length = lengthOf(s);
        e.threshold = thresholds[s];
        e.resolution = resolutionOf(s);
        e.kind = kindOf(s);
    }
    record.snippetPresent = present(kSnippet);
    record.snippetHeaderOffset = present(kSnippet) ? parts.snippetHeaderOffset : 0;
    record.snippetOffset = present(kSnippet) ? parts.offset[kSnippet] : 0xFFFFFFFFu;
    record.snippetLength = lengthOf(kSnippet);
    record.extraOffset = parts.extraOffset;
    record.extraLength = packet.extraLength > 0 ? static_cast<uint32_t>(packet.extraLength) : 0;
    record.front1HeaderSize = parts.headerSize[kFront1];
    record.front1Width = packet.images[kFront1].width;
    record.front1Height = packet.images[kFront1].height;
    record.front1Threshold = thresholds[0];
    record.front1Kind = kindOf(kFront1);
    record.front1Resolution = resolutionOf(kFront1);
    record.front1Resolution2 = resolutionOf(kFront1);
    record.rear1HeaderSize = parts.headerSize[kRear1];
    record.rear1Width = packet.images[kRear1].width;
    record.rear1Height = packet.images[kRear1].height;
    record.rear1Threshold = thresholds[1];
    record.rear1Kind = kindOf(kRear1);
    record.rear1Resolution = resolutionOf(kRear1);
    record.rear1Resolution2 = resolutionOf(kRear1);
    record.clockMs = platform::tickCount();
    record.front2Present = present(kFront2);
    record.front2Offset = offsetOf(kFront2);
    record.front2Length = lengthOf(kFront2);
    record.front2Threshold = thresholds[2];
    record.front2Kind = kindOf(kFront2);
    record.iqfState = iqfState_;
    // State 1 means a quality record was written and gives its offset. State 2, quality mode on
    // but no record written, gives 0xFFFFFFFF, and state 0, mode off, gives 0.
    record.iqfOffset = iqfState_ == 1 ? iqfRecordOffset_ : iqfState_ == 2 ? 0xFFFFFFFFu : 0u;
    record.carOffset = parts.carOffset;
    // Must stay the last assignment, as it covers the finished record.
    record.check = recordChecksum(&record);
}

// Runs before any image is signed, while the signature lengths are still zero, so these headers
// describe unsigned images. The flags end up in the packet, which is why it is taken by reference
// and not const.
void ImageStorage::generateImageQualityFlags(StoreImagePacket& packet, const std::array<bool, kSlotCount>& present,
                                             const std::array<const uint8_t*, kSlotCount>& buffers) {
    // Each image whole, as an archive holds it: its header, then its data.
    std::array<std::vector<uint8_t>, kSlotCount> images;
    // Holds pointers into the images vectors, which therefore must outlive the call to generate().
    // Absent slots keep their zeroed entry.
    std::array<QualityInput, kSlotCount> input{};
    for (int slot = 0; slot < static_cast<int>(kSlotCount); ++slot) {
        if (!present[static_cast<size_t>(slot)]) continue;
        const ImageDescriptor& d = packet.images[slot];
        const uint8_t* data = buffers[static_cast<size_t>(slot)] + d.dataOffset;
        std::vector<uint8_t>& image = images[static_cast<size_t>(slot)];
        // Makes room for the largest header first, then cuts to the size really built, so the
        // image data follows it directly.
        image.assign(kTiffHeaderBytesLarge, 0);
        const uint16_t headerSize = buildSlotHeader(packet, slot, data, image.data());
        image.resize(headerSize);
        image.insert(image.end(), data, data + d.length);
        const ImageParameter& p = slotTable_[static_cast<size_t>(slot)];
        const uint32_t resolution = headerResolution(p.kind, p.resolution);
        const uint32_t compression = slot == kSnippet ? 5 : imageClass_[static_cast<size_t>(slot)] == 2 ? 4 : 6;
        input[static_cast<size_t>(slot)] = {image.data(), static_cast<uint32_t>(image.size()), resolution, resolution,
                                            compression};
    }
    quality_.generate(packet, input);
}

// Writes the quality record and then adds the document's row to the monitor. Once the write
// succeeds, the state becomes 1, which makes the index record carry this offset and lets the
// caller announce new data. A failed write leaves the state at 2.
uint8_t ImageStorage::writeIqfRecord(const StoreImagePacket& packet, const std::array<bool, kSlotCount>& present) {
    GroupFile& iqf = group_.files[kKindIqf];
    uint8_t record[kRecordBytes] = {};
    // With the XML index the record names its item, else the index record.
    const uint32_t reference = kindEnabled(kKindXml) ? itemNumber_ : group_.files[kKindIdx].position;
    std::memcpy(record, &reference, 4);
    quality_.fillRecord(packet, present, record);
    iqfRecordOffset_ = iqf.position;
    trace_.text("", kEvWriteIqf, 0, 0, static_cast<int32_t>(packet.din), iqf.position);
    if (const uint8_t r = writeBytes(kKindIqf, record, sizeof record, packet.din,
                                     "Error: %d in writing IQF data to disk for DIN %d.");
        r != 0)
        return r;
    iqfState_ = 1;
    const QualityRow row = quality_.rowOf(packet);
    // The write has succeeded by now, so the status returned is that of the row; it may be a
    // request to stop the flow.
    return quality_.addRow(&row);
}

// Stores one document from start to end. The order of the writes matters because later records
// hold offsets of earlier ones. Failed writes and signings return at once. A refused file, a
// failed XML item, a stop request and low disk space are held back until the rest is done, and are
// reported in that order of precedence.
uint8_t ImageStorage::API_STOREIMAGE(const StoreImagePacket& given, const uint8_t* extraData,
                                     const std::array<const uint8_t*, kSlotCount>& buffers) {
    // Quality generation writes its flags into the document's own copy.
    StoreImagePacket packet = given;
    {
        char line[48];
        std::snprintf(line, sizeof line, "Testing gszPreviousFilename=%s", previousGroupName_.c_str());
        trace_.text(line, kEvTestEof, 0, 0, -1, packet.control);
    }
    if (storageState_ == 1) return kStatHalted;
    parts_ = DocumentParts{};

    std::array<bool, kSlotCount> present{};
    for (size_t s = 0; s < kSlotCount; ++s) {
        const ImageDescriptor& d = packet.images[s];
        // A slot counts only with both a length and a buffer; the loops below never touch the
        // buffer of another.
        present[s] = d.length != 0 && buffers[s] != nullptr;
    }
    const bool extraWanted = packet.extraLength > 0 && extraData != nullptr && kindEnabled(kKindExtra);
    // 4.
    signatureLength_ = {};
    // Starts as "no record written" when quality mode is on; only writeIqfRecord() raises it to 1.
    iqfState_ = iqfMode_ != 0 ? 2 : 0;
    iqfRecordOffset_ = 0;
    const bool indexed = kindEnabled(kKindIdx) || kindEnabled(kKindXml);
    if (indexed && iqfMode_ != 0) generateImageQualityFlags(packet, present, buffers);
    // Reads qualityFlags, which the generation just above may have set, so it cannot move before
    // it.
    const bool iqfRecordWanted = indexed && iqfMode_ != 0 && packet.qualityFlags != 0 && kindEnabled(kKindIqf);
    // The caller can ask for an index record, but writing an image or a CAR record to group files
    // also turns it on below.
    bool indexRecordWanted = (packet.control & kCtlIndex) != 0;
    bool carRecordWanted = (kindEnabled(kKindIdx) || (indexFormat_ != 0 && !singleFiles_)) &&
                           (carType_ == 1 || carType_ == 2) && packet.carDocType != 0 &&
                           kindEnabled(kKindCar);
    // 6.
    const std::string name = groupNameOf(packet);
    // Comes before the check for an empty document, so a packet that carries nothing but the
    // new-group bit still closes the previous group.
    if ((packet.control & kCtlNewGroup) && name != previousGroupName_) {
        closeGroup(false, nullptr);
        endLastOpenGroup();
    }
    // 7.
    const bool anyImage = std::any_of(present.begin(), present.end(), [](bool p) { return p; });
    // Extra data alone does not keep the document going: without an image, a CAR record or a
    // requested index record, nothing is written.
    if (!indexRecordWanted && !anyImage && !carRecordWanted) return kStatOk;
    // 9.
    if (findGroup(name) != 0) {
        // Single files take precedence over interleaving, and plain groups are what remains.
        const int mode = singleFiles_ ? kModeSingles : enabled_[kKindFri] ? kModeInterleaved : kModeGroups;
        const uint8_t opened = openGroup(name, mode);
        if (opened != 0) {
            closeGroup(false, nullptr);
            return opened;
        }
    }
    // Set only after the group is open, so a failed open leaves the earlier name for the next
    // new-group comparison.
    previousGroupName_ = name;
    if (checkEndedGroups_ != 0 && !singleFiles_) {
        if (const uint8_t ended = checkGroupEnded(); ended != 0) return ended;
    }
    // 11. Images.
    bool refused = false;
    for (int slot = 0; slot < static_cast<int>(kSlotCount); ++slot) {
        if (!present[static_cast<size_t>(slot)]) continue;
        if (singleFiles_ && (imageClass_[static_cast<size_t>(slot)] == 0 || !kindEnabled(slot))) continue;
        if (!singleFiles_ && !kindEnabled(targetFile(slot))) continue;
        // A refused file costs only its own images. The others are still stored, and the refusal
        // is reported at the end.
        if (group_.files[static_cast<size_t>(targetFile(slot))].refused) {
            refused = true;
            continue;
        }
        const uint8_t* image = buffers[static_cast<size_t>(slot)] + packet.images[slot].dataOffset;
        // Signing and writing alternate slot by slot because the signature buffer holds one
        // signature at a time.
        if (const uint8_t r = signImage(packet, slot, image); r != 0) return r;
        const bool withSnippetHeader = slot == kSnippet && !singleFiles_;
        if (const uint8_t r = writeDocumentPart(packet, slot, withSnippetHeader, buffers, extraData); r != 0)
            return r;
        indexRecordWanted = !singleFiles_;
    }
    // 12.
    if (carRecordWanted) {
        if (const uint8_t r = writeDocumentPart(packet, kKindCar, false, buffers, extraData); r != 0) return r;
        indexRecordWanted = !singleFiles_;
    }
    // 13. The document's row in the monitor's window.
    uint8_t stopFlow = kStatOk;
    // begin() and end() must stay paired, so failures in between are kept in r and returned only
    // after end().
    if (iqfMode_ != 0 && quality_.begin()) {
        if (quality_.makeRoom() == kStatIqfStopFlow) stopFlow = kStatIqfStopFlow;
        uint8_t r = kStatOk;
        if (iqfRecordWanted) {
            r = writeIqfRecord(packet, present);
            // A hard failure still gives the document an empty row. A stop request does not, since
            // it can only come from addRow(), which has then already run.
            if (r != kStatOk && r != kStatIqfStopFlow) quality_.addRow(nullptr);
        } else {
            r = quality_.addRow(nullptr);
        }
        quality_.end();
        if (r == kStatIqfStopFlow)
            stopFlow = kStatIqfStopFlow;
        else if (r != kStatOk)
            return r;
    }
    // 14.
    if (extraWanted)
        if (const uint8_t r = writeDocumentPart(packet, kKindExtra, false, buffers, extraData); r != 0) return r;
    // 15.
    if (indexRecordWanted && kindEnabled(kKindIdx) && !singleFiles_)
        if (const uint8_t r = writeDocumentPart(packet, kKindIdx, false, buffers, extraData); r != 0) return r;
    // 16. An item needs an image: a document that wrote none has no item.
    bool anyWritten = false;
    // A length is set only after an image is completely written, so skipped and refused slots stay
    // at zero.
    for (const uint32_t length : parts_.length) anyWritten |= length != 0;
    uint8_t xmlResult = kStatOk;
    if (kindEnabled(kKindXml) && anyWritten && !group_.files[kKindXml].refused) xmlResult = writeXmlItem(packet);
    // 17.
    trace_.text(group_.name, kEvEndWrite, 0, 0, static_cast<int32_t>(packet.din), 0);
    // 18.
    if (singleFiles_)
        closeGroup(false, nullptr);
    else if (packet.control & kCtlCloseGroup)
        closeGroup(true, nullptr);
    // 19.
    if (iqfState_ == 1) quality_.dataAvailable();
    if (refused) return kStatGroupOpenError;
    if (xmlResult != 0) return xmlResult;
    // 21.
    double used = 0;
    // A running estimate: only the image lengths come off, so 30000 and 20000 bytes take 50000.
    // Headers, signatures and records are not counted.
    for (const ImageDescriptor& d : packet.images) used += d.length;
    remainingBytes_ -= used;
    if (stopFlow != kStatOk) return stopFlow;
    // The document has been written by this point, so a disk-full status from here is a warning
    // about space and not a failed store.
    if (remainingBytes_ < threshold_) {
        consoleText("Less than %d MB of diskspace remaining, CLEAN UP DISK and continue..\n", 10);
        return kStatDiskFull;
    }
    return kStatOk;
}

}  // namespace storage
