// The storage entry points in calling order, and the storage location: the
// imaging settings, the directories, the network share and the free space.
#include "managers/storage/image_storage.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "platform/debug_output.h"
#include "platform/ini_file.h"
#include "platform/network_share.h"
#include "platform/text.h"

namespace storage {
namespace {

// prepareStorageLocation allows this many cancel-and-retry rounds for a drive letter that is
// already assigned, so addConnection runs at most four times: the first try and three more.
constexpr uint32_t kMaxReconnects = 3;
// Both the size of the certificate buffer and the largest length API_ENABLE accepts back from the
// security library.
constexpr uint32_t kSecurityCertificateBytes = 16384;
constexpr uint32_t kSignatureBytes = 4096;

// Drops every space, not just those at the ends, and raises a to z without consulting the locale:
// "Grp 01" becomes "GRP01". Directory and marker names are built from this form, so two spellings
// of a group lead to one name.
std::string normalise(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c == ' ') continue;
        out.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
    }
    return out;
}

bool isSeparator(char c) { return c == '\\' || c == '/'; }

// Reads a fixed-size field that may fill its whole capacity without a terminating zero. The
// capacity is tested before the byte, so nothing past the field is read.
std::string textOf(const char* bytes, size_t capacity) {
    size_t n = 0;
    while (n < capacity && bytes[n] != '\0') ++n;
    return std::string(bytes, n);
}

// Names that would leave the storage directory.
bool unsafeName(std::string_view name) {
    // Two dots in a row are refused anywhere, so "A..B" fails as well as "..". An empty name
    // passes, and callers that need a name must test for that themselves.
    return name.find_first_of("\\/:") != std::string_view::npos || name.find("..") != std::string_view::npos;
}

// Folds the configured kind into the class kept in imageClass_: 1, 2 and 4 give 2, while 3 and 5
// to 8 give 3. Other values come back unchanged, so 9 stays 9.
uint8_t classOf(uint8_t kind) {
    if (kind == 1 || kind == 2 || kind == 4) return 2;
    if (kind == 3 || (kind >= 5 && kind <= 8)) return 3;
    return kind;
}

}  // namespace

// Each library object is kept even when its load fails, but the working pointer is set only on
// success. The rest of the class therefore tests security_ and alerts_ for null, and a null
// security_ is treated as kSecurityAbsent.
ImageStorage::ImageStorage(StorageConfig config) : config_(std::move(config)) {
    if (!config_.libraryFolder.empty()) {
        ownSecurity_ = std::make_unique<SecurityLibrary>();
        if (ownSecurity_->load(config_.libraryFolder)) security_ = ownSecurity_.get();
        ownAlerts_ = std::make_unique<AlertLibrary>();
        if (ownAlerts_->load(config_.libraryFolder)) alerts_ = ownAlerts_.get();
        ownQuality_ = std::make_unique<QualityLibrary>();
        if (ownQuality_->load(config_.libraryFolder)) quality_.setLibrary(ownQuality_.get());
    }
}

// A group still open is closed here without an end marker, so destruction alone does not mark it
// as ended.
ImageStorage::~ImageStorage() { closeGroup(false, nullptr); }

void ImageStorage::print(const std::string& text) { platform::debugOutput(text); }


// ---------------------------------------------------------------- entry points

void ImageStorage::API_INITIALIZE(uint8_t full) {
    // Must come first: networkBase_ and driveSpec_ below are derived from the storage path and
    // drive letter that this reads.
    if (config_.form == Form::Usb) readImagingRegistry();
    networkBase_ = normalise(storagePath_);
    // State 0 tells API_ENABLE that no API_READYTOPROCESS has run since, and makes it prepare the
    // location itself.
    storageState_ = 0;
    std::memset(&fileHeader_, 0, sizeof fileHeader_);
    fileHeader_.version = kHeaderVersion;
    resetGroupState();
    currentGroupName_.clear();
    driveSpec_ = driveLetter_.empty() ? std::string() : driveLetter_.substr(0, 1) + ":";
    if (full == 0) trace_.prepare();
    TraceEntry entry{};
    entry.category = kCategoryStorage;
    entry.event = kEvInit;
    entry.detail = 8;
    entry.document = 255;
    entry.din = -1;
    entry.isText = 1;
    entry.value = 3200;
    static constexpr char kStarted[] = "Storage Started";
    std::memcpy(entry.data, kStarted, sizeof kStarted);
    // sizeof counts the terminating zero, so the entry carries 16 bytes for a text of 15
    // characters.
    entry.length = sizeof kStarted;
    trace_.add(entry);
}

