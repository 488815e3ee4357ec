// Each rendition the host asked for, fetched from the library's image rings
// inside the image event, converted where the options say so, and handed to
// the host with its description; and the host's image file sets.
#include "plugin/core/plugin_main.h"
#include "plugin/support/call_logger.h"
#include "plugin/support/tiff_header.h"

namespace {

// An image map entry whose compression equals this goes through ConvertImage before delivery;
// other non-zero values skip that step.
constexpr int32_t kConvertToPng = 21;
// Room set aside before a grey conversion: 5 * 1024 * 1024 bytes.
constexpr int32_t kGreyScratchSize = 5242880;
// These are compared with the kind of an image map entry. The value 2 has no constant here and is
// named "Color" by the default case below.
constexpr int32_t kColorBitonal = 0;
constexpr int32_t kColorGrey = 1;
constexpr int32_t kColorUltraviolet = 3;
constexpr int32_t kConvertDepth = 1;
constexpr int32_t kConvertThreshold = 128;
constexpr int32_t kConvertJpegQuality = 75;

const char* colorTypeName(int32_t type) {
    switch (type) {
    case kColorBitonal: return "Bitonal";
    case kColorGrey: return "Grayscale";
    case kColorUltraviolet: return "Ultraviolet";
    default: return "Color";
    }
}

// Shared by every grey conversion; only the event thread uses it.
ImageBuffer& greyScratch() {
    // Built on the first call and kept until the process ends, so its storage serves one item
    // after another. A pointer into it holds only until the next grey conversion.
    static ImageBuffer buffer;
    return buffer;
}

}  // namespace

// AddElement runs first, because the values are added under the root it is given. Side 0 is
// "Front" and anything else "Rear". Item 17, side 1, colour type 1 gives ItemNumber 17, Side Rear,
// Side# 1, ColorType Grayscale and ColorType# 1.
std::string PluginMain::CreateNewImageXmlString(const std::string& itemNumber, int32_t side, int32_t colorType) const {
    XmlFileInfo document;
    std::string root;
    document.AddElement("/NewImage", root);
    XmlFileInfo::AddValue(document, root, "ItemNumber", "%s", itemNumber.c_str());
    XmlFileInfo::AddValue(document, root, "Side", "%s", side == 0 ? "Front" : "Rear");
    XmlFileInfo::AddValue(document, root, "Side#", "%d", side);
    XmlFileInfo::AddValue(document, root, "ColorType", "%s", colorTypeName(colorType));
    XmlFileInfo::AddValue(document, root, "ColorType#", "%d", colorType);
    std::string xml;
    document.GetXml(xml);
    return xml;
}

void PluginMain::OnTrivoDocImageComplete() {
    if (!proxy_) return;
    const int32_t item = proxy_->GetImgDocId();
    ItemInfo info;
    // An item that is not found is logged but not dropped: it takes the else branch below, so its
    // images still reach the host.
    const bool found = items_.Find(kItemKey, item, false, info);
    if (!found) LogError("Item not found!");
    LogInfo("PluginMain::OnTrivoDocImageComplete()DIN: %ld DriverItemId: %d", static_cast<long>(item),
            found ? info.hostNumber : 0);
    FirePassthoughEvent("DocImageComplete");
    // Stays raised while the images are handed over and the upstream work runs, and is lowered
    // once both are done.
    imageEventInProgress_ = true;
    if (found && info.outputPending) {
        // For an item whose output is pending, images are delivered here only when the pocket
        // decision needs them. They go out before DoEndOfUpstream, so the host has them by then. A
        // suspended item gets its images, but its upstream is not ended here.
        if (imagesNeededForPocketDecision_) {
            SaveImageInfo(item);
            if (!info.suspended) {
                GetDriverUpstreamData(item);
                DoEndOfUpstream(item);
            }
        }
    } else {
        SaveImageInfo(item);
    }
    imageEventInProgress_ = false;
}

void PluginMain::OnTrivoDocImageSnippetComplete() { FirePassthoughEvent("DocImageSnippetComplete"); }

