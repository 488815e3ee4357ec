// Image groups: names, opening with the check of the last index record,
// headers, closing with the end markers.
#include "managers/storage/image_storage.h"

#include <algorithm>
#include <cstdio>

#include "platform/debug_output.h"
#include "platform/text.h"
#include "platform/timing.h"

namespace storage {
namespace {

// The row is the naming scheme and the column is the file kind, so the columns must stay in the
// order of the kind constants. Row 0 serves groups with one file per kind, rows 1 to 4 serve
// singles mode. Rows 1 and 2 swap TIF and JPG between the first and second image pair; rows 3 and
// 4 repeat them with _F3.JPG in place of .FS1.
constexpr const char* kNameTable[5][kFileKinds] = {
    {".FIM", ".RIM", ".FI2", ".RI2", ".FS1", ".IDX", ".CAR", ".FRI", ".XML", ".IQF", ".CAP"},
    {"_F1.TIF", "_R1.TIF", "_F2.JPG", "_R2.JPG", ".FS1", ".IDX", ".CAR", "unused", ".XML", "unused", "unused"},
    {"_F1.JPG", "_R1.JPG", "_F2.TIF", "_R2.TIF", ".FS1", ".IDX", ".CAR", "unused", ".XML", "unused", "unused"},
    {"_F1.TIF", "_R1.TIF", "_F2.JPG", "_R2.JPG", "_F3.JPG", ".IDX", ".CAR", "unused", ".XML", "unused", "unused"},
    {"_F1.JPG", "_R1.JPG", "_F2.TIF", "_R2.TIF", "_F3.JPG", ".IDX", ".CAR", "unused", ".XML", "unused", "unused"},
};
constexpr const char* kEndMarkerExtensions[4] = {".EOF", ".EOF", ".EOI", ".EOI"};

// Drops blanks and raises only ASCII a to z, leaving all other bytes as they are: "ab 12" becomes
// "AB12".
std::string normalise(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c == ' ') continue;
        out.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
    }
    return out;
}

std::string upperNoSpaces(std::string_view text) { return normalise(text); }

}  // namespace

// The mask keeps the index within the four entries: types 0 and 1 give .EOF, 2 and 3 give .EOI,
// and a type of 6 gives 6 & 3 = 2, so .EOI.
std::string ImageStorage::endMarkerExtension() const { return kEndMarkerExtensions[carType_ & 3]; }

// Closes the handles directly, without the XML flush and end marker of closeGroup, and forgets
// which ended groups were already reported.
void ImageStorage::resetGroupState() {
    for (GroupFile& file : group_.files)
        if (file.handle != platform::kNoFile) files().close(file.handle);
    group_ = GroupRecord{};
    singlesXmlName_.clear();
    trace_.resetTiming();
    endedGroups_ = {};
    nextEnded_ = 0;
}

// There is one open group at most, so the result is index 0 for a match or -1. Only the first 8
// characters count, without regard to case.
int ImageStorage::findGroup(const std::string& name) const {
    if (group_.name.empty()) return -1;
    return platform::equalNoCase(group_.name.substr(0, kGroupNameChars), name.substr(0, kGroupNameChars)) ? 0 : -1;
}