// Splits the path at a drive colon: "D:\IMAGES" gives the letter "D" and the path "\IMAGES", while
// a path without one clears the letter. A null or empty path changes nothing. storageDir_ is not
// touched here; it follows at the next buildStorageDirectory.
void ImageStorage::API_SETSTORAGEPATH(const char* path) {
    if (path == nullptr || path[0] == '\0') return;
    const std::string text = textOf(path, kPathBytes);
    if (text.size() >= 2 && text[1] == ':') {
        driveLetter_ = text.substr(0, 1);
        storagePath_ = text.substr(2);
    } else {
        driveLetter_.clear();
        storagePath_ = text;
    }
    driveSpec_ = driveLetter_.empty() ? std::string() : driveLetter_ + ":";
    // An explicit path replaces the share setting too: with this at 0, prepareStorageLocation
    // takes the local branch, and the stored user and password are no longer needed.
    networkStorage_ = 0;
    networkUser_.clear();
    networkPassword_ = {};
    displayFileOpenClose_ = 0;
    displayFileWrites_ = 0;
}

// Results 1 to 9 map to statuses 100 to 108, so a missing token (5) is reported as 104. Anything
// outside that range becomes the general kStatSecurity.
uint8_t ImageStorage::securityStatus(int32_t result) const {
    return result >= 1 && result <= 9 ? static_cast<uint8_t>(99 + result) : static_cast<uint8_t>(kStatSecurity);
}

void ImageStorage::securityAlert(int32_t code) {
    if (alerts_) alerts_->raise(code);
}

// Signing is switched on only when Init returns 0. Any other result, including an absent library,
// is printed, traced, raised as an alert and then switches signing off, so API_ENABLE skips its
// security step.
uint8_t ImageStorage::API_CREATEIMAGESECURITY() {
    const int32_t r = security_ ? security_->Init(0, 5) : kSecurityAbsent;
    if (r == 0) {
        // The buffer survives switchSecurityOff and is reused by a later call; only
        // API_DISABLEIMAGESECURITY empties it.
        if (signature_.empty()) signature_.assign(kSignatureBytes, 0);
        imageSecurityOn_ = true;
        return kStatOk;
    }
    if (r == 5)
        print("\n*** Security token is missing! ***\n");
    else
        consoleText("API_CREATEIMAGESECURITY: security.Init error %d\n", r);
    char line[64];
    std::snprintf(line, sizeof line, "Security Init Error:   result = %d", r);
    trace_.text(line, kEvInfo);
    securityAlert(r);
    switchSecurityOff();
    return securityStatus(r);
}

void ImageStorage::switchSecurityOff() {
    certificate_.clear();
    certificateLength_ = 0;
    imageSecurityOn_ = false;
}

uint8_t ImageStorage::API_DISABLEIMAGESECURITY() {
    trace_.text("API DISABLEIMAGESECURITY START:", kEvInfo);
    switchSecurityOff();
    signature_.clear();
    // clear alone keeps the capacity, so the release has to be asked for separately.
    signature_.shrink_to_fit();
    char line[64];
    std::snprintf(line, sizeof line, "API CALL END:   result = %d", static_cast<int>(kStatOk));
    trace_.text(line, kEvInfo);
    return kStatOk;
}

void ImageStorage::API_RemainingDiskSpace() {
    trace_.text("API RemainingDiskSpace START:", kEvInfo);
    measureFreeSpace();
    remainingBytes_ = freeMegabytes_ * 1048576.0;
    consoleText("Free diskspace = %2.1f MB.\n", freeMegabytes_);
    trace_.text("API CALL END:", kEvInfo);
}

// Leaves the state at 2 when the run may start and at 1 when the location could not be prepared.
// Low disk space is only a warning: kStatDiskFull is returned, but the state stays 2 and the
// quality flags are still made ready.
uint8_t ImageStorage::API_READYTOPROCESS() {
    uint8_t result = kStatOk;
    storageState_ = 2;
    filesOfRun_.clear();
    // An empty storageDir_ means no directory has been built yet. The preparation then covers just
    // the share or the base folder; the group directory follows in API_ENABLE.
    if (storageDir_.empty()) {
        closeGroup(false, nullptr);
        const uint8_t status = prepareStorageLocation();
        if (status != 0) {
            storageState_ = 1;
            return status;
        }
    }
    API_RemainingDiskSpace();
    threshold_ = static_cast<double>(kMinimumFreeBytes);
    if (remainingBytes_ < threshold_) {
        consoleText("Less than %d MB of diskspace remaining, CLEAN UP DISK and continue..\n", 10);
        result = kStatDiskFull;
    }
    quality_.readyToProcess();
    return result;
}