// Walks the eight image map entries in order: 0 to 4 are front images, 5 to 7 rear ones. A known
// item gets its front images once; a second call for it offers the rear ones alone. proxy_ is used
// without a test, so the caller must have made sure of it.
void PluginMain::SaveImageInfo(int32_t item) {
    std::array<ImageMapEntry, 8> map;
    {
        std::lock_guard<std::recursive_mutex> guard(lock_);
        map = imageMap_;
    }
    // The proxy gives addresses as 64-bit integers. An address of 0 becomes a null pointer, which
    // ProvideImages turns away.
    auto bytes = [](int64_t address) { return reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(address)); };
    ItemInfo info;
    const bool found = items_.Find(kItemKey, item, false, info);
    if (!found || !info.upstreamImagesProvided) {
        ProvideImages(item, 0, 0, bytes(proxy_->GetImg1FrontPtr()), proxy_->GetImg1FrontSize());
        ProvideImages(item, 0, 1, bytes(proxy_->GetImg2FrontPtr()), proxy_->GetImg2FrontSize());
        ProvideImages(item, 0, 2, bytes(proxy_->GetImgSnippetPtr()), proxy_->GetImgSnippetSize());
        ProvideImages(item, 0, 3, bytes(proxy_->GetImgFrontColorPtr()), proxy_->GetImgFrontColorSize());
        ProvideImages(item, 0, 4, bytes(proxy_->GetImgFrontUVPtr()), proxy_->GetImgFrontUVSize());
        // The mark has to be made through Update, since info is a local object. It is made even if
        // ProvideImages returned early for the five front images.
        items_.Update(kItemKey, item, false, [](ItemInfo& i) { i.upstreamImagesProvided = true; });
    }
    ProvideImages(item, 1, 5, bytes(proxy_->GetImg1RearPtr()), proxy_->GetImg1RearSize());
    ProvideImages(item, 1, 6, bytes(proxy_->GetImg2RearPtr()), proxy_->GetImg2RearSize());
    ProvideImages(item, 1, 7, bytes(proxy_->GetImgRearColorPtr()), proxy_->GetImgRearColorSize());
}

// Codes 1 and 200 mean 200, codes 3 and 300 mean 300, and the rest, 0 included, mean 240. Source
// and output get the same resolution. Nothing is returned: the caller tells success by the length
// of out.
void PluginMain::ConvertImage(int32_t code, ImageBuffer& out, const uint8_t* data, int32_t size) {
    const int32_t resolution = (code == 1 || code == 200) ? 200 : (code == 3 || code == 300) ? 300 : 240;
    ImageConverter converter;
    converter.SetSource(data, size, resolution, ImageConverter::kDepthGrey);
    converter.Convert(out, resolution, kImageOutputPng, kConvertDepth, kConvertThreshold, kConvertJpegQuality);
}