// Returns 0 or the negated system error, which openGroup turns back into a positive code. The file
// name must already be set in group_.files.
int ImageStorage::openGroupFile(int mode, int kind, bool readWrite) {
    GroupFile& file = group_.files[static_cast<size_t>(kind)];
    platform::OpenOptions options;
    options.read = readWrite;
    options.write = true;
    options.writeThrough = writeThrough_ != 0;
    const bool singles = mode == kModeSingles && kind != kKindXml;
    if (singles) {
        // A file of this run is never replaced: that image alone is refused.
        options.mode = filesOfRun_.count(file.fileName) ? platform::OpenMode::CreateNew
                                                        : platform::OpenMode::CreateAlways;
    } else {
        options.mode = platform::OpenMode::OpenAlways;
    }
    const uint32_t start = platform::tickCount();
    const uint32_t error = files().open(file.fileName, options, file.handle);
    trace_.timeOperation(TimedOperation::Open, kind, start);
    // A long path is cut at the front, because its tail holds the group name and extension that
    // tell the files apart.
    trace_.text(file.fileName.size() > kTraceDataBytes ? file.fileName.substr(file.fileName.size() - kTraceDataBytes)
                                                       : file.fileName,
                kEvOpenFile, static_cast<uint8_t>(kind), 0, -1, error);
    if (error != 0) {
        consoleText("Error creating file %s error = %d\n", file.fileName.c_str(), static_cast<int>(error));
        file.handle = platform::kNoFile;
        return -static_cast<int>(error);
    }
    // Noted only after a successful open, so a failed creation does not block a later attempt at
    // the same name.
    if (singles) filesOfRun_.insert(file.fileName);
    // Writing continues at the end of an existing file. For IQF the position is then rounded down
    // to a whole record after the header: 1300 bytes give 1300 - (788 % 512) = 1024.
    uint64_t size = 0;
    files().size(file.handle, size);
    file.position = static_cast<uint32_t>(size);
    // A record torn by a crash is overwritten by the next one.
    if (kind == kKindIqf && file.position > kRecordBytes)
        file.position -= (file.position - static_cast<uint32_t>(kRecordBytes)) % static_cast<uint32_t>(kRecordBytes);
    // Front 1 and rear 1 take over the position of the FRI file, so all three entries start from
    // the same offset.
    if (kind == kKindFri) {
        group_.files[kKindFront1].position = file.position;
        group_.files[kKindRear1].position = file.position;
    }
    return 0;
}

// Only an empty file gets a header; one that is being continued keeps its own. Returns 0 or the
// system error, and on an error the position stays 0.
uint32_t ImageStorage::writeFileHeader(int kind) {
    GroupFile& file = group_.files[static_cast<size_t>(kind)];
    if (file.position != 0) return 0;
    GroupFileHeader header = fileHeader_;
    // The header starts as a copy of fileHeader_, so the name field is cleared first; otherwise a
    // shorter name would keep the end of whatever the template held.
    std::memset(header.groupName, 0, kGroupNameChars);
    std::memcpy(header.groupName, group_.name.data(), std::min(group_.name.size(), kGroupNameChars));
    std::memcpy(header.icrDirectory, icrDir_.data(), std::min(icrDir_.size(), sizeof header.icrDirectory));
    header.version = kHeaderVersion;
    // The sum covers bytes 0 to 39, which lie inside the annotation, so the group name and version
    // do not influence it.
    header.checksum = recordChecksum(&header);
    if (displayFileWrites_) consoleText("Writing Header to %s\n", file.fileName.c_str());
    size_t written = 0;
    const uint32_t start = platform::tickCount();
    const uint32_t error = files().writeAt(file.handle, 0, &header, sizeof header, written);
    trace_.timeOperation(TimedOperation::Write, kind, start);
    if (error != 0) {
        char line[400];
        std::snprintf(line, sizeof line, "ERROR Writing headers for %s last error=%u", file.fileName.c_str(), error);
        trace_.logError(kErrWinNt, error, line);
        return error;
    }
    file.position = kRecordBytes;
    if (kind == kKindFri) {
        group_.files[kKindFront1].position = kRecordBytes;
        group_.files[kKindRear1].position = kRecordBytes;
    }
    return 0;
}