// The order matters. Quality mode and security come first because the TIFF header size depends on
// both, the names are checked before any path is built from them, and the group is opened last,
// once its modes, enabled files and directory are known. Each failure returns early with its own
// status.
uint8_t ImageStorage::API_ENABLE(const ImageParameterTable& table, EnableParameters& parameters) {
    // 1. Image-quality flags.
    quality_.enable();
    iqfMode_ = quality_.mode();
    // 2. Security.
    if (imageSecurityOn_) {
        const int32_t r = security_ ? security_->GoReady() : kSecurityAbsent;
        char line[80];
        // These three results are warnings: they are reported and then accepted by the test below
        // together with 0, so the certificate is still fetched.
        if (r == 4097 || r == 4098 || r == 4099) {
            securityAlert(r);
            std::snprintf(line, sizeof line, "Security GoReady Warning:   result = %d", r);
            trace_.text(line, kEvInfo);
            if (r == 4097) consoleText("API_ENABLE: is_GoReady warning %d - Certificate near expiration\n", r);
            if (r == 4098) consoleText("API_ENABLE: is_GoReady warning %d - Test Certificate in use\n", r);
            if (r == 4099) consoleText("API_ENABLE: is_GoReady warning %d - Test Certificate near expiration date\n", r);
        }
        if (r == 0 || r == 4097 || r == 4098 || r == 4099) {
            certificate_.assign(kSecurityCertificateBytes, 0);
            // Goes in as the capacity of the buffer and comes back as the certificate's length,
            // which is why it is checked again before it is kept.
            uint32_t length = kSecurityCertificateBytes;
            const int32_t c = security_ ? security_->GetActiveCertificate(certificate_.data(), &length,
                                                                         &certificateInfo_)
                                        : kSecurityAbsent;
            if (c != 0) {
                std::snprintf(line, sizeof line, "Security GetActiveCertificate Error:   result = %d", c);
                trace_.text(line, kEvInfo);
                consoleText("API_ENABLE: security.GetActiveCertificate error %d\n", c);
                securityAlert(c);
                return securityStatus(c);
            }
            if (length == 0 || length > kSecurityCertificateBytes) {
                // A certificate that is empty or larger than its buffer cannot be stored.
                trace_.text("Security GetActiveCertificate Error:   bad length", kEvInfo);
                securityAlert(kSecurityAbsent);
                imageSecurityOn_ = false;
                return kStatSecurity;
            }
            certificateLength_ = length;
        } else {
            // With the flag down, API_DISABLE will not send GoIdle for a session that never became
            // ready.
            imageSecurityOn_ = false;
            if (r == 3) print("\n** An administrator needs to log in to the security token using the Dremfold tool\n\n");
            if (r == 23) consoleText("API_ENABLE: is_GoReady error %d - Invalid Certificate UID\n", r);
            if (r == 24) consoleText("API_ENABLE: is_GoReady error %d - Certificate UID is insufficent for this track\n", r);
            if (r == 26) consoleText("API_ENABLE: is_GoReady error %d - Certificate has expired\n", r);
            if (r == 27)
                consoleText("API_ENABLE: is_GoReady error %d - System Clock date and time is earlier than Certificate "
                       "Start date and time\n",
                       r);
            std::snprintf(line, sizeof line, "Security GoReady Error:   result = %d", r);
            trace_.text(line, kEvInfo);
            securityAlert(r);
            return securityStatus(r);
        }
    }
    // 3. Output type.
    uint8_t& output = parameters.outputType;
    // Leaves 0, 2, 4, 6 and 7 as they are and turns the rest into 2. The change goes through the
    // reference, so the caller's parameters, parameters_ and the file header all hold the
    // corrected type.
    if (output == 1 || output == 3 || output == 5 || output > 7) output = 2;
    // 4. Group name and header copies.
    const std::string groupName = textOf(parameters.groupName, kGroupNameChars);
    const std::string subDirectory = textOf(parameters.subDirectory, kGroupNameChars);
    // Both names become part of a path, so a refusal closes the open group and sets state 1 before
    // anything of the new parameters is kept. An empty group name passes here and simply opens no
    // group further down.
    if (unsafeName(groupName) || unsafeName(subDirectory)) {
        trace_.text("Refused group name or sub-directory", kEvInfo);
        trace_.logError(kErrWinNt, kStatDirectoryError, "Group name or sub-directory leaves the storage directory");
        closeGroup(false, nullptr);
        storageState_ = 1;
        return kStatDirectoryError;
    }
    parameters_ = parameters;
    std::memcpy(&fileHeader_.enable, &parameters, sizeof parameters);
    std::memcpy(fileHeader_.subDirectory, parameters.subDirectory, kGroupNameChars);
    // In the file header a front or rear kind of 8 is recorded as 3. The caller's parameters and
    // parameters_ keep the 8; classOf puts both values in class 3, so imageClass_ is not affected.
    for (uint8_t* kind : {&fileHeader_.enable.front1Kind, &fileHeader_.enable.front2Kind,
                          &fileHeader_.enable.rear1Kind, &fileHeader_.enable.rear2Kind})
        if (*kind == 8) *kind = 3;
    carType_ = parameters.carType;
    if (carType_ > 3) {
        // Past the end-marker table: taken as the plain CAR type.
        trace_.text("CAR type out of range, taken as 1", kEvInfo, carType_);
        carType_ = 1;
    }
    // 6. Header templates.
    for (size_t s = 0; s < kSlotCount; ++s) slotTable_[s] = table.slots[s];
    // The order here is front 1, front 2, rear 1, rear 2, unlike the slot order, which has rear 1
    // second. An index into one does not fit the other.
    thresholds_ = {parameters.front1Threshold, parameters.front2Threshold, parameters.rear1Threshold,
                   parameters.rear2Threshold};
    // Signing or quality flags select the larger header. Both settings are final by now, since a
    // security failure above has already returned.
    headerSize_ = imageSecurityOn_ || iqfMode_ != 0 ? kTiffHeaderBytesLarge : kTiffHeaderBytes;
    // 7. Modes and enabled files.
    indexFormat_ = indexFormatOverride_ != 0 ? static_cast<int32_t>(indexFormatOverride_) : parameters.indexFormat;
    outputType_ = output;
    singleFiles_ = output == 4 || output == 7;
    jpegSingles_ = output == 7;
    // Listed in slot order, which matches the first five FileKind values, so kinds[s] belongs to
    // slot s and to file kind s.
    const uint8_t kinds[kSlotCount] = {parameters.front1Kind, parameters.rear1Kind, parameters.front2Kind,
                                       parameters.rear2Kind, parameters.snippetKind};
    for (size_t s = 0; s < kSlotCount; ++s) imageClass_[s] = kinds[s] ? classOf(kinds[s]) : 0;
    enabled_.fill(false);
    // With output 6, front 1 and rear 1 share the interleaved file enabled below, so their
    // separate files stay off. Front 2, rear 2 and the snippet keep their own.
    enabled_[kKindFront1] = kinds[0] != 0 && output != 6;
    enabled_[kKindRear1] = kinds[1] != 0 && output != 6;
    enabled_[kKindFront2] = kinds[2] != 0;
    enabled_[kKindRear2] = kinds[3] != 0;
    enabled_[kKindSnippet] = kinds[4] != 0;
    enabled_[kKindFri] = output == 6 && (kinds[0] != 0 || kinds[1] != 0);
    const bool anyImage = std::any_of(std::begin(kinds), std::end(kinds), [](uint8_t k) { return k != 0; });
    // Format 0 gives the binary index alone, 1 the XML index alone, and other values both. With
    // output 2, one image and format 2, for example, this line and the next are both true.
    enabled_[kKindIdx] = !singleFiles_ && anyImage && indexFormat_ != 1;
    enabled_[kKindXml] = indexFormat_ != 0 && output != 0;
    enabled_[kKindIqf] = iqfMode_ != 0 && !singleFiles_ && output != 0;
    // Forgets which XML indexes were already parsed whole, so each is checked again under the new
    // settings.
    xmlChecked_.clear();
    // Types 0 and 3 get no CAR file. Types 1 and 2 get one with output 2 or 6, or with an index
    // format set outside single-file output; outputs 4 and 7 therefore end up without one.
    enabled_[kKindCar] = carType_ != 0 && carType_ != 3 &&
                         (output == 2 || output == 6 || (indexFormat_ != 0 && !singleFiles_));
    // 8. Location.
    if (storageState_ == 0) {
        storageState_ = 2;
        prepareStorageLocation();
    }
    storageState_ = 2;
    uint8_t status = buildStorageDirectory(parameters.subDirectory);
    // One more attempt repeats the whole preparation, share connection included; only a second
    // failure ends the call.
    if (status != 0) status = buildStorageDirectory(parameters.subDirectory);
    if (status != 0) {
        closeGroup(false, nullptr);
        storageState_ = 1;
        return status;
    }
    // 9.
    quality_.describeRun(imageClass_, storageDir_);
    // 10. Group.
    if (output == 0 || singleFiles_ || groupName.empty()) {
        lastStoredDin_ = 0;
        return kStatOk;
    }
    // Only a nonzero result leads to openGroup; otherwise group_ is used as it stands and the run
    // goes on in it. On a failed open the last document number becomes -1, which sets it apart
    // from the 0 used above.
    if (findGroup(groupName) != 0) {
        const uint8_t opened = openGroup(groupName, output == 6 ? 6 : 2);
        if (opened != 0) {
            lastStoredDin_ = -1;
            storageState_ = 1;
            return opened;
        }
    }
    lastStoredDin_ = static_cast<int32_t>(group_.lastDin);
    return kStatOk;
}