// data and size start at the ring image and are moved on to the result of each step that succeeds,
// so a failed step leaves the previous bytes in place. entry indexes imageMap_ unchecked and must
// be 0 to 7.
void PluginMain::ProvideImages(int32_t item, int32_t side, int entry, const uint8_t* data, int32_t size) {
    ImageMapEntry kind;
    {
        // The entry is copied under the lock, so the conversions and the host call below run
        // without holding it here.
        std::lock_guard<std::recursive_mutex> guard(lock_);
        kind = imageMap_[static_cast<size_t>(entry)];
    }
    LogInfo("PluginMain::ProvideImages(ItemID = %ld, %d, 0x%p, %ld)", static_cast<long>(item), side,
            static_cast<const void*>(data), static_cast<long>(size));
    if (size <= 0 || data == nullptr || kind.compression == 0) {
        LogInfo("returning early --- ImageType - %d, Size - %d, Address - %d", kind.compression, size,
                static_cast<int32_t>(reinterpret_cast<uintptr_t>(data)));
        return;
    }
    // Declared outside the PNG block because data may point into it until the host call at the
    // end.
    ImageBuffer local;
    if (kind.compression == kConvertToPng) {
        std::shared_ptr<ImageBuffer> target;
        if (side == 0) {
            ItemInfo info;
            if (items_.Find(kItemKey, item, false, info)) target = info.imageBuffer;
        }
        ImageBuffer* result = target ? target.get() : &local;
        // A front image uses the item's own buffer when it has one; a buffer that is already
        // filled is delivered without converting again.
        if (result->Length() == 0) ConvertImage(imageResolutionCode_, *result, data, size);
        if (result->Length() > 0) {
            data = result->Data();
            size = result->Length();
        }
    }
    const int32_t greyFormat = side == 0 ? frontGrayFormat_ : rearGrayFormat_;
    const int32_t greyResolution = side == 0 ? frontGrayResolution_ : rearGrayResolution_;
    // A side that asks for neither another format nor a resolution is left
    // as scanned: re-encoding it would only turn its single-strip TIFF into a
    // multi-strip one whose header cannot be stripped.
    if (grayConversion_ && kind.kind == kColorGrey && (greyFormat != kImageOutputTiffJpeg || greyResolution > 0)) {
        // The scan resolution is 200 or 240, halved when the resolution code is 0: 200 becomes 100
        // and 240 becomes 120.
        int32_t source = (side == 0 ? frontGray200_ : rearGray200_) ? 200 : 240;
        if (imageResolutionCode_ == 0) source /= 2;
        ImageBuffer& scratch = greyScratch();
        // Emptied first, because the length test below takes whatever is in the buffer for the
        // result of this conversion.
        scratch.Assign(nullptr, 0);
        scratch.Reserve(kGreyScratchSize);
        ImageConverter converter;
        converter.SetSource(data, size, source, ImageConverter::kDepthGrey);
        // Without a resolution asked for the image keeps the one it was
        // scanned at, and says so in its header.
        converter.Convert(scratch, greyResolution > 0 ? greyResolution : source, greyFormat, kConvertDepth,
                          kConvertThreshold, kConvertJpegQuality);
        // An image the converter could not read goes to the host as it came;
        // the host never gets an empty one.
        if (scratch.Length() > 0) {
            data = scratch.Data();
            size = scratch.Length();
        } else {
            LogError("The grey image of item %d side %d could not be converted; it is delivered as read.", item,
                     side);
        }
    }
    // Lives to the end of the method, since data may be what its GetData returns when the host is
    // called.
    KalvueImageUtility utility;
    bool worked = false;
    const bool bitonal = kind.kind == kColorBitonal;
    const bool grey = kind.kind == kColorGrey;
    // At most one header step runs, on the bytes as the conversions left them. Ultraviolet is
    // stripped on the front side alone, and other colour images pass untouched.
    if (bitonal && ((side == 0 && rebuildFrontBitonal_) || (side == 1 && rebuildRearBitonal_)))
        worked = utility.RebuildTiffHeader(data, static_cast<size_t>(size), 0);
    else if ((grey && ((side == 0 && stripFrontGray_) || (side == 1 && stripRearGray_))) ||
             (side == 0 && kind.kind == kColorUltraviolet && stripFrontUV_))
        worked = utility.StripTiffHeaderFromJpeg(data, static_cast<size_t>(size));
    if (worked && utility.GetSize() > 0) {
        data = utility.GetData();
        size = utility.GetSize();
    }
    const std::string description = CreateNewImageXmlString(std::to_string(item), side, kind.kind);
    // local and utility end with this method, so a pointer into either is good for the host only
    // during this call.
    if (host_) host_->NewImageAvailable(DeviceName(), data, static_cast<size_t>(size), description);
}

bool PluginMain::PluginHandlesImageFileSets() { return true; }

bool PluginMain::SetImageFileSetDirectory(std::string text) {
    PluginCallLogger logger("PluginMain::SetImageFileSetDirectory(\"%s\")", text.c_str());
    if (proxy_) proxy_->SetIImgImageDirectory(text.c_str());
    return true;
}

bool PluginMain::SetImageFileSetHeaderText(std::string text) {
    PluginCallLogger logger("PluginMain::SetImageFileSetHeaderText(\"%s\")", text.c_str());
    // The length is passed beside the text and does not count the terminating null.
    if (proxy_) proxy_->SetIImgAnnotate(text.c_str(), static_cast<uint32_t>(text.size()));
    return true;
}

bool PluginMain::SetImageFileSetItemText(std::string text) {
    PluginCallLogger logger("PluginMain::SetImageFileSetItemText(\"%s\")", text.c_str());
    if (proxy_) proxy_->SetPAppDocData(text.c_str(), static_cast<uint32_t>(text.size()));
    return true;
}

// A non-empty name is passed on, and is marked as pending if a set is already open. An empty name
// ends the current set: the storage selection and both state flags are reset and the proxy is told
// of the end of file.
bool PluginMain::SetImageFileSetName(std::string text) {
    PluginCallLogger logger("PluginMain::SetImageFileSetName(\"%s\")", text.c_str());
    if (!text.empty()) {
        imageFileSetNamed_ = true;
        if (imageFileSetOpen_) newFileSetNamePending_ = true;
        if (proxy_) proxy_->SetPImgFilename(text.c_str());
    } else {
        imageStorageSelection_ = 0;
        imageFileSetOpen_ = false;
        newFileSetNamePending_ = false;
        if (proxy_) proxy_->ImageEndOfFile();
    }
    return true;
}
