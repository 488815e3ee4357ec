// The XML index of an image group: created with its prologue, inline document
// type and configuration, continued (or repaired after a crash) when found,
// and one item per stored document, each written together with the closing
// text so that the file is a whole, valid document after every document.
#include <chrono>
#include <cstdio>
#include <ctime>

#include "managers/storage/image_storage.h"
#include "managers/storage/xml_text.h"
#include "platform/debug_output.h"
#include "platform/timing.h"
#include "storageResources.h"

namespace storage {
namespace {

constexpr const char* kSideNames[kSlotCount] = {"f1", "r1", "f2", "r2", "fs1"};
constexpr const char* kGroupExtensions[kSlotCount] = {".FIM", ".RIM", ".FI2", ".RI2", ".FS1"};
constexpr const char* kIndexNamespace = "http://schemas.quindle.example/image-index/1.0";
constexpr const char* kXlinkNamespace = "http://www.w3.org/1999/xlink";

const auto kProcessStart = std::chrono::steady_clock::now();

std::string_view resource(std::string_view name, std::string_view type) {
    const platform::EmbeddedFile* entry = zq_embedded::storageResources.find(name, type);
    if (entry == nullptr) return {};
    return {reinterpret_cast<const char*>(entry->data), entry->size};
}

// Compression name of a table kind; "hrjpeg" is written as "jpeg".
const char* compressionName(uint16_t kind) {
    if (kind >= 2 && kind <= 4) return "ccitt";
    if (kind == 5 || kind == 6) return "jpeg";
    return "unknown";
}

template <typename... Args>
std::string format(const char* pattern, Args... args) {
    const int n = std::snprintf(nullptr, 0, pattern, args...);
    std::string out(static_cast<size_t>(n > 0 ? n : 0), '\0');
    std::snprintf(out.data(), out.size() + 1, pattern, args...);
    return out;
}

}  // namespace

void ImageStorage::appendXml(std::string_view text) {
    if (xmlPending_.size() + text.size() > kXmlBufferBytes) flushXmlBuffer();
    xmlPending_.append(text);
}

uint32_t ImageStorage::flushXmlBuffer() {
    if (xmlPending_.empty()) return 1;
    GroupFile& file = group_.files[kKindXml];
    uint32_t error = platform::kErrorInvalidHandle;
    size_t written = 0;
    const uint32_t start = platform::tickCount();
    if (file.handle != platform::kNoFile)
        error = files().writeAt(file.handle, xmlPendingAt_, xmlPending_.data(), xmlPending_.size(), written);
    trace_.timeOperation(TimedOperation::Write, kKindXml, start);
    xmlPendingAt_ += written;
    xmlPending_.clear();
    if (error != 0) {
        char line[400];
        std::snprintf(line, sizeof line, "ERROR WRITING %s LastError=%u", file.fileName.c_str(), error);
        trace_.logError(kErrWinNt, error, line);
        return error == platform::kErrorDiskFull || error == platform::kErrorHandleDiskFull ? kStatDiskFull
                                                                                           : kStatWriteError;
    }
    return 0;
}

std::string ImageStorage::referenceOf(int kind) const {
    // The name the file was given, without its folder: the reference name and the kind's extension.
    const std::string& name = group_.files[static_cast<size_t>(kind)].fileName;
    const size_t slash = name.find_last_of("\\/");
    return slash == std::string::npos ? name : name.substr(slash + 1);
}

void ImageStorage::writeCompanionFiles() {
    const size_t slash = group_.path.find_last_of('\\');
    const std::string folder = slash == std::string::npos ? std::string() : group_.path.substr(0, slash + 1);
    const std::string xmlName = referenceOf(kKindXml);
    const std::string pageName = xmlName.substr(0, xmlName.rfind('.')) + ".html";
    auto writeWhole = [&](const std::string& path, std::string_view content) {
        if (content.empty()) return;
        platform::FileHandle handle = platform::kNoFile;
        if (files().open(path, {.mode = platform::OpenMode::CreateAlways, .read = false, .write = true}, handle) != 0)
            return;
        size_t written = 0;
        files().writeAt(handle, 0, content.data(), content.size(), written);
        files().close(handle);
    };
    // The page's one "%s" is replaced as text: the page is never a format.
    std::string page(resource("IMAGE_INDEX.HTM", "HTM"));
    if (const size_t at = page.find("%s"); at != std::string::npos) page.replace(at, 2, xmlName);
    writeWhole(folder + pageName, page);
    writeWhole(folder + "idx.xsl", resource("IDX.XSL", "XSL"));
}

void ImageStorage::writeXmlPrologue() {
    writeCompanionFiles();
    if (displayFileWrites_) consoleText("Writing XML Header to %s\n", group_.files[kKindXml].fileName.c_str());
    xmlPending_.clear();
    xmlPendingAt_ = 0;
    appendXml("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE idx [\n\n");
    appendXml(resource("IDX.DTD", "DTD"));
    for (int slot = 0; slot < static_cast<int>(kSlotCount); ++slot) {
        const bool interleaved = (slot == kFront1 || slot == kRear1) && kindEnabled(kKindFri);
        const std::string reference =
            group_.referenceName + (interleaved ? ".FRI" : kGroupExtensions[static_cast<size_t>(slot)]);
        appendXml(format("\t<!ENTITY %s \"%s\">\n", kSideNames[slot], reference.c_str()));
    }
    appendXml(format("]>\n\n<idx xmlns=\"%s\"\n     xmlns:xlink=\"%s\"\n     platform=\"deridezodarud\">\n\t<head>\n"
                     "\t\t<annotation encoding=\"base64\">",
                     kIndexNamespace, kXlinkNamespace));
    appendXml(encodeBase64(fileHeader_.annotation, kAnnotationBytes));
    appendXml("</annotation>\n");
    // The ICR folder is a path of the user's: escaped, so that any character it holds stays well-formed.
    std::string icr;
    if (!escapeXmlText(reinterpret_cast<const uint8_t*>(icrDir_.data()), icrDir_.size(), icr)) icr.clear();
    appendXml("\t\t<icrdir>" + icr + "</icrdir>\n");
    appendXml("\t</head>\n");
}

void ImageStorage::writeImageParameters(int slot) {
    const ImageParameter& p = slotTable_[static_cast<size_t>(slot)];
    const bool groups = group_.mode != kModeSingles;
    std::string text = format("\t\t\t<image-parameters side=\"%s\" ", kSideNames[slot]);
    if (groups) {
        const int file = (slot == kFront1 || slot == kRear1) && kindEnabled(kKindFri) ? kKindFri : slot;
        text += format("xlink:href=\"%s\" ", referenceOf(file).c_str());
    }
    if (slot == kSnippet) {
        text += format("comp=\"jpeg\" resx=\"%d\" resy=\"%d\"", p.resolution, p.resolution);
    } else {
        const char* name = compressionName(p.kind);
        const int r = p.kind == 6 ? p.resolution / 2 : p.resolution;
        text += format("resx=\"%d\" resy=\"%d\" comp=\"%s\" ", r, r, name);
        // Thresholds by slot: front 1, rear 1, front 2, rear 2.
        const uint8_t thresholds[4] = {thresholds_[0], thresholds_[2], thresholds_[1], thresholds_[3]};
        const std::string_view n(name);
        if (n == "ccitt") text += format(" thresh=\"%d\"", thresholds[slot]);
        if (n == "jpeg") text += format(" qual=\"%d\"", thresholds[slot]);
    }
    text += "/>\n";
    appendXml(text);
}

void ImageStorage::startXmlItems() {
    writeXmlPrologue();
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    appendXml(format("\t<items timestamp=\"%04d-%02d-%02dT%02d:%02d:%02d\">\n", local.tm_year + 1900, local.tm_mon + 1,
                     local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec));
    appendXml("\t\t<configuration>\n");
    for (int slot : {kFront1, kFront2, kRear1, kRear2, kSnippet})
        if (imageClass_[static_cast<size_t>(slot)] != 0) writeImageParameters(slot);
    if (iqfMode_ != 0 && group_.mode != kModeSingles) {
        appendXml(format("\t\t\t<quality-parameters xlink:href=\"%s\"", referenceOf(kKindIqf).c_str()));
        appendXml("/>\n");
    }
    appendXml("\t\t</configuration>\n");
    const uint64_t itemsStart = xmlPendingAt_ + xmlPending_.size();
    appendXml(kXmlClosing);
    flushXmlBuffer();
    group_.files[kKindXml].position = static_cast<uint32_t>(itemsStart);
    itemNumber_ = 1;
}

uint8_t ImageStorage::openXmlIndex() {
    GroupFile& file = group_.files[kKindXml];
    file.refused = false;
    platform::OpenOptions options;
    options.read = true;
    options.write = true;
    options.writeThrough = writeThrough_ != 0;
    options.mode = platform::OpenMode::OpenAlways;
    const uint32_t start = platform::tickCount();
    const uint32_t error = files().open(file.fileName, options, file.handle);
    trace_.timeOperation(TimedOperation::Open, kKindXml, start);
    if (error != 0) {
        consoleText("Error creating file %s error = %d\n", file.fileName.c_str(), static_cast<int>(error));
        file.handle = platform::kNoFile;
        char line[400];
        std::snprintf(line, sizeof line, "ERROR OPENING FILE GROUP %s GetLastError=%u", file.fileName.c_str(), error);
        trace_.logError(kErrWinNt, error, line);
        return kStatGroupOpenError;
    }
    uint64_t size = 0;
    files().size(file.handle, size);
    if (size == 0) {
        startXmlItems();
        xmlChecked_.insert(file.fileName);
        return kStatOk;
    }
    // Continued: the whole file is parsed the first time it is met in a run,
    // later only its tail is looked at.
    const bool parse = xmlChecked_.count(file.fileName) == 0;
    const uint64_t from = parse ? 0 : (size > 65536 ? size - 65536 : 0);
    std::string text(static_cast<size_t>(size - from), '\0');
    size_t read = 0;
    const uint32_t readError = files().readAt(file.handle, from, text.data(), text.size(), read);
    text.resize(read);
    XmlIndexCheck check;
    if (readError != 0) {
        check.problem = "read error " + std::to_string(readError);
    } else {
        check = examineXmlIndex(text, parse);
    }
    char line[512];
    if (check.outcome == XmlIndexCheck::Outcome::Unusable) {
        // Nothing of it is touched: its items stay for whoever reads them, and
        // this group's documents are stored without XML items.
        std::snprintf(line, sizeof line, "XML INDEX %s NOT CONTINUED, left as it is: %s", file.fileName.c_str(),
                      check.problem.c_str());
        trace_.logError(kErrWinNt, 0, line);
        consoleText("%s\n", line);
        files().close(file.handle);
        file.handle = platform::kNoFile;
        file.refused = true;
        return kStatOk;
    }
    const uint64_t keep = from + check.keep;
    if (check.outcome == XmlIndexCheck::Outcome::Repaired) {
        std::snprintf(line, sizeof line, "XML INDEX %s REPAIRED: %s", file.fileName.c_str(), check.problem.c_str());
        trace_.logError(kErrWinNt, 0, line);
        size_t written = 0;
        files().writeAt(file.handle, keep, kXmlClosing.data(), kXmlClosing.size(), written);
        files().truncate(file.handle, keep + kXmlClosing.size());
    }
    xmlChecked_.insert(file.fileName);
    file.position = static_cast<uint32_t>(keep);
    itemNumber_ = check.nextItem;
    xmlPending_.clear();
    xmlPendingAt_ = keep;
    return kStatOk;
}

uint8_t ImageStorage::writeXmlItem(const StoreImagePacket& packet) {
    GroupFile& file = group_.files[kKindXml];
    if (file.handle == platform::kNoFile) return kStatWriteError;
    const bool groups = group_.mode != kModeSingles;
    flushXmlBuffer();
    xmlPendingAt_ = file.position;
    auto present = [&](int slot) { return packet.images[slot].length != 0 && parts_.length[static_cast<size_t>(slot)] != 0; };
    const bool snippet = present(kSnippet);
    std::string text = format("\t\t<item din=\"%u\" clock=\"%lld\"", static_cast<unsigned>(packet.din),
                              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                         std::chrono::steady_clock::now() - kProcessStart)
                                                         .count()));
    const uint32_t carDocType = packet.carDocType;
    const uint16_t snippetDocType = packet.snippetHeader.docType;
    if (carDocType != 0)
        text += format(" doctype=\"%u\"", static_cast<unsigned>(carDocType));
    else if (snippet && snippetDocType != 0)
        text += format(" doctype=\"%u\"", static_cast<unsigned>(snippetDocType));
    uint16_t corners[8];
    std::memcpy(corners, packet.snippetHeader.corners, sizeof corners);
    if (snippet) text += " skew=\"" + formatSkew(corners) + "\"";
    text += ">\n";
    const bool marks = iqfMode_ != 0 && groups && packet.qualityFlags != 0;
    const uint16_t qualityFlags = packet.qualityFlags;
    auto imageStart = [&](int slot) {
        const ImageDescriptor& d = packet.images[slot];
        const unsigned length = parts_.length[static_cast<size_t>(slot)];
        if (groups)
            return format("\t\t\t<image side=\"%s\" offs=\"%u\" size=\"%u\" w=\"%u\" h=\"%u\"", kSideNames[slot],
                          static_cast<unsigned>(parts_.offset[static_cast<size_t>(slot)]), length,
                          static_cast<unsigned>(d.width), static_cast<unsigned>(d.height));
        return format("\t\t\t<image side=\"%s\" xlink:href=\"%s\" size=\"%u\" w=\"%u\" h=\"%u\"", kSideNames[slot],
                      referenceOf(slot).c_str(), length, static_cast<unsigned>(d.width),
                      static_cast<unsigned>(d.height));
    };
    auto iqflags = [&] { return format("\t\t\t\t<iqflags global-iqf=\"%d\" offs=\"%u\"/>\n", 1, iqfRecordOffset_); };
    for (int slot : {kFront1, kRear1, kFront2, kRear2}) {
        if (!present(slot)) continue;
        text += imageStart(slot);
        if (marks) {
            text += ">\n";
            if (qualityFlags & (1u << slot)) text += iqflags();
            text += "\t\t\t</image>\n";
        } else {
            text += "/>\n";
        }
    }
    if (snippet) {
        text += imageStart(kSnippet) + ">\n";
        text += format("\t\t\t\t<snippet luX=\"%d\" luY=\"%d\" ruX=\"%d\" ruY=\"%d\" llX=\"%d\" llY=\"%d\" rlX=\"%d\" "
                       "rlY=\"%d\"/>\n",
                       corners[0], corners[1], corners[2], corners[3], corners[4], corners[5], corners[6], corners[7]);
        if (marks && (qualityFlags & 0x10)) text += iqflags();
        text += "\t\t\t</image>\n";
    }
    const size_t userLength = (packet.userDataForm & 0x04) ? packet.userDataLength : kUserDataBytes;
    if (userLength != 0) {
        const uint8_t* user = packet.userData;
        const size_t n = std::min(userLength, kUserDataBytes);
        text += "\t\t\t<userdata";
        std::string escaped;
        if ((packet.userDataForm & 0x01) && escapeXmlText(user, n, escaped)) {
            text += ">" + escaped;
        } else if (!(packet.userDataForm & 0x01) && (packet.userDataForm & 0x02) && cdataSafe(user, n)) {
            size_t upTo = 0;
            while (upTo < n && user[upTo] != 0) ++upTo;
            text += " content-type=\"text/xml\"><![CDATA[\n";
            text.append(reinterpret_cast<const char*>(user), upTo);
            text += "]]>";
        } else {
            text += " encoding=\"base64\">" + encodeBase64(user, n);
        }
        text += "</userdata>\n";
    }
    if (groups) text += format("\t<itemnum num=\"%u\"/>\n", itemNumber_++);
    text += "\t\t</item>\n";
    appendXml(text);
    const uint64_t itemEnd = xmlPendingAt_ + xmlPending_.size();
    // The item and the closing text go out in one write.
    appendXml(kXmlClosing);
    trace_.text("", kEvWriteXml, 0, 0, static_cast<int32_t>(packet.din), file.position);
    const uint32_t result = flushXmlBuffer();
    if (result != 0) {
        xmlTorn_ = true;
        return result == kStatDiskFull ? kStatDiskFull : kStatWriteError;
    }
    if (xmlTorn_ && files().truncate(file.handle, itemEnd + kXmlClosing.size()) == 0) xmlTorn_ = false;
    file.position = static_cast<uint32_t>(itemEnd);
    return kStatOk;
}

}  // namespace storage