// Takes the ICR directory from the snippet INI, puts it in the header template and, for an open
// group with a binary index, rewrites that index's header in place. The group is closed last
// because the rewrite needs its file handle. Without a directory nothing is changed and the group
// stays open.
uint8_t ImageStorage::API_NEWSNIPPET(const std::string& snippetIniPath) {
    // The cut to 128 characters bounds the copy into the header field below.
    const std::string icr = platform::ini::getString("ICRDIR", "ICR", "", snippetIniPath).substr(0, 128);
    if (icr.empty()) {
        char line[400];
        std::snprintf(line, sizeof line, "Error %x ICR DIR path NULL in file %s", kStatIcrDirPathNull,
                      snippetIniPath.c_str());
        trace_.text(line, kEvInfo);
        consoleText("%s\n", line);
        return kStatIcrDirPathNull;
    }
    icrDir_ = icr;
    // Cleared first, so that a shorter path leaves no tail of the previous one in the header.
    std::memset(fileHeader_.icrDirectory, 0, sizeof fileHeader_.icrDirectory);
    std::memcpy(fileHeader_.icrDirectory, icr.data(), icr.size());
    if ((outputType_ == 2 || outputType_ == 6) && kindEnabled(kKindIdx) && !group_.name.empty()) {
        GroupFile& idx = group_.files[kKindIdx];
        if (idx.handle != platform::kNoFile) {
            // Works on a copy: fileHeader_ is the template for other groups too and must not pick
            // up this group's name. The checksum is computed after the last change to the copy.
            GroupFileHeader header = fileHeader_;
            std::memset(header.groupName, 0, kGroupNameChars);
            std::memcpy(header.groupName, group_.name.data(), std::min(group_.name.size(), kGroupNameChars));
            header.checksum = recordChecksum(&header);
            size_t written = 0;
            files().writeAt(idx.handle, 0, &header, sizeof header, written);
        }
    }
    closeGroup(false, nullptr);
    return kStatOk;
}

