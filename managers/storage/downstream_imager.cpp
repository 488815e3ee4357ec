/*
 * Drives document image storage: settings and TIFF buffers are turned into parameter tables and
 * packets inside a named shared memory block, which are then handed to storage_. The order of
 * calls matters: init maps the block, readyToProcess names the group, enable fills the parameters,
 * and storeImages then accepts documents until disable or shutdown. The flags notReady_ and
 * enabled_ carry that order between the calls, and most methods that need the block do nothing
 * without a mapped view_. The public steps take lock_, while helpers such as describe and
 * openMicrTraceFiles rely on their caller holding it.
 */
#include "managers/storage/downstream_imager.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "platform/debug_output.h"
#include "platform/ini_file.h"

namespace storage {
namespace {

constexpr int kGeneralTextId = 207;
constexpr uint16_t kSnippetVersion = 2;

// Copying bytes lets p sit at an odd address. The value is read in host byte order, which agrees
// with the "II" files accepted by unpackImage on a little-endian host.
uint16_t get16(const uint8_t* p) {
    uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
}
uint32_t get32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

// Stops at the terminator or at capacity, whichever comes first, so a fixed-width field that is
// completely filled and has no terminator can still be read.
std::string textOf(const char* text, size_t capacity) {
    if (!text) return {};
    size_t n = 0;
    while (n < capacity && text[n] != '\0') ++n;
    return std::string(text, n);
}

// Pads short names with zeros and cuts long ones. A name of kGroupNameChars or more leaves no
// terminator, so the field must be read back with a bound, as dumpContent does through textOf.
void copyName(char* target, const std::string& name) {
    std::memset(target, 0, kGroupNameChars);
    std::memcpy(target, name.data(), std::min(name.size(), kGroupNameChars));
}

// Image kind to the TIFF kind of the slot's header.
uint16_t tiffKind(int slot, uint8_t kind) {
    // Which kinds are accepted depends on the side: kind 4 gives 4 on a front slot but 0 on a rear
    // one, and kind 5 counts only for rear and snippet slots. A result of 0 means the slot has no
    // image, which enable turns into the entry {1, 0}.
    const bool rear = slot == kRear1 || slot == kRear2;
    if (slot == kSnippet) return kind == 5 ? 5 : 0;
    // The value 38 marks the combined case; storeImages looks for it in the table to decide how to
    // read the document's buffers.
    if (slot == kFront1 && kind >= 96 && kind <= 99) return 38;
    if (kind == 2 || (!rear && kind == 4)) return 4;
    if (kind == 3) return 6;
    if (rear && kind == 5) return 5;
    if (kind == 8) return 8;
    return 0;
}

}  // namespace

DownstreamImager::DownstreamImager(StorageConfig config, BridgeHooks hooks)
    : config_(config), hooks_(std::move(hooks)), layout_(blockLayout(config.form)), storage_(config) {}

DownstreamImager::~DownstreamImager() { closeMicrTraceFiles(); }

// Each event has one id for the USB form and one for the other form, and the configuration picks
// between them. An empty hook drops the event.
void DownstreamImager::traceId(int usbId, int networkId, uint32_t a, uint32_t b, uint32_t c) const {
    if (hooks_.traceEvent) hooks_.traceEvent(config_.form == Form::Usb ? usbId : networkId, a, b, c);
}

void DownstreamImager::traceText(const std::string& text) const {
    if (hooks_.traceText) hooks_.traceText(kGeneralTextId, text);
}

void DownstreamImager::traceError(const std::string& text) const {
    traceId(240, 175);
    traceText(text);
    if (hooks_.reportEvent) hooks_.reportEvent(text, 6);
}

// Can be called again: an existing mapping and view are reused, but the block is still cleared
// each time. If the mapping fails, the view step is skipped and both failures end in the same
// error branch.
bool DownstreamImager::createSharedMemory() {
    traceId(271, 208);
    if (!mapping_) mapping_ = platform::createFileMapping(layout_.blockBytes, kBlockName);
    if (mapping_ && !view_) view_ = platform::MappedView::map(mapping_, 0, layout_.blockBytes);
    if (!view_) {
        char line[160];
        std::snprintf(line, sizeof line, "IMAGE: Error %d Failure to allocate %s memory\n", 8, kBlockName);
        traceError(line);
        return false;
    }
    // This also wipes an output type written earlier, which is why setOutputType keeps a second
    // copy in outputType_.
    std::memset(block(), 0, layout_.blockBytes);
    traceId(272, 209);
    return true;
}

bool DownstreamImager::init(bool full) {
    std::lock_guard<std::mutex> guard(lock_);
    traceId(245, 180, full);
    platform::debugOutput("Connecting to imageStorage ... ");
    bool result = true;
    if (!createSharedMemory()) {
        traceError("IMAGE: DownStreamImager:Init() Error creating shared memory");
        // Only a full init reports the missing block as a failure. With full false the result
        // stays true, and later calls such as enable and storeImages detect the missing view
        // themselves. The storage is initialized in both cases.
        result = !full;
    }
    platform::debugOutput("Image Storage is Connected.");
    traceId(263, 198);
    storage_.API_INITIALIZE(full ? 1 : 0);
    traceId(246, 181);
    return result;
}

void DownstreamImager::setStoragePath(const char* path) {
    std::lock_guard<std::mutex> guard(lock_);
    storage_.API_SETSTORAGEPATH(path);
    // A null or empty path still goes to the storage, but the directory remembered here keeps its
    // last value.
    if (path && path[0]) storageDirectory_ = textOf(path, kPathBytes - 1);
}

void DownstreamImager::setOutputType(uint8_t outputType) {
    std::lock_guard<std::mutex> guard(lock_);
    outputType_ = outputType;
    // The block may not be mapped yet, so the member holds the value until enable can copy it in.
    if (view_) parameters().outputType = outputType;
}

// Returns 0 when the group may be enabled or is already running, otherwise the status of the
// storage call that failed. A failure sets notReady_, and enable then answers kStatHalted until a
// later call here succeeds.
int DownstreamImager::readyToProcess(const char* groupName, const uint8_t* annotation, const char* subDirectory,
                                     const char* iniPath, bool imageSecurityEnabled) {
    traceId(247, 182);
    std::lock_guard<std::mutex> guard(lock_);
    appIniPath_ = textOf(iniPath, kPathBytes);
    // While a session is enabled only the ini path is refreshed; the group, subdirectory and
    // annotation of the running session stay as they are.
    if (enabled_) return 0;
    // Copied after the enabled check, so this call cannot change the override in the middle of a
    // session.
    carDocTypeOverride_ = carDocTypeOverrideSetting_;
    subDirectory_ = textOf(subDirectory, kPathBytes);
    // The member keeps the longer text; the cut happens later, when copyName writes the
    // fixed-width field.
    if (subDirectory_.size() > kGroupNameChars) {
        platform::debugOutput("subDirectory is too long, will truncate name.");
        traceText("DownstreamImager: subDirectory is too long, will truncate name");
    }
    fileName_ = textOf(groupName, kPathBytes);
    if (fileName_.size() > kGroupNameChars) {
        platform::debugOutput("fileName is too long, will truncate name.");
        traceText("DownstreamImager: fileName is too long, will truncate name");
    }
    // Without a mapped view the annotation is dropped, for the block and the storage alike. The
    // caller's buffer must hold kAnnotationBytes readable bytes.
    if (annotation && view_) {
        std::memcpy(block() + layout_.annotation, annotation, kAnnotationBytes);
        traceText("DownstreamImager::readyToProcess API_SETANNOTATION");
        storage_.setAnnotation(annotation);
    }
    // Image security applies only to the network form. In every other case it is switched off
    // explicitly, so nothing carries over from an earlier group.
    if (imageSecurityEnabled && config_.form == Form::Network) {
        const uint8_t r = storage_.API_CREATEIMAGESECURITY();
        if (r != 0) {
            traceText("IMAGE: API Failed on API_CREATEIMAGESECURITY");
            notReady_ = true;
            return r;
        }
    } else {
        storage_.API_DISABLEIMAGESECURITY();
    }
    const uint8_t r = storage_.API_READYTOPROCESS();
    if (r == 0) {
        notReady_ = false;
        traceId(248, 183);
        return 0;
    }
    traceText("IMAGE: API Failed on API_READYTOPROCESS");
    notReady_ = true;
    return r;
}

// Rebuilds the whole parameter area and the slot table from the settings, then passes both to the
// storage. Returns kStatHalted when the group is not ready or the block is not mapped, otherwise
// the storage status, where 0 means enabled.
int DownstreamImager::enable(const StorageSettings& settings) {
    traceId(250, 185);
    std::lock_guard<std::mutex> guard(lock_);
    if (notReady_) return kStatHalted;
    if (!view_) return kStatHalted;
    EnableParameters& p = parameters();
    // The output type must be read before the clear, because it is set ahead of enable. If the
    // type was set to 2 before init, the block holds 0 after init, and the fallback to outputType_
    // brings the 2 back.
    const uint8_t output = p.outputType;
    std::memset(&p, 0, sizeof p);
    p.outputType = output ? output : outputType_;
    // Front kinds 96 to 99 select one combined image. The parameters then show kind 3 for front 1
    // and 0 for the other images, and no threshold is copied.
    const bool combined = settings.front1Kind >= 96 && settings.front1Kind <= 99;
    p.front1Kind = combined ? 3 : settings.front1Kind;
    if (!combined) {
        p.front2Kind = settings.front2Kind;
        p.snippetKind = settings.snippetKind;
        p.rear1Kind = settings.rear1Kind;
        p.rear2Kind = settings.rear2Kind;
        auto bitonalOrGrey = [](uint8_t k) { return k == 2 || k == 3 || k == 4; };
        // A threshold is copied only for a kind that uses one and otherwise stays 0 from the
        // clear. Kind 4 qualifies on the front but not on the rear, the same split as in tiffKind.
        if (bitonalOrGrey(p.front1Kind)) p.front1Threshold = settings.front1Threshold;
        if (bitonalOrGrey(p.front2Kind)) p.front2Threshold = settings.front2Threshold;
        if (p.rear1Kind == 2 || p.rear1Kind == 3) p.rear1Threshold = settings.rear1Threshold;
        if (p.rear2Kind == 2 || p.rear2Kind == 3) p.rear2Threshold = settings.rear2Threshold;
    }
    copyName(p.groupName, fileName_);
    copyName(p.subDirectory, subDirectory_);
    // Image-control words.
    ImageParameterTable& t = table();
    // The entries must follow the numbering of the slot constants, because the loop uses s both as
    // index and as slot number. Front 1 takes the unmodified setting in the combined case, since
    // the 3 stored in the parameters would give 6 instead of 38.
    const uint8_t kinds[kSlotCount] = {combined ? settings.front1Kind : p.front1Kind, p.rear1Kind, p.front2Kind,
                                       p.rear2Kind, p.snippetKind};
    for (size_t s = 0; s < kSlotCount; ++s) {
        const uint16_t kind = tiffKind(static_cast<int>(s), kinds[s]);
        // With front kind 97 and resolution 200, front 1 becomes {38, 200} and the other four
        // slots become {1, 0}. The resolutions are remembered so that updateResolutions can tell a
        // real change from a repeat.
        t.slots[s] = kind ? ImageParameter{kind, settings.resolution} : ImageParameter{1, 0};
        lastResolution_[s] = t.slots[s].resolution;
    }
    // Other forms start with these fields at 0 from the clear and have the resolutions only in the
    // slot table.
    if (config_.form == Form::Usb) {
        p.front1Resolution = t.slots[kFront1].resolution;
        p.rear1Resolution = t.slots[kRear1].resolution;
        p.front2Resolution = t.slots[kFront2].resolution;
        p.rear2Resolution = t.slots[kRear2].resolution;
        p.snippetResolution = t.slots[kSnippet].resolution;
    }
    // The baseline for updateThresholds, which relies on this same order of front 1, front 2, rear
    // 1, rear 2.
    lastThreshold_ = {p.front1Threshold, p.front2Threshold, p.rear1Threshold, p.rear2Threshold};
    // CAR, only with a JPEG snippet.
    carType_ = 0;
    if (p.snippetKind == 5 && !appIniPath_.empty()) {
        // CARENABLE is a switch only when it is 1, in which case CARTYPE supplies the type,
        // defaulting to 1. Any other value is itself the type: CARENABLE=3 gives type 3 without
        // reading CARTYPE, and a missing key gives 0.
        const int32_t carEnable = platform::ini::getInt("CAR", "CARENABLE", 0, appIniPath_.c_str());
        carType_ = static_cast<uint32_t>(carEnable == 1 ? platform::ini::getInt("CAR", "CARTYPE", 1, appIniPath_.c_str())
                                                        : carEnable);
    }
    p.carType = static_cast<uint8_t>(carType_);
    p.indexFormat = settings.indexFormat;
    traceId(267, 202);
    const uint8_t r = storage_.API_ENABLE(t, p);
    // enabled_ changes only on success, so after a failed attempt enable can be called again
    // without a disable.
    if (r == 0) {
        enabled_ = true;
        micrTraceFiles_ = settings.micrTraceFiles;
        if (micrTraceFiles_) openMicrTraceFiles();
    } else if (r == kStatDirectoryError) {
        char line[96];
        std::snprintf(line, sizeof line, "IMAGE: Could not create %.8s\\%.8s directory!", subDirectory_.c_str(),
                      fileName_.c_str());
        traceError(line);
    }
    traceId(251, 186);
    return r;
}

// The path is cut to kPathBytes and remembered even if the storage refuses it, so dumpContent
// shows the last path tried.
bool DownstreamImager::newSnippet(const std::string& snippetIniPath) {
    std::lock_guard<std::mutex> guard(lock_);
    snippetPath_ = snippetIniPath.substr(0, kPathBytes);
    traceId(268, 203);
    traceText("Snippet path is " + snippetPath_);
    if (storage_.API_NEWSNIPPET(snippetPath_) != 0) {
        traceText("API_STAT_ICRDIR_PATH_NULL ");
        return false;
    }
    return true;
}

// Reads the first directory of a little-endian TIFF. Anything malformed yields an empty descriptor
// with valid false. A data offset is the only tag required; size, compression and resolution stay
// 0 when their tags are absent.
ImageDescriptor DownstreamImager::unpackImage(const uint8_t* buffer, uint32_t size, bool& valid) {
    ImageDescriptor d{};
    valid = false;
    if (!buffer || size < 8 || buffer[0] != 'I' || buffer[1] != 'I' || get16(buffer + 2) != 42) return d;
    const uint32_t ifd = get32(buffer + 4);
    // Written as a subtraction because ifd + 2 could wrap for a huge offset. size is at least 8
    // here, so size - 2 cannot wrap.
    if (ifd > size - 2) return d;
    const uint32_t count = get16(buffer + ifd);
    // Checks that the whole entry table lies inside the buffer before any entry is read. With size
    // 100 and ifd 8, 90 bytes remain, which allows at most 7 entries of 12 bytes.
    if (count > (size - ifd - 2) / 12) return d;
    bool haveData = false;
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* e = buffer + ifd + 2 + 12 * i;
        const uint16_t tag = get16(e);
        const uint16_t type = get16(e + 2);
        // Type 3 is a 16-bit value that fills only the first two bytes of the value field, so the
        // other two must not be read as part of it.
        const uint32_t value = type == 3 ? get16(e + 8) : get32(e + 8);
        switch (tag) {
            case 256: d.width = static_cast<uint16_t>(value); break;
            case 257: d.height = static_cast<uint16_t>(value); break;
            case 259: d.compression = static_cast<uint16_t>(value & 0xFFFF); break;
            // Either the strip offset or the JPEG data offset can locate the image data; if both
            // are present, the later entry wins.
            case 273:
            case 513:
                if (value >= size) return ImageDescriptor{};
                d.dataOffset = value;
                // The length runs to the end of the buffer and is not taken from a byte count tag:
                // size 5000 with offset 200 gives 4800.
                d.length = size - value;
                haveData = true;
                break;
            case 282:
            case 283: {
                // A resolution is a pair of 32-bit numbers stored elsewhere in the buffer, so all
                // 8 bytes must fit behind the offset. The quotient is truncated, 300000/1001
                // giving 299, and a zero denominator gives 0.
                const uint32_t at = get32(e + 8);
                if (at > size || size - at < 8) return ImageDescriptor{};
                const uint32_t numerator = get32(buffer + at), denominator = get32(buffer + at + 4);
                const uint16_t dpi = static_cast<uint16_t>(denominator ? numerator / denominator : 0);
                (tag == 282 ? d.xResolution : d.yResolution) = dpi;
                break;
            }
            default: break;
        }
    }
    if (!haveData) return ImageDescriptor{};
    valid = true;
    return d;
}