// Searches backwards for the newest record whose check matches and moves position just behind it,
// so the next append overwrites anything damaged after it. Returns 0 when appending can go on,
// which includes an empty or header-only file with lastDin 0, and 1 when it cannot.
int ImageStorage::findLastGoodRecord(platform::FileHandle handle, uint32_t& position, uint32_t& lastDin) {
    lastDin = 0;
    if (position == 0) return 0;
    // A partial tail left by a crash is skipped, not counted among the records tried.
    const uint32_t records = position > kRecordBytes ? (position - kRecordBytes) / kRecordBytes : 0;
    if (records == 0) {
        position = std::min<uint32_t>(position, kRecordBytes);
        return 0;
    }
    // At most the last four records are tried. With 4196 bytes there are (4196 - 512) / 512 = 7
    // records, so r runs 7, 6, 5, 4. If record 7 fails and 6 is good, at is 3072 and position
    // becomes 3584.
    const uint32_t lowest = records > 4 ? records - 4 : 0;
    for (uint32_t r = records; r > lowest; --r) {
        const uint32_t at = kRecordBytes + (r - 1) * kRecordBytes;
        uint8_t record[kRecordBytes];
        size_t read = 0;
        const uint32_t start = platform::tickCount();
        const uint32_t error = files().readAt(handle, at, record, sizeof record, read);
        trace_.timeOperation(TimedOperation::Read, kKindIdx, start);
        // A failed or short read ends the search at once; older records are tried only after a
        // check mismatch.
        if (error != 0 || read != sizeof record) {
            char line[320];
            std::snprintf(line, sizeof line, "ERROR Repositioning to last DIN %s", group_.path.c_str());
            trace_.logError(kErrWinNt, error, line);
            return 1;
        }
        uint16_t check;
        std::memcpy(&check, record + 510, 2);
        if (check != recordChecksum(record)) continue;
        position = at + kRecordBytes;
        // A zeroed record sums to 0 and so matches a zero check field. It needs this test of its
        // own, over the same 40 bytes that the checksum covers.
        const bool allZero = std::all_of(record, record + 40, [](uint8_t b) { return b == 0; });
        if (allZero) {
            char line[320];
            std::snprintf(line, sizeof line, "ERROR Record is all zeros %s", group_.path.c_str());
            trace_.logError(kErrWinNt, 0, line);
            return 1;
        }
        std::memcpy(&lastDin, record, 4);
        return 0;
    }
    return 1;
}