void ImageStorage::API_FLUSH(const uint8_t* annotation, const EnableParameters& parameters) {
    // The open group is closed before the directory is listed, and gets no marker from this call.
    // With flushAll set, the loop below marks it like any other group that lacks one.
    closeGroup(false, nullptr);
    if (!parameters.flushAll) return;
    std::vector<std::string> names = files().list(storageDir_);
    std::vector<std::string> groups;
    // A group with both indexes is collected twice. That does no harm, because the marker written
    // on the first pass makes the existence test below skip the second.
    for (const char* extension : {".idx", ".xml"})
        for (const std::string& name : names) {
            const size_t dot = name.rfind('.');
            if (dot == std::string::npos || !platform::equalNoCase(name.substr(dot), extension)) continue;
            // The extension is taken from the last dot but the group name ends at the first, so
            // "GRP01.A.XML" counts for group "GRP01".
            groups.push_back(name.substr(0, name.find('.')));
        }
    const std::string sub = normalise(textOf(parameters.subDirectory, kGroupNameChars));
    for (const std::string& group : groups) {
        const std::string base = storageDir_ + "\\" + group;
        if (files().exists(base + endMarkerExtension()) || files().exists(base + ".EOF")) continue;
        uint8_t content[kAnnotationBytes] = {};
        // For this CAR type the marker holds the index's path relative to the storage base instead
        // of the annotation, for example "RUN1\GRP01.IDX". The rest of the block stays zero and a
        // longer path is cut.
        if (carType_ == 2) {
            const std::string relative = (sub.empty() ? std::string() : sub + "\\") + group + ".IDX";
            std::memcpy(content, relative.data(), std::min(relative.size(), sizeof content));
        } else if (annotation) {
            std::memcpy(content, annotation, kAnnotationBytes);
        }
        writeMarkerFile(base + endMarkerExtension(), content);
        // A second copy goes to the EOIDIR folder under a time-stamped name, with the same content
        // as the marker beside the group.
        if (carType_ == 2) {
            createFolder(eoiDir_);
            writeMarkerFile(makeEndMarkerCopyPrefix() + normalise(group) + endMarkerExtension(), content);
        }
    }
}