// Fills the packet descriptor and the buffer pointer of one slot together, so a rejected image
// leaves both empty. Only the pointer is kept, so the caller's memory must stay valid until
// API_STOREIMAGE has returned.
bool DownstreamImager::describe(int slot, const uint8_t* buffer, uint32_t size) {
    traceId(273, 273);
    bool valid = false;
    packet().images[slot] = unpackImage(buffer, size, valid);
    if (!valid) {
        char line[96];
        std::snprintf(line, sizeof line, "DownstreamImager unpackImage: image %d is not a little-endian TIFF", slot);
        traceText(line);
        packet().images[slot] = ImageDescriptor{};
    }
    buffers_[static_cast<size_t>(slot)] = valid ? buffer : nullptr;
    traceId(274, 274);
    return valid;
}

// Builds one packet from a document and passes it on. Returns -1 when storage is not enabled or
// the block is not mapped, otherwise the storage status, which is logged when it is not 0.
int DownstreamImager::storeImages(const StorageDocument& document) {
    traceId(254, 189);
    std::lock_guard<std::mutex> guard(lock_);
    if (!enabled_ || !view_) return -1;
    StoreImagePacket& p = packet();
    // Clearing the packet and the pointers keeps an image missing from this document from showing
    // the previous document's data.
    std::memset(&p, 0, layout_.packetBytes);
    buffers_ = {};
    // The index bit is always set, so a document without a usable image is still passed on.
    p.control = kCtlIndex;
    const EnableParameters& e = parameters();
    // An override is limited to its low 16 bits, for example 0x12345 becomes 0x2345. The field
    // stays 0 when CAR is off.
    if (e.carType != 0)
        p.carDocType = carDocTypeOverride_ != 0 ? (carDocTypeOverride_ & 0xFFFF)
                                                : static_cast<uint32_t>(static_cast<int32_t>(document.documentType));
    p.din = document.din;
    // A group name in the document replaces fileName_ for good, so later documents with an empty
    // name go to the same group.
    if (document.groupName[0] != '\0') {
        fileName_ = textOf(document.groupName, kGroupNameChars);
        std::memcpy(p.fileName, document.groupName, kGroupNameChars);
    } else {
        copyName(p.fileName, fileName_);
    }
    std::memcpy(p.userData, document.userData, kUserDataBytes);
    p.userDataForm = document.userDataForm;
    p.userDataLength = document.userDataLength;
    const ImageParameterTable& t = table();
    const bool combined = t.slots[kFront1].kind == 38;
    if (combined) {
        // A combined image is described as one buffer: the sizes of all parts are added, and the
        // front 1 pointer must have that many bytes behind it. Sizes of 40000 and 10000 give
        // 50000.
        uint32_t total = 0;
        for (const uint32_t s : document.sizes) total += s;
        if (document.images[kDocFront1] && total && describe(kFront1, document.images[kDocFront1], total))
            p.control |= kCtlFront1;
    } else {
        struct Source {
            int doc;
            int slot;
            uint8_t bit;
        };
        static constexpr Source kSources[] = {{kDocFront1, kFront1, kCtlFront1},
                                              {kDocRear1, kRear1, kCtlRear1},
                                              {kDocFront2, kFront2, kCtlFront2},
                                              {kDocRear2, kRear2, kCtlRear2},
                                              {kDocSnippet, kSnippet, kCtlSnippet}};
        for (const Source& s : kSources) {
            const uint8_t* buffer = document.images[static_cast<size_t>(s.doc)];
            const uint32_t size = document.sizes[static_cast<size_t>(s.doc)];
            if (!buffer || size == 0) continue;
            // A buffer that is not a usable TIFF only loses its control bit; the remaining images
            // are still stored.
            if (describe(s.slot, buffer, size)) p.control |= s.bit;
        }
        if (p.control & kCtlSnippet) {
            SnippetHeader& h = p.snippetHeader;
            h.version = kSnippetVersion;
            // The header's din takes documentId, whereas the packet's own din takes document.din.
            h.din = static_cast<uint32_t>(static_cast<int32_t>(document.documentId));
            // The resolution comes from the slot table, so it follows updateResolutions, while
            // compression and dimensions come from the TIFF itself.
            h.resolution = t.slots[kSnippet].resolution;
            h.compression = p.images[kSnippet].compression;
            h.docType = static_cast<uint16_t>(carDocTypeOverride_ != 0 ? carDocTypeOverride_
                                                                      : static_cast<uint32_t>(document.documentType));
            h.height = p.images[kSnippet].height;
            h.width = p.images[kSnippet].width;
            // Only the low 16 bits of each corner fit, so -1 is stored as 65535.
            for (size_t i = 0; i < 8; ++i) h.corners[i] = static_cast<uint16_t>(document.snippetCorners[i] & 0xFFFF);
        }
    }
    if (document.closeGroup) p.control |= kCtlCloseGroup;
    if (document.newGroup) p.control |= kCtlNewGroup;
    traceId(270, 205, p.control, p.din, p.carDocType);
    const uint8_t r = storage_.API_STOREIMAGE(p, block() + kBlockReserved + kExtraDataOffset, buffers_);
    if (r != 0) {
        char line[160];
        const int din = static_cast<int>(p.din), id = document.documentId;
        if (r == kStatDiskFull)
            std::snprintf(line, sizeof line,
                          "IMAGE: May have failed to store image appDIN=%d and docId=%d - Error: API_STAT_DISKFULL", din, id);
        else if (r == kStatHalted)
            std::snprintf(line, sizeof line,
                          "IMAGE: Failed to store image appDIN=%d and docId=%d - Error: API_STAT_STORAGE_HALTED", din,
                          id);
        else if (r == kStatIqfStopFlow)
            std::snprintf(line, sizeof line, "IMAGE: IQF Stop Flow Condition reached at appDIN=%d and docId=%d", din, id);
        else
            std::snprintf(line, sizeof line, "IMAGE: Failed to store image appDIN=%d and docId=%d", din, id);
        traceText(line);
    }
    traceId(255, 190);
    return r;
}