// Makes name the current group and leaves its files positioned for appending. Any group still open
// is closed first, without an end marker. The failure paths set storageState_ to 1 and return a
// status other than kStatOk.
uint8_t ImageStorage::openGroup(const std::string& name, int mode) {
    const std::string shortName = name.substr(0, kGroupNameChars);
    // 1. Wait while this very group is being closed.
    {
        std::unique_lock<std::mutex> closing(closeMutex_);
        if (!closingName_.empty() && platform::equalNoCase(closingName_, shortName)) {
            trace_.text("Wait Close Thread Mutex", kEvCloseMutex);
            closingName_.clear();
        }
    }
    // 2.
    if (!group_.name.empty()) closeGroup(false, nullptr);
    // The name becomes part of a path, so separators, a colon and ".." are refused. The previous
    // group is already closed by then. The 123 is a fixed value for the log, not the result of a
    // system call.
    if (name.find_first_of("\\/:") != std::string::npos || name.find("..") != std::string::npos) {
        char line[400];
        std::snprintf(line, sizeof line, "ERROR OPENING FILE GROUP %s GetLastError=%d", name.c_str(), 123);
        trace_.logError(kErrWinNt, 123, line);
        storageState_ = 1;
        return kStatGroupOpenError;
    }
    // 3.
    group_ = GroupRecord{};
    // Must be set before any file is opened: closeGroup returns at once on an empty name, and the
    // error paths below rely on it to close the files opened so far.
    group_.name = shortName;
    group_.referenceName = upperNoSpaces(shortName);
    group_.path = normalise(storageDir_ + "\\" + shortName);
    group_.mode = mode;
    for (int kind = 0; kind < static_cast<int>(kFileKinds); ++kind) {
        int row = 0;
        // Class 3 selects the JPG name in either pair: row 2 for front 1 and rear 1, row 1 for
        // front 2 and rear 2. Any other class selects TIF. Adding 2 for jpegSingles_ leaves these
        // names alone and changes only the snippet's, from .FS1 to _F3.JPG.
        if (mode == kModeSingles) {
            if (kind <= kKindRear1) {
                row = imageClass_[static_cast<size_t>(kind)] == 3 ? 2 : 1;
            } else if (kind <= kKindRear2) {
                row = imageClass_[static_cast<size_t>(kind)] == 3 ? 1 : 2;
            } else {
                row = 1;
            }
            if (jpegSingles_) row += 2;
        }
        group_.files[static_cast<size_t>(kind)].fileName = group_.path + kNameTable[row][kind];
    }
    if (mode == kModeSingles) {
        // The first group opened in singles mode gives the XML file its name, and later ones reuse
        // it until resetGroupState clears it.
        if (singlesXmlName_.empty()) singlesXmlName_ = group_.files[kKindXml].fileName;
        group_.files[kKindXml].fileName = singlesXmlName_;
    }
    if (displayFileOpenClose_) consoleText("Opening Group file %s \n", group_.path.c_str());
    // 4. Open every enabled kind.
    for (int kind = 0; kind < static_cast<int>(kFileKinds); ++kind) {
        // XML is opened separately by openXmlIndex, after this loop.
        if (!kindEnabled(kind) || kind == kKindXml || kind == kKindExtra) continue;
        if (mode == kModeSingles && kind > kKindSnippet) continue;
        // IDX and CAR need read access because findLastGoodRecord reads their last records back.
        const bool readWrite = kind == kKindIdx || kind == kKindCar || kind == kKindIqf;
        const int opened = openGroupFile(mode, kind, readWrite);
        if (opened != 0) {
            const uint32_t error = static_cast<uint32_t>(-opened);
            char line[400];
            std::snprintf(line, sizeof line, "ERROR OPENING FILE GROUP %s GetLastError=%u", group_.path.c_str(),
                          error);
            trace_.logError(kErrWinNt, error, line);
            if (mode == kModeSingles && error == platform::kErrorFileExists) {
                // Singles: that image alone is refused; storage goes on.
                trace_.text("Single file of this run not replaced", kEvOpenFile, static_cast<uint8_t>(kind));
                group_.files[static_cast<size_t>(kind)].refused = true;
                continue;
            }
            closeGroup(false, nullptr);
            storageState_ = 1;
            return kStatGroupOpenError;
        }
        // Singles get no group header, so their data starts at offset 0.
        if (mode != kModeSingles) writeFileHeader(kind);
    }
    if (kindEnabled(kKindXml)) {
        if (const uint8_t opened = openXmlIndex(); opened != 0) {
            closeGroup(false, nullptr);
            storageState_ = 1;
            return opened;
        }
    }
    // 6. Check the index.
    if (mode != kModeSingles && kindEnabled(kKindIdx)) {
        GroupFile& idx = group_.files[kKindIdx];
        uint32_t lastDin = 0;
        // idx.position is passed by reference and comes back corrected to the place of the next
        // record.
        if (findLastGoodRecord(idx.handle, idx.position, lastDin) != 0) {
            char line[400];
            std::snprintf(line, sizeof line, "APPENDING TO BAD IDX FILE %s", idx.fileName.c_str());
            trace_.logError(kErrWinNt, kStatBadIdxFile, line);
            closeGroup(false, nullptr);
            storageState_ = 1;
            return kStatBadIdxFile;
        }
        group_.lastDin = lastDin;
        if (displayFileOpenClose_) consoleText("LastDin in %s is %d \n", idx.fileName.c_str(), static_cast<int>(lastDin));
    }
    // 7. Check the CAR file.
    if (mode != kModeSingles && kindEnabled(kKindCar)) {
        GroupFile& car = group_.files[kKindCar];
        uint32_t lastDin = 0;
        // Only the corrected position matters here; the number read from the CAR record is
        // dropped, and group_.lastDin stays the one from the index.
        if (findLastGoodRecord(car.handle, car.position, lastDin) != 0) {
            char line[400];
            std::snprintf(line, sizeof line, "APPENDING TO BAD CAR FILE %s", car.fileName.c_str());
            trace_.logError(kErrCar, kStatBadCarFile, line);
            closeGroup(false, nullptr);
            storageState_ = 1;
            return kStatBadCarFile;
        }
    }
    return kStatOk;
}

// content must hold at least kAnnotationBytes bytes, as that many are always written from offset
// 0. Returns false if the open or the write fails.
bool ImageStorage::writeMarkerFile(const std::string& path, const uint8_t* content) {
    platform::FileHandle handle = platform::kNoFile;
    const uint32_t error =
        files().open(path, {.mode = platform::OpenMode::OpenAlways, .read = false, .write = true}, handle);
    char line[400];
    if (error != 0) {
        std::snprintf(line, sizeof line, "Error opening file %s last error = %u", path.c_str(), error);
        trace_.text(line, kEvCreateEof);
        consoleText("%s\n", line);
        return false;
    }
    size_t written = 0;
    const uint32_t writeError = files().writeAt(handle, 0, content, kAnnotationBytes, written);
    files().close(handle);
    std::snprintf(line, sizeof line, "Wrote %d bytes to %s", static_cast<int>(written), path.c_str());
    trace_.text(line, kEvCreateEof);
    return writeError == 0;
}