// Returns 0 when the group is marked as ended, 1 when the name is refused or has no index, 2 when
// a marker was already there, and 3 when the marker could not be written.
uint8_t ImageStorage::API_FLUSH_SINGLE(const char* groupName, const uint8_t* annotation) {
    const std::string name = textOf(groupName, kGroupNameChars);
    bool closedOpenGroup = false;
    // An open group is closed first, with its end marker requested. The flag then lets a marker
    // found below count as success (0) rather than as one that existed before the call (2).
    if (!group_.name.empty() && platform::equalNoCase(group_.name, name)) {
        closeGroup(true, annotation);
        closedOpenGroup = true;
    }
    if (unsafeName(name) || name.empty()) return 1;
    const std::string base = storageDir_ + "\\" + normalise(name);
    // A group indexed in XML alone is found by its ".XML".
    if (!files().exists(base + ".IDX") && !(indexFormat_ == 1 && files().exists(base + ".XML"))) return 1;
    if (files().exists(base + ".EOF") || files().exists(base + ".EOI")) return closedOpenGroup ? 0 : 2;
    uint8_t content[kAnnotationBytes] = {};
    if (annotation) std::memcpy(content, annotation, kAnnotationBytes);
    return writeMarkerFile(base + ".EOF", content) ? 0 : 3;
}

void ImageStorage::API_STOPPROCESSING() {
    trace_.text("STOPPROCESSING: closeall", kEvInfo);
    closeGroup(false, nullptr);
    trace_.text("STOPPROCESSING: closeall complete", kEvInfo);
    quality_.stopProcessing();
}

// Does nothing unless signing is on. A GoIdle failure is reported but not returned, and the flag
// stays set, so the next API_ENABLE calls GoReady again.
void ImageStorage::API_DISABLE() {
    if (!imageSecurityOn_) return;
    const int32_t r = security_ ? security_->GoIdle() : kSecurityAbsent;
    if (r != 0) {
        consoleText("API_DISABLE: security.GoIdle error %d\n", r);
        char line[64];
        std::snprintf(line, sizeof line, "Security GoIdle Error:   result = %d", r);
        trace_.text(line, kEvInfo);
        securityAlert(r);
    }
}

// Reads exactly kAnnotationBytes from the pointer, so the caller must supply a full block and not
// null. The header copy reaches files whose header is written after this call.
void ImageStorage::setAnnotation(const uint8_t* annotation) {
    std::memcpy(annotation_.data(), annotation, kAnnotationBytes);
    std::memcpy(fileHeader_.annotation, annotation, kAnnotationBytes);
}

void ImageStorage::refreshImageControlWords(const ImageParameterTable& table) {
    for (size_t s = 0; s < kSlotCount; ++s) slotTable_[s] = table.slots[s];
}

void ImageStorage::setThresholds(uint8_t front1, uint8_t front2, uint8_t rear1, uint8_t rear2) {
    thresholds_ = {front1, front2, rear1, rear2};
}

// The result speaks for the storage trace alone; the security library's dump is requested whether
// or not the first one succeeded.
bool ImageStorage::dumpTrace() {
    const bool done = trace_.dump(config_.runtimeBase);
    if (security_) security_->DumpTrace(config_.runtimeBase.c_str());
    return done;
}

// ---------------------------------------------------------------- location