// Flushes one group when named is true and everything otherwise. Returns 0 if storage is not
// enabled or not mapped, the storage's own result for a named group, and 1 after a full flush.
int DownstreamImager::imageEOF(const uint8_t* annotation, bool named, const char* groupName) {
    traceId(256, 191);
    std::lock_guard<std::mutex> guard(lock_);
    if (!enabled_ || !view_) return 0;
    uint8_t* target = block() + layout_.annotation;
    // Cleared first so that a null annotation flushes with zeros and not with the text left by
    // readyToProcess.
    std::memset(target, 0, kAnnotationBytes);
    if (annotation) std::memcpy(target, annotation, kAnnotationBytes);
    if (named) return storage_.API_FLUSH_SINGLE(groupName, target);
    parameters().flushAll = 1;
    storage_.API_FLUSH(target, parameters());
    traceId(257, 192);
    return 1;
}

// Leaves enabled_ set, so storeImages keeps forwarding documents until disable or shutdown.
void DownstreamImager::stopProcessing() {
    traceId(249, 184);
    std::lock_guard<std::mutex> guard(lock_);
    storage_.API_STOPPROCESSING();
}

// Once enabled_ is false, readyToProcess accepts a new group and storeImages returns -1. The
// shared memory stays mapped for the next session.
void DownstreamImager::disable() {
    std::lock_guard<std::mutex> guard(lock_);
    storage_.API_DISABLE();
    enabled_ = false;
    closeMicrTraceFiles();
}