void ImageStorage::writeEndMarker(const std::string& groupPath, const std::string& groupName,
                                  const uint8_t* annotation, bool copyOnlyWhenMissing) {
    const std::string marker = groupPath + endMarkerExtension();
    // Either marker ends the group, whatever the current type. The return also skips the copy in
    // eoiDir_.
    if (files().exists(groupPath + ".EOF") || files().exists(marker)) return;
    uint8_t content[kAnnotationBytes] = {};
    if (carType_ == 2) {
        const std::string& sub = subDirectory_;
        // With subdirectory "DAY1" and group "ab 12" the content is "DAY1\AB12.IDX", padded with
        // zeros to 128 bytes.
        const std::string relative = (sub.empty() ? std::string() : sub + "\\") + upperNoSpaces(groupName) + ".IDX";
        std::memcpy(content, relative.data(), std::min(relative.size(), sizeof content));
    } else {
        // A null annotation means the stored annotation_; one passed in must be 128 bytes long.
        std::memcpy(content, annotation ? annotation : annotation_.data(), kAnnotationBytes);
    }
    writeMarkerFile(marker, content);
    if (carType_ == 2) {
        files().createDirectory(eoiDir_);
        const std::string copy = makeEndMarkerCopyPrefix() + upperNoSpaces(groupName) + endMarkerExtension();
        if (copyOnlyWhenMissing && files().exists(copy)) return;
        writeMarkerFile(copy, content);
    }
}

void ImageStorage::closeGroup(bool writeEndMarker, const uint8_t* annotation) {
    if (group_.name.empty()) return;
    trace_.text(group_.name, kEvCloseFile);
    // Has to run while group_ still holds its handles, since the block below takes them out.
    if (kindEnabled(kKindXml)) flushXmlBuffer();
    std::array<platform::FileHandle, kFileKinds> handOver{};
    {
        std::lock_guard<std::mutex> guard(closeMutex_);
        for (size_t k = 0; k < kFileKinds; ++k) {
            // The handles move to a local array and group_ gives them up, so each is closed from
            // one place only.
            handOver[k] = group_.files[k].handle;
            group_.files[k].handle = platform::kNoFile;
        }
        closingName_ = group_.name;
    }
    {
        std::lock_guard<std::mutex> guard(closeMutex_);
        for (size_t k = 0; k < kFileKinds; ++k) {
            if (handOver[k] == platform::kNoFile) continue;
            const uint32_t start = platform::tickCount();
            files().close(handOver[k]);
            trace_.timeOperation(TimedOperation::Close, static_cast<int>(k), start);
        }
        closingName_.clear();
    }
    if (displayFileOpenClose_) consoleText("Closing Group %s \n", group_.path.c_str());
    // The marker is written after the files are closed and before group_ is reset, as it needs the
    // path and name. The parameter hides the method of the same name, hence this->.
    if (writeEndMarker) this->writeEndMarker(group_.path, group_.name, annotation, false);
    // The emptied name turns a repeated closeGroup into a no-op.
    group_ = GroupRecord{};
}

void ImageStorage::endLastOpenGroup() {
    char line[64];
    std::snprintf(line, sizeof line, "Testing lastOpenGroup=%s", previousGroupName_.c_str());
    trace_.text(line, kEvTestEof);
    if (previousGroupName_.empty()) return;
    // The path is built with the same normalise call as in openGroup, so the marker lands beside
    // the group's files. A copy that already exists is kept.
    writeEndMarker(normalise(storageDir_ + "\\" + previousGroupName_), previousGroupName_, nullptr, true);
    previousGroupName_.clear();
}

// Reports a group with an end marker once: the first call returns kStatGroupEnded and remembers
// the path, later calls return 0.
uint8_t ImageStorage::checkGroupEnded() {
    if (!files().exists(group_.path + ".EOF") && !files().exists(group_.path + endMarkerExtension())) return 0;
    for (const std::string& ended : endedGroups_)
        if (ended == group_.path) return 0;
    endedGroups_[nextEnded_] = group_.path;
    // The list is a ring, so when it is full the oldest path is overwritten and that group could
    // be reported again.
    nextEnded_ = (nextEnded_ + 1) % endedGroups_.size();
    return kStatGroupEnded;
}

}  // namespace storage