void ImageStorage::readImagingRegistry() {
    namespace settings = platform::settings;
    // The current directory without a drive letter is the fallback when the key is missing or a
    // value below cannot be read.
    char cwd[kPathBytes] = {};
    if (::getcwd(cwd, sizeof cwd) == nullptr) cwd[0] = '\0';
    driveLetter_.clear();
    storagePath_ = cwd;
    networkUser_.clear();
    networkPassword_ = {};
    if (!settings::keyExists(kImagingKey)) {
        print("Error opening imaging key in the registry.  The following keys were tried:\n");
        consoleText("\t%s\n", kImagingKey);
        return;
    }
    // Ours, each on its own: no other value depends on them.
    if (settings::queryDword(kImagingKey, "WriteThrough", writeThrough_) != settings::kOk) writeThrough_ = 0;
    if (settings::queryDword(kImagingKey, "CheckEndedGroups", checkEndedGroups_) != settings::kOk)
        checkEndedGroups_ = 0;
    // Reports the value that failed. It returns nothing, so "return failed(...)" both reports and
    // ends the reading, and the settings further down keep what they held before.
    auto failed = [&](const char* name, long rc) {
        consoleText("Error RegQueryValue(%s) rc=%d\n", name, static_cast<int>(rc));
    };
    std::string text;
    long rc = settings::queryString(kImagingKey, "DriveLetter", text);
    if (rc != settings::kOk) return failed("DriveLetter", rc);
    // Only the first character counts, so "D:" and "D" give the same letter; API_INITIALIZE adds
    // the colon.
    driveLetter_ = text.substr(0, 1);
    rc = settings::queryDword(kImagingKey, "NetworkStorage", networkStorage_);
    if (rc != settings::kOk) return failed("NetworkStorage", rc);
    rc = settings::querySecret(kImagingKey, "password", networkPassword_);
    if (rc != settings::kOk) return failed("password", rc);
    rc = settings::queryString(kImagingKey, "StoragePathName", text);
    if (rc != settings::kOk) return failed("StoragePathName", rc);
    storagePath_ = text.substr(0, kPathBytes - 1);
    rc = settings::queryString(kImagingKey, "UserName", text);
    if (rc != settings::kOk) return failed("UserName", rc);
    networkUser_ = text.substr(0, 49);
    rc = settings::queryDword(kImagingKey, "DisplayFileOpenClose", displayFileOpenClose_);
    if (rc != settings::kOk) return failed("DisplayFileOpenClose", rc);
    rc = settings::queryDword(kImagingKey, "DisplayFileWrites", displayFileWrites_);
    if (rc != settings::kOk) return failed("DisplayFileWrites", rc);
    // Optional, unlike the values above: when it is missing, 0 leaves the index format to the
    // caller.
    if (settings::queryDword(kImagingKey, "XML", indexFormatOverride_) != settings::kOk) indexFormatOverride_ = 0;
}

// An existing folder counts as success, so callers can ask for the same folder again at each
// enable.
uint32_t ImageStorage::createFolder(const std::string& path) {
    const uint32_t error = files().createDirectory(path);
    return error == platform::kErrorAlreadyExists ? 0 : error;
}

std::string ImageStorage::makeEndMarkerCopyPrefix() const {
    const std::time_t now = std::time(nullptr);
    std::tm t{};
    localtime_r(&now, &t);
    char stamp[64];
    // tm_year counts from 1900 and the fields are not padded: 5 March 2024, 14:07:09 gives
    // "124351479_".
    std::snprintf(stamp, sizeof stamp, "%d%d%d%d%d%d_", t.tm_year, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min,
                  t.tm_sec);
    return eoiDir_ + stamp;
}

// Derives the directories from the current settings and then prepares them. Drive "D:", path
// "IMAGES" and sub-directory "run 1" give the base "D:\IMAGES\" and the storage directory
// "D:\IMAGES\RUN1". Without a sub-directory the base itself is used, less its closing separator.
uint8_t ImageStorage::buildStorageDirectory(const char* subDirectory) {
    subDirectory_ = normalise(textOf(subDirectory, kGroupNameChars));
    std::string base;
    if (networkStorage_ == 1) {
        // The share is mounted on the drive letter's folder: files go there.
        base = driveSpec_ + "\\";
    } else {
        base = driveSpec_;
        if (storagePath_.empty() || !isSeparator(storagePath_.front())) base += "\\";
        base += storagePath_;
        if (base.empty() || !isSeparator(base.back())) base += "\\";
    }
    docTypeDir_ = base + "DOCTYPE\\";
    snippetDir_ = base + "SNIPPET\\";
    eoiDir_ = base + "EOIDIR\\";
    std::string dir = base + subDirectory_;
    while (!dir.empty() && isSeparator(dir.back())) dir.pop_back();
    storageDir_ = normalise(dir);
    return prepareStorageLocation();
}