void DownstreamImager::shutdown() {
    traceId(243, 178);
    std::lock_guard<std::mutex> guard(lock_);
    // Storage must stop before the view is unmapped, because its calls were given pointers into
    // the block. After this, init has to map the block again before enable can succeed.
    storage_.API_STOPPROCESSING();
    view_.unmap();
    mapping_ = platform::Handle();
    enabled_ = false;
    closeMicrTraceFiles();
    traceId(244, 179);
}

bool DownstreamImager::enabled() const {
    std::lock_guard<std::mutex> guard(lock_);
    return enabled_;
}

std::string DownstreamImager::storageDirectory() const {
    std::lock_guard<std::mutex> guard(lock_);
    return storageDirectory_;
}

// Takes no lock, since updateResolutions calls it while already holding lock_ and std::mutex
// cannot be locked twice by one thread. The view must be mapped.
void DownstreamImager::refreshControlWords() { storage_.refreshImageControlWords(table()); }

// Changes resolutions during a session, for kinds that carry one and only where the value differs.
// The snippet comes first in the argument list. The result is 0 in every case.
int DownstreamImager::updateResolutions(uint16_t snippet, uint16_t front1, uint16_t front2, uint16_t rear1,
                                        uint16_t rear2) {
    std::lock_guard<std::mutex> guard(lock_);
    if (!view_) return 0;
    EnableParameters& p = parameters();
    ImageParameterTable& t = table();
    // The compression types whose renditions carry a resolution.
    auto frontCarries = [](uint8_t k) { return k == 2 || k == 3 || k == 4 || (k >= 8 && k <= 14); };
    auto snippetCarries = [](uint8_t k) { return k == 5 || (k >= 15 && k <= 17); };
    struct Update {
        int slot;
        uint16_t value;
        bool carries;
        uint16_t* field;
    };
    const Update updates[] = {
        {kSnippet, snippet, snippetCarries(p.snippetKind), &p.snippetResolution},
        {kFront1, front1, frontCarries(p.front1Kind), &p.front1Resolution},
        {kFront2, front2, frontCarries(p.front2Kind), &p.front2Resolution},
        {kRear1, rear1, p.rear1Kind == 2 || p.rear1Kind == 3 || p.rear1Kind == 5 || p.rear1Kind == 8, &p.rear1Resolution},
        {kRear2, rear2, p.rear2Kind == 2 || p.rear2Kind == 3 || p.rear2Kind == 5 || p.rear2Kind == 8, &p.rear2Resolution},
    };
    bool changed = false;
    for (const Update& u : updates) {
        // If front 1 was last 200, a call with 240 updates the parameters, the slot table and the
        // remembered value; a second call with 240 changes nothing.
        if (!u.carries || u.value == lastResolution_[static_cast<size_t>(u.slot)]) continue;
        uint16_t value = u.value;
        std::memcpy(u.field, &value, sizeof value);
        t.slots[u.slot].resolution = value;
        lastResolution_[static_cast<size_t>(u.slot)] = value;
        changed = true;
    }
    // One refresh after the loop covers all changed slots together.
    if (changed) refreshControlWords();
    return 0;
}

// Accepts a narrower set of kinds than enable: kind 3 receives its threshold there but is not
// changed here. On the rear only kind 2 qualifies.
int DownstreamImager::updateThresholds(uint8_t front1, uint8_t front2, uint8_t rear1, uint8_t rear2) {
    std::lock_guard<std::mutex> guard(lock_);
    if (!view_) return 0;
    EnableParameters& p = parameters();
    auto frontBitonal = [](uint8_t k) { return k == 2 || k == 4 || k == 9 || k == 10 || k == 13; };
    const bool bitonal[4] = {frontBitonal(p.front1Kind), frontBitonal(p.front2Kind), p.rear1Kind == 2,
                             p.rear2Kind == 2};
    uint8_t* fields[4] = {&p.front1Threshold, &p.front2Threshold, &p.rear1Threshold, &p.rear2Threshold};
    const uint8_t values[4] = {front1, front2, rear1, rear2};
    bool changed = false;
    for (size_t i = 0; i < 4; ++i) {
        if (!bitonal[i] || values[i] == lastThreshold_[i]) continue;
        *fields[i] = values[i];
        lastThreshold_[i] = values[i];
        changed = true;
    }
    // All four values are sent from the block, so the unchanged ones are repeated as they stand.
    if (changed) storage_.setThresholds(p.front1Threshold, p.front2Threshold, p.rear1Threshold, p.rear2Threshold);
    return 0;
}