// Connects the share or creates the base folder, then creates the group directories if storageDir_
// is known. Each way out stores the status it returns in locationStatus_, with 0 for success.
uint8_t ImageStorage::prepareStorageLocation() {
    auto& share = platform::networkShare();
    if (networkStorage_ == 1) {
        consoleText("local name %s\n", driveSpec_.c_str());
        consoleText("WNAddConnection_base_path %s \n", networkBase_.c_str());
        std::string remote;
        uint32_t result = share.getConnection(driveSpec_, remote);
        char line[512];
        // Both names are brought to the same mount-source form and compared without case, so an
        // existing connection to the right share is kept as it is.
        const bool connectedHere =
            result == platform::kShareOk &&
            platform::equalNoCase(platform::remoteNameAsMountSource(remote),
                                  platform::remoteNameAsMountSource(networkBase_));
        if (!connectedHere) {
            // A letter that is not connected is the normal first case and goes on to
            // addConnection. So does one connected to another share, which the loop below then
            // cancels.
            if (result != platform::kShareOk && result != platform::kShareNotConnected) {
                std::snprintf(line, sizeof line, "ERROR WNetGetConnection local_name %s WN_result=%u last_error=%u",
                              storagePath_.c_str(), result, result);
                consoleText("ERROR WNetGetConnection local_name %s WN_result=%u last_error=%u\n", driveSpec_.c_str(),
                       result, result);
                trace_.logError(kErrNetwork, kStatNetworkError, line);
                return locationStatus_ = kStatNetworkError;
            }
            uint32_t attempts = 0;
            for (;;) {
                result = share.addConnection(driveSpec_, networkBase_, networkUser_, networkPassword_);
                if (result == platform::kShareOk) break;
                // Only an assigned letter is worth a retry, because cancelling can free it; any
                // other error ends the call at once.
                if (result != platform::kShareAlreadyAssigned || ++attempts > kMaxReconnects) {
                    std::snprintf(line, sizeof line,
                                  "ERROR Attaching to storage_path_name_str %s WN_result=%u last error=%u",
                                  storagePath_.c_str(), result, result);
                    trace_.logError(kErrNetwork, kStatNetworkError, line);
                    return locationStatus_ = kStatNetworkError;
                }
                consoleText("Attempting to cancel connection %s\n", driveSpec_.c_str());
                const uint32_t cancelled = share.cancelConnection(driveSpec_);
                if (cancelled != platform::kShareOk) {
                    if (cancelled == platform::kShareDeviceInUse)
                        consoleText("Cannot CANCEL ERROR_DEVICE_IN_USE by %s\n", driveSpec_.c_str());
                    consoleText("ERROR Canceling storage_path_name_str %s WN_result=%u last_error=%u\n",
                           storagePath_.c_str(), cancelled, cancelled);
                    std::snprintf(line, sizeof line,
                                  "ERROR Canceling storage_path_name_str %s WN_result=%u last_error=%u remote_name %s",
                                  storagePath_.c_str(), cancelled, cancelled, networkBase_.c_str());
                    trace_.logError(kErrNetwork, kStatNetworkError, line);
                    return locationStatus_ = kStatNetworkError;
                }
                print("Connection Canceled\n");
            }
        }
    } else {
        std::string base = driveSpec_;
        if (storagePath_.empty() || !isSeparator(storagePath_.front())) base += "\\";
        base += storagePath_;
        // Output type 0 stores nothing, so neither the base nor the folders below are created for
        // it.
        if (outputType_ != 0) createFolder(base);
    }
    if (storageDir_.empty()) return locationStatus_ = 0;
    if (outputType_ != 0) {
        std::vector<std::string> folders{storageDir_};
        // Only CAR type 2 uses the extra folders; API_FLUSH writes its marker copies to the first
        // of them.
        if (carType_ == 2) folders.insert(folders.end(), {eoiDir_, docTypeDir_, snippetDir_});
        for (const std::string& folder : folders) {
            const uint32_t error = createFolder(folder);
            if (error != 0) {
                char line[400];
                std::snprintf(line, sizeof line, "CreateDirectory ERROR creating %s last error=%u", folder.c_str(),
                              error);
                trace_.logError(kErrWinNt, error, line);
                return locationStatus_ = kStatDirectoryError;
            }
        }
    }
    return locationStatus_ = 0;
}

void ImageStorage::measureFreeSpace() {
    // With a drive letter the drive's root is measured, such as "D:\"; without one, the storage
    // path behind a leading separator.
    const std::string where = driveSpec_ + "\\" + (driveSpec_.empty() ? storagePath_ : std::string());
    const std::optional<uint64_t> free = files().freeSpace(where);
    if (!free) {
        consoleText("GetDiskFreeSpaceEx error= %d storage_drive=%s\n", 0, driveSpec_.c_str());
        // When there is no answer freeMegabytes_ keeps its last value, and API_RemainingDiskSpace
        // goes on with that.
        return;
    }
    freeMegabytes_ = static_cast<double>(*free) / 1048576.0;
}

}  // namespace storage