// Called by enable once the storage has accepted the group. Directory D:\img and group GRP1 give
// D:\img\GRP1.TRI for the index and D:\img\GRP1.TRC for the data.
void DownstreamImager::openMicrTraceFiles() {
    const std::string index =
        storage_.storageDirectory() + "\\" + fileName_.substr(0, kGroupNameChars) + ".TRI";
    const std::string data = index.substr(0, index.size() - 3) + "TRC";
    platform::FileSystem& files = platform::fileSystem();
    const platform::OpenOptions append{.mode = platform::OpenMode::OpenAlways, .read = true, .write = true};
    for (const auto& [path, handle] : {std::pair{index, &micrIndex_}, std::pair{data, &micrData_}}) {
        const uint32_t error = files.open(path, append, *handle);
        // A file that fails to open is reported, but the other one is still tried and enable still
        // returns success.
        if (error != 0) {
            char line[400];
            std::snprintf(line, sizeof line, "Error code '%u' returned when attempting to open file: '%s'", error,
                          path.c_str());
            traceId(240, 175);
            traceText(line);
            if (hooks_.reportEvent) hooks_.reportEvent(line, 0);
        }
    }
    // Records how long the data file already is; if it could not be opened, the former length is
    // left in place.
    if (micrData_ != platform::kNoFile) files.size(micrData_, traceDataLength_);
}

// Resetting each handle makes repeated calls harmless, as when the destructor runs after disable
// or shutdown.
void DownstreamImager::closeMicrTraceFiles() {
    for (platform::FileHandle* handle : {&micrIndex_, &micrData_})
        if (*handle != platform::kNoFile) {
            platform::fileSystem().close(*handle);
            *handle = platform::kNoFile;
        }
}

// Without a mapped view the text ends after the three remembered names. The html flag changes only
// the heading; the lines below are the same in both forms.
std::string DownstreamImager::dumpContent(bool html) const {
    std::lock_guard<std::mutex> guard(lock_);
    std::string out = html ? "<p /><h2>DownStreamImage Content</h2>\r\n"
                           : "\r\n\r\n>>>>>>>>>>>>>>>>>> DownStreamImage Content <<<<<<<<<<<<<<<<<<<<<\r\n\r\n";
    char line[400];
    auto add = [&](const char* format, auto... values) {
        // Each formatted line is cut at 399 characters.
        std::snprintf(line, sizeof line, format, values...);
        out += line;
    };
    add("storageDirectory_: %s\r\n", storageDirectory_.c_str());
    add("subDirectory_: %s\r\n", subDirectory_.c_str());
    add("fileName_: %s\r\n", fileName_.c_str());
    if (!view_) return out;
    const EnableParameters& e = parameters();
    const ImageParameterTable& t = table();
    const StoreImagePacket& p = packet();
    // The name may fill its field without a terminator, so it is read with a limit and not passed
    // to %s directly.
    add("FileDirectory: %s\r\n", textOf(e.subDirectory, kGroupNameChars).c_str());
    add("Snippet path: %s\r\n", snippetPath_.c_str());
    add("CAR_Doc_Type: %d\r\n", static_cast<int>(p.carDocType));
    add("DIN: %d\r\n", static_cast<int>(p.din));
    add("FileName: %s\r\n", textOf(p.fileName, kGroupNameChars).c_str());
    add("FrontThreshold: %d\r\n", e.front1Threshold);
    add("Front2Threshold: %d\r\n", e.front2Threshold);
    add("RearThreshold: %d\r\n", e.rear1Threshold);
    add("Rear2Threshold: %d\r\n", e.rear2Threshold);
    add("OutputType: %d\r\n", e.outputType);
    add("FrontImageCompression: %d,FrontImageTiffCompType: %d,FrontImageResolution: %d\r\n", e.front1Kind,
        t.slots[kFront1].kind, t.slots[kFront1].resolution);
    add("Front2ImageCompression: %d,Front2ImageTiffCompType: %d,Front2ImageResolution: %d\r\n", e.front2Kind,
        t.slots[kFront2].kind, t.slots[kFront2].resolution);
    add("FrontSnippet1Compression: %d, FrontSnippetTiffCompType: %d, FrontSnippetResolution: %d, CAR_Enable: %d \r\n",
        e.snippetKind, t.slots[kSnippet].kind, t.slots[kSnippet].resolution, e.carType);
    add("RearImageCompression: %d, REAR_IMAGETiffCompType: %d, REAR_IMAGEResolution: %d \r\n", e.rear1Kind,
        t.slots[kRear1].kind, t.slots[kRear1].resolution);
    add("Rear2ImageCompression: %d, REAR2_IMAGETiffCompType: %d, REAR2_IMAGEResolution: %d \r\n", e.rear2Kind,
        t.slots[kRear2].kind, t.slots[kRear2].resolution);
    // Appended directly, so the 399-character limit does not apply; strnlen bounds the read
    // because the field may have no terminator.
    out += "ImageUserData: " + std::string(reinterpret_cast<const char*>(p.userData),
                                           strnlen(reinterpret_cast<const char*>(p.userData), kUserDataBytes)) +
           "\r\n";
    // These fields read 0 when the last stored document had no valid snippet, because storeImages
    // clears the packet first.
    const SnippetHeader& h = p.snippetHeader;
    add("frntSnp1Hdrdoctype: %d\r\n", h.docType);
    add("Snippet version: %d\r\n", h.version);
    add("Snippet din: %d\r\n", static_cast<int>(h.din));
    add("Snippet resolution: %d\r\n", h.resolution);
    add("Snippet compression: %d\r\n", h.compression);
    out += "\r\n\r\n last SnippetImage values are \r\n\r\n";
    add("Snippet Height: %d\r\n", h.height);
    add("SnippetWidth: %d\r\n", h.width);
    // The labels must match the order of snippetCorners: x then y, for left upper, right upper,
    // left lower and right lower.
    static constexpr const char* kCorners[8] = {"Snippet formLeftUpperX",  "Snippet formLeftUpperY",
                                                "Snippet formRightUpperX", "Snippet formRightUpperY",
                                                "Snippet formLeftLowerX",  "Snippet formLeftLowerY",
                                                "Snippet formRightLowerX", "Snippet formRightLowerY"};
    for (size_t i = 0; i < 8; ++i) add("%s: %d\r\n", kCorners[i], h.corners[i]);
    return out;
}

}  // namespace storage
