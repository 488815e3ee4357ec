// One document of one side: raw camera lines to the side's renditions; and
// the two rebuilders the track controller calls.
#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sys/time.h>

#include "managers/controller/buf_que_mgr.h"
#include "managers/controller/buffer_item_header.h"
#include "managers/controller/reader_services.h"
#include "managers/imaging/camera_kinds.h"
#include "managers/imaging/ccitt_g4.h"
#include "managers/imaging/doc_image.h"
#include "managers/imaging/image_memory.h"
#include "managers/imaging/jpeg_codec.h"
#include "managers/imaging/image_processing.h"
#include "managers/imaging/threshold.h"
#include "managers/shell/wc_trace.h"
#include "platform/debug_output.h"
#include "platform/paths.h"
#include "platform/thread_priority.h"
#include "platform/timing.h"

namespace kvmgr {

namespace {

constexpr int kTraceDocText = 336;
enum : int {
    kTraceDeInterlace = 337,
    kTraceCreateColorPels = 338,
    kTraceDeInterlaceNormalize = 339,
    kTraceNormalize = 340,
    kTraceVerticalFrame = 341,
    kTraceHorizontalFrame = 342,
    kTraceDiscardGreen = 343,
    kTraceDeskew = 344,
    kTraceVerticalReframe = 345,
    kTraceHorizontalReframe = 346,
    kTraceClip = 347,
    kTracePageNoOcr = 348,
    kTraceDiscardRed = 349,
    kTraceTopCodeLine = 350,
    kTracePageRotate = 354,
    kTracePageRotateDone = 355,
    kTraceTranspose = 356,
    kTraceTransposeDone = 357,
    kTraceCompressHrJpeg = 358,
    kTraceCompressColourJpeg = 359,
    kTraceWhiteFillOn = 360,
    kTraceWhiteFillOff = 361,
    kTraceSpotVoidOn = 362,
    kTraceSpotVoidOff = 363,
    kTraceCompressHalfJpeg = 364,
};

using platform::formatText;

std::string timeStamp() {
    timeval now{};
    gettimeofday(&now, nullptr);
    tm local{};
    localtime_r(&now.tv_sec, &local);
    return formatText("%02d%02d-%02d%02d-%02d-%03d", local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                      local.tm_sec, static_cast<int>(now.tv_usec / 1000));
}

bool ocrReaderConfigured() {
    return OcrReaderSetupEntries()[0].load() != kOcrModeNone || OcrReaderSetupEntries()[1].load() != kOcrModeNone;
}
bool ocrReadsMagneticFont() {
    return OcrReaderSetupEntries()[0].load() == kOcrModeReadsMagneticFont ||
           OcrReaderSetupEntries()[1].load() == kOcrModeReadsMagneticFont;
}

void put32(uint8_t* item, std::size_t at, uint32_t v) { std::memcpy(item + at, &v, sizeof v); }
uint32_t get32(const uint8_t* item, std::size_t at) {
    uint32_t v;
    std::memcpy(&v, item + at, sizeof v);
    return v;
}

// The plane a rendition of this code is made from.
int greyPlane(const ImageProcessingSide& c) {
    return (c.iDoColor & kColourPlaneGreen) && c.uvScanner && c.side == 'f' ? kSlotGreen : kSlotWhite;
}
int planeFor(const ImageProcessingSide& c, int32_t code) {
    switch (code) {
    case kTypeCcittBlue: case kTypeJpegBlue: case kTypeHrJpegBlue: return kSlotBlue;
    case kTypeCcittBlueInverted: case kTypeJpegBlueInverted: case kTypeHrJpegBlueInverted: return kSlotBlueInverted;
    case kTypeCcittRed: case kTypeJpegRed: case kTypeHrJpegRed: return kSlotRed;
    default: return greyPlane(c);
    }
}

// The planes the grey and bitonal renditions are made from.
std::array<bool, kPlaneSlotCount> monochromePlanes(const ImageProcessingSide& c) {
    std::array<bool, kPlaneSlotCount> used{};
    for (int k = 0; k < 2; ++k) {
        if (c.ccittType[k]) used[static_cast<std::size_t>(planeFor(c, c.ccittType[k]))] = true;
        if (c.jpegType[k]) used[static_cast<std::size_t>(planeFor(c, c.jpegType[k]))] = true;
    }
    for (int k = 0; k < 3; ++k)
        if (c.hrJpegType[k]) used[static_cast<std::size_t>(planeFor(c, c.hrJpegType[k]))] = true;
    return used;
}

// The last colour plane the framing searches when it searches them.
int framingLastColourSlot(const ImageProcessingSide& c) { return (c.iUvOptions & 0x3) && !c.colourBmp ? 1 : 2; }

// The lit colour planes (kColourPlane* bits) something reads once they are
// de-interlaced: the renditions, the OCR band (red), the inverted copy
// (blue) and the framing when it searches the colour planes. The others need
// not be made at all.
uint32_t colourPlanesRead(const ImageProcessingSide& c) {
    const uint32_t lit = c.iDoColor & (kColourPlaneRed | kColourPlaneGreen | kColourPlaneBlue);
    if (c.colourBmp || c.colourJpegType[0] || c.colourJpegType[1]) return lit;
    uint32_t read = 0;
    const auto used = monochromePlanes(c);
    for (int p = 0; p < kColourPlaneCount; ++p)
        if (used[static_cast<std::size_t>(p)]) read |= 1u << p;
    if (c.greyUvBmp || (c.iUvOptions & 0x2)) read |= kColourPlaneBlue;
    if (c.iUvOptions & 0x4) read |= kColourPlaneRed;
    if (c.iFramingAlgorithm == 0) {
        for (int p = 0; p <= framingLastColourSlot(c); ++p) read |= 1u << p;
    }
    return read & lit;
}

// Whether a colour document's planes are de-interlaced and normalised in one
// pass: lines of one lit plane after another, normalising tables for the
// whole line, and no dump of the step images (which shows every lit plane,
// raw first) wanted.
bool colourPassApplies(const ImageProcessingSide& c, int32_t lineLength, bool dumping) {
    return c.iDoColor != 0 && !IsLineInterleavedColour(true) && c.iRuntimePixelsInArray >= lineLength && !dumping;
}

CDocImage::NormTables colourNormTables(const ImageProcessingSide& c, bool idCard) {
    CDocImage::NormTables tables;
    tables.red = c.redNorm.data();
    tables.green = c.greenNorm.data();
    tables.blue = idCard ? c.blueIdNorm.data() : c.blueNorm.data();
    tables.white = c.whiteNorm.data();
    tables.unused = c.iDoColor & ~colourPlanesRead(c);
    return tables;
}

// A plane kept aside while a rendition changes it.
struct SavedPlane {
    int slot = 0;
    int32_t width = 0, height = 0, horizontal = 0, vertical = 0;
    FrameRecord frame{};
    SavedPlaneBuffer buffer;
    std::size_t bytes = 0;
};

// Takes a buffer from spare when one is large enough; a new one has room for
// a somewhat larger document.
bool savePlane(const CDocImage& image, int slot, SavedPlane& out, std::vector<SavedPlaneBuffer>* spare) {
    out.slot = slot;
    out.width = image.width[slot];
    out.height = image.height[slot];
    out.horizontal = image.horizontalResolution[slot];
    out.vertical = image.verticalResolution[slot];
    out.frame = image.frame[slot];
    out.bytes = static_cast<std::size_t>(std::max(0, out.width)) * static_cast<std::size_t>(std::max(0, out.height));
    if (out.bytes == 0) return false;
    if (spare != nullptr) {
        const auto fits = std::find_if(spare->begin(), spare->end(),
                                       [&](const SavedPlaneBuffer& b) { return b.capacity >= out.bytes; });
        if (fits != spare->end()) {
            out.buffer = std::move(*fits);
            spare->erase(fits);
        }
    }
    if (!out.buffer.data) {
        const std::size_t capacity = spare != nullptr ? out.bytes + out.bytes / 4 : out.bytes;
        if (!AllocImageBuffer(out.buffer.data, capacity)) return false;
        out.buffer.capacity = capacity;
    }
    std::memcpy(out.buffer.data.get(), image.planeData(slot), out.bytes);
    return true;
}

// Puts the plane back; its buffer goes to spare, or is let go.
void restorePlane(CDocImage& image, SavedPlane& saved, std::vector<SavedPlaneBuffer>* spare) {
    if (!saved.buffer.data) return;
    image.SetPlaneData(saved.buffer.data.get(), saved.slot, saved.height, saved.width);
    image.horizontalResolution[saved.slot] = saved.horizontal;
    image.verticalResolution[saved.slot] = saved.vertical;
    image.frame[saved.slot] = saved.frame;
    if (spare != nullptr)
        spare->push_back(std::move(saved.buffer));
    else
        saved.buffer.release();
}

uint32_t queueCapacity(CBufQueMgr& queues, BufQueId id) {
    const int32_t size = queues.queue(id) != nullptr ? queues.getBufSize(id) : 0;
    return static_cast<uint32_t>(itemDataCapacity(static_cast<std::size_t>(std::max(0, size))));
}

}  // namespace

struct ImageProcessing::Document {
    std::string stamp;
    char side = 'f';
    uint32_t id = 0, start = 0, end = 0;
    bool idCard = false;
    uint32_t length = 0;
    int32_t lines = 0;
    uint32_t outputDpi = 0;
    bool page = false;
    bool g4TablesBuilt = false;
    // Divisor of the output resolution each plane was scaled to before the
    // transposition (0: not scaled).
    std::array<int, kPlaneSlotCount> preScale{};
    // Built for the track controller: no image gate, buffers instead of items.
    bool rebuild = false;
    // Buffers planes are kept aside in, reused from document to document
    // (null: each is allocated and let go).
    std::vector<SavedPlaneBuffer>* spare = nullptr;
    // The colour planes were de-interlaced and normalised in one pass
    // straight from the raw item, which the image then never held: tried,
    // and whether it was done.
    bool colourPassTried = false, colourPassDone = false;
    // The front thread's time-critical stretch, while the OCR reader waits
    // for the document's band; back to highest when it ends.
    std::optional<platform::ThreadPriorityStretch> ocrPriority;
};

// What a half-resolution JPEG did to each plane of this document, so that
// two slots on one plane do it once.
struct ImageProcessing::PlaneSteps {
    std::array<bool, kPlaneSlotCount> scaled{}, stretched{}, remapped{}, gammaRemapped{};
};

// A rendition for the track controller: its buffer, and the rebuild's result.
struct ImageProcessing::RebuildTarget {
    RebuiltRendition* rendition = nullptr;
    TcResult* result = nullptr;
};

void ImageProcessing::traceDoc(const Document& d, const std::string& text) const {
    traceText(text, kTraceDocText, d.id, static_cast<uint32_t>(d.side));
}

void ImageProcessing::dumpFile(const std::string& name, const uint8_t* bytes, std::size_t length) const {
    const std::string path = platform::resolvePath(s_.writeRoot + "\\Quindle\\bin\\temp\\" + name);
    std::ofstream out(path, std::ios::binary);
    if (out) out.write(reinterpret_cast<const char*>(bytes), static_cast<std::streamsize>(length));
}

void ImageProcessing::dumpStepImages(const Document& d, const std::string& step, const ImageProcessingSide& c,
                                     CDocImage& image) {
    if (!std::filesystem::is_directory(dumpFolder())) return;
    const std::string prefix = d.stamp + "-" + (c.side == 'f' ? "front" : "rear") + "-image-" + step;
    const auto write = [&](int slot, const std::string& suffix) {
        if (!image.present(slot)) return;
        uint8_t* bmp = nullptr;
        const uint32_t n = image.BuildBmp(slot, &bmp);
        if (n != 0 && bmp != nullptr) dumpFile(prefix + suffix + ".bmp", bmp, n);
    };
    if (c.colourBmp || c.iDoColor == 0) {
        write(kSlotWhite, "");
        return;
    }
    const bool trans = step == "trans";
    if ((c.iDoColor & kColourPlaneRed) && !(trans && (c.iUvOptions & 0x8))) write(kSlotRed, "-red");
    if ((c.iDoColor & kColourPlaneGreen) && !(trans && (c.iUvOptions & 0x10))) write(kSlotGreen, "-green");
    if ((c.iDoColor & kColourPlaneBlue) && !(trans && (c.iUvOptions & 0x3) == 2)) write(kSlotBlue, "-blue");
    if (trans && (c.iDoColor & kColourPlaneBlue) && (c.iUvOptions & 0x2)) write(kSlotBlueInverted, "-invblue");
    if (!c.uvScanner || c.side == 'r') write(kSlotWhite, "-gray");
}

void ImageProcessing::raiseForOcr(Document& d) {
    d.ocrPriority.emplace(platform::ThreadPriority::TimeCritical, platform::ThreadPriority::Highest);
    // Without the right to raise it the thread keeps its priority and the
    // document goes on; said once, not for every document.
    if (d.ocrPriority->change() != platform::PriorityChange::Applied && !ocrPriorityRefusalTraced_.exchange(true))
        traceText("IMAGE: time-critical priority for the OCR band refused - front thread stays at its priority",
                  kTraceFreeText);
}

bool ImageProcessing::ProcessDocumentImage(char side) {
    std::shared_lock lock(contextLock_);
    ImageProcessingSide& c = context(side);
    Document d;
    d.stamp = timeStamp();
    d.side = side;
    passGate();
    uint8_t* item = nullptr;
    bool dumped = false;
    while ((item = s_.queues->openOldestBufQue(c.rawQueue)) == nullptr) {
        if (stop_.stopRequested()) return false;
        if (!dumped && s_.queues->queue(c.rawQueue) != nullptr) {
            dumped = true;
            startTraceDump();
        }
        platform::sleepMs(kBufQueRetryIntervalMs);
    }
    BufferItemHeader h{};
    std::memcpy(&h, item, sizeof h);
    d.id = h.documentId;
    d.start = h.openTick;
    d.end = h.completeTick;
    if (side == 'f' && ocrReaderConfigured()) raiseForOcr(d);
    d.idCard = item[kRawIdCardAt] == 1;
    d.length = h.dataLength;
    passGate();
    const auto release = [&] {
        s_.queues->closeOldestBufQue(c.rawQueue);
        s_.queues->freeOldestBufQue(c.rawQueue);
    };
    const char* sideName = side == 'f' ? "Front" : "Rear";
    if (d.length == 0 || h.result != kItemResultGood) {
        traceDoc(d, formatText("%s image = %d bytes, erc = 0x%02x 0x%02x 0x%02x ", sideName, static_cast<int>(d.length),
                               h.result, h.exceptionType, h.secondaryCode));
        release();
        if (h.result != kItemResultGood && h.exceptionType == kPartialTransferException &&
            h.secondaryCode == kPartialTransferSecondary)
            traceDoc(d, "Bad partial Image Data - Dequeue and toss");
        else if (h.result != kItemResultGood)
            PostImageFailure(c, d.id, d.start, d.end, h.exceptionType, h.secondaryCode);
        else
            PostImageFailure(c, d.id, d.start, d.end, 0, kImageEmptyRaw);
        return true;
    }
    const int32_t W = std::max(1, c.iRuntimePixelsInArray);
    d.lines = static_cast<int32_t>(d.length / static_cast<uint32_t>(W)) - 1;
    traceDoc(d, formatText("image = %d bytes, height = %d pixels", static_cast<int>(d.length), d.lines));
    // Colour lines come one per lit plane.
    const int32_t litPlanes = c.iDoColor != 0 ? std::max(1, __builtin_popcount(c.iDoColor & 7u)) : 1;
    const int32_t capacityLines =
        static_cast<int32_t>(std::max({300, c.iXDpiIn, c.iYDpiIn}) * c.maxDocumentLength) * litPlanes;
    if (d.lines < 1 || d.lines > capacityLines) {
        release();
        PostImageFailure(c, d.id, d.start, d.end, 0, d.lines < 1 ? kImageEmptyRaw : kImageGeometry);
        return true;
    }
    bool ok = false;
    KeptBuffers& k = kept(side);
    std::unique_ptr<CDocImage> image;
    const uint8_t* raw = item + kBufferItemHeaderSize;
    // The colour planes come straight from the raw item where they are
    // de-interlaced and normalised in one pass: the lines need no copy.
    const bool colourPass = colourPassApplies(c, W, std::filesystem::is_directory(dumpFolder()));
    try {
        image = std::make_unique<CDocImage>(raw, d.lines, W, static_cast<uint16_t>(W), side == 'f', side == 'f',
                                            c.iYDpiIn, c.iGraylevels, c.iDoColor != 0, c.maxDocumentLength, c.iXDpiIn,
                                            &ok, c.iDoColor, (c.iUvOptions & 0x2) ? kOptionBlueInverted : 0u,
                                            k.image.get(), !colourPass);
    } catch (const std::bad_alloc&) {
        ok = false;
    }
    k.image.reset();
    if (ok && colourPass) {
        traceEvent(kTraceDeInterlace, d.id, static_cast<uint32_t>(d.side));
        d.colourPassTried = true;
        d.colourPassDone = image->DeInterlaceColorPels(raw, W / 3, colourNormTables(c, d.idCard));
        // Refused, with the image unchanged: the steps one by one, on a copy.
        if (!d.colourPassDone) image->SetPlaneData(raw, kSlotWhite, d.lines, W);
    }
    release();
    if (!ok) {
        image.reset();
        PostImageFailure(c, d.id, d.start, d.end, 0, kImageNoMemory);
        return true;
    }
    d.spare = &k.saved;
    runPipeline(c, d, *image);
    k.image = std::move(image);
    return true;
}

void ImageProcessing::runPipeline(ImageProcessingSide& c, Document& d, CDocImage& image) {
    const bool colour = c.iDoColor != 0;
    const bool lineInterleaved = IsLineInterleavedColour(colour);
    const uint32_t level = CameraHardwareLevel();
    const auto print = [](const std::string& text) { platform::debugOutput(text); };
    passGate();
    // Colour planes normalised as they are de-interlaced, unless the raw
    // planes are dumped first.
    const bool normaliseColour = colour && c.iRuntimePixelsInArray >= image.width[kSlotWhite];
    bool colourNormalised = false;
    if (colour) {
        if (!d.colourPassTried) traceEvent(kTraceDeInterlace, d.id, static_cast<uint32_t>(d.side));
        // The two steps in one pass where the image allows it.
        bool together = false;
        if (d.colourPassTried) {
            together = colourNormalised = d.colourPassDone;
        } else if (!lineInterleaved && normaliseColour && !std::filesystem::is_directory(dumpFolder())) {
            together = colourNormalised =
                image.DeInterlaceColorPels(image.width[kSlotWhite] / 3, colourNormTables(c, d.idCard));
        } else if (!lineInterleaved) {
            together = image.DeInterlaceColorPels(image.width[kSlotWhite] / 3);
        }
        if (!together && !lineInterleaved && !image.DeInterlace(3, image.width[kSlotWhite] / 3)) {
            print("DeInterlace failed\n");
            traceDoc(d, "DeInterlace failed");
        }
        traceEvent(kTraceCreateColorPels, d.id, static_cast<uint32_t>(d.side));
        if (!together) image.CreateColorPels(true);
    } else {
        traceEvent(kTraceDeInterlaceNormalize, d.id, static_cast<uint32_t>(d.side));
        const bool fullLine = (c.iRuntimePixelsInArray == kPageSensorPixels && SensorKind().load() == 2) ||
                              (c.iRuntimePixelsInArray == kSensorPixels && SensorKind().load() != 2);
        if (fullLine) {
            bool done = true;
            if (c.iPixelsInArray < image.width[kSlotWhite]) {
                print(formatText("%s not normalized: not enough entries in %s\n", d.side == 'f' ? "Front" : "Rear",
                                 c.whiteNormPath.c_str()));
                if (!lineInterleaved) done = image.DeInterlace(1, image.width[kSlotWhite]);
            } else if (!lineInterleaved) {
                done = image.DeInterlaceAndNormalize(image.width[kSlotWhite] / 3, 3, c.whiteNorm.data());
            } else if (level >= 40 && level <= 42 && !image.NormalizePlane(c.whiteNorm.data(), kSlotWhite)) {
                print("Normalize failed\n");
                traceDoc(d, "Normalize failed");
            }
            if (!done) {
                print("DeInterlace failed\n");
                traceDoc(d, "DeInterlace failed");
            }
        }
    }
    dumpStepImages(d, c.colourBmp ? "raw-rgb" : "raw", c, image);
    if (colour) {
        if (!normaliseColour) {
            print(formatText("%s not normalized: not enough entries in %s\n", d.side == 'f' ? "Front" : "Rear",
                             c.whiteNormPath.c_str()));
        } else {
            traceEvent(kTraceNormalize, d.id, static_cast<uint32_t>(d.side));
            if (!colourNormalised) {
                image.Normalize(c.redNorm.data(), c.greenNorm.data(),
                                d.idCard ? c.blueIdNorm.data() : c.blueNorm.data());
                image.NormalizePlane(c.whiteNorm.data(), kSlotWhite);
            }
            dumpStepImages(d, "norm", c, image);
        }
    } else {
        dumpStepImages(d, "norm", c, image);
    }

    // Framing.
    passGate();
    traceEvent(kTraceVerticalFrame, d.id, static_cast<uint32_t>(d.side));
    int32_t t1 = c.framingThresholds[0], t2 = c.framingThresholds[1];
    if (colour && (!c.uvScanner || d.side == 'r')) {
        const auto srgb = [](int32_t t) {
            const double x = t / 255.0;
            const double f = x <= 0.0031308 ? 12.92 * x : 1.055 * std::pow(x, 1 / 2.4) - 0.055;
            return static_cast<int32_t>(std::floor(255 * f + 0.5));
        };
        t1 = srgb(t1);
        t2 = srgb(t2);
    }
    image.lineEdgeThreshold = t1;
    image.secondEdgeThreshold = t2;
    const bool reference = c.iFramingAlgorithm != 0;
    const int lastColourSlot = framingLastColourSlot(c);
    if (!image.FindLineEdges(colour, reference, false, c.framingThresholdDifference, d.side, c.iYDpiIn, 0,
                             lastColourSlot)) {
        print("Vertically Frame failed\n");
        traceDoc(d, "Vertically Frame failed");
    }
    passGate();
    traceEvent(kTraceHorizontalFrame, d.id, static_cast<uint32_t>(d.side));
    if (!image.FindDocumentLines(colour, reference, c.framingThresholdDifference, lastColourSlot)) {
        print("Horizontally Frame failed\n");
        traceDoc(d, "Horizontally Frame failed");
    }
    if (c.iUvOptions & 0x10) {
        traceEvent(kTraceDiscardGreen, d.id, static_cast<uint32_t>(d.side));
        image.ReleasePlane(kSlotGreen);
    }
    FrameRecord frame = image.frame[kSlotWhite];
    if (SensorKind().load() == 3 && std::abs(frame.lastColumn - frame.firstColumn) >= c.iRuntimePixelsInArray - 4) {
        PostImageFailure(c, d.id, d.start, d.end, 0, kImageGeometry);
        return;
    }

    if (c.deskewOn) {
        passGate();
        traceDoc(d, formatText("Pre-deskew Top = %d, Bottom = %d, Left = %d, Right = %d", frame.startLine,
                               frame.endLine, frame.firstColumn, frame.lastColumn));
        traceEvent(kTraceDeskew, d.id, static_cast<uint32_t>(d.side));
        FrameRecord copy = frame;
        copy.work[kFrameLowerLine] = std::min(image.firstDocumentLine, image.lastDocumentLine);
        copy.work[kFrameUpperLine] = std::max(image.firstDocumentLine, image.lastDocumentLine);
        copy.work[kFrameResolution] = c.iYDpiIn;
        copy.work[kFrameLineLength] = image.width[kSlotWhite];
        const int32_t farMargin = image.width[kSlotWhite] - frame.lastColumn;
        bool rotated = false;
        double angle = 0;
        bool crashed = false;
        try {
            if (!image.Deskew(copy, c.iMinimumDeskewAngle, &rotated, &angle)) {
                print("Image Deskew failed\n");
                traceDoc(d, "Deskew failed");
            }
        } catch (const std::exception&) {
            crashed = true;
        }
        if (crashed) {
            print("Image Deskew failed...\n");
            traceDoc(d, "Deskew crashed!!!");
            PostImageFailure(c, d.id, d.start, d.end, 0, kImageGeometry);
            return;
        }
        if (!rotated)
            traceDoc(d, formatText("Deskew not performed - Minimum Skew thresh = %.2f degrees",
                                   c.iMinimumDeskewAngle / 10.0));
        traceDoc(d, formatText("Original Skew Angle = %.2f degrees", angle));
        if (rotated) {
            traceEvent(kTraceVerticalReframe, d.id, static_cast<uint32_t>(d.side));
            if (!image.FindLineEdges(colour, reference, true, c.framingThresholdDifference, d.side, c.iYDpiIn,
                                     farMargin, lastColourSlot)) {
                print("Vertically Reframe failed\n");
                traceDoc(d, "Vertically Reframe failed");
            }
            passGate();
            traceEvent(kTraceHorizontalReframe, d.id, static_cast<uint32_t>(d.side));
            if (!image.FindDocumentLines(colour, reference, c.framingThresholdDifference, lastColourSlot)) {
                print("Horizontally Reframe failed\n");
                traceDoc(d, "Horizontally Reframe failed");
            }
            // The rotated edges blend paper with the track: the frame keeps
            // off the outermost pixel on every side.
            FrameRecord& f = image.frame[kSlotWhite];
            if (f.lastColumn - f.firstColumn > 2 && std::abs(f.endLine - f.startLine) > 2) {
                ++f.firstColumn;
                --f.lastColumn;
                const int32_t step = f.endLine > f.startLine ? 1 : -1;
                f.startLine += step;
                f.endLine -= step;
            }
        }
    }

    passGate();
    frame = image.frame[kSlotWhite];
    traceDoc(d, formatText("Top = %d, Bottom = %d, Left = %d, Right = %d", frame.startLine, frame.endLine,
                           frame.firstColumn, frame.lastColumn));
    traceEvent(kTraceClip, d.id, static_cast<uint32_t>(d.side));
    if (!image.Crop(frame, colour)) {
        traceDoc(d, "Clip failed");
        PostImageFailure(c, d.id, d.start, d.end, 0, kImageGeometry);
        return;
    }
    const int32_t L = std::abs(frame.endLine - frame.startLine), C = std::abs(frame.lastColumn - frame.firstColumn);
    d.page = c.bPageBothDimensions ? (L >= c.iPageMinHeightInPixels && C >= c.iPageMinWidthInPixels)
                                   : (L >= c.iPageMinHeightInPixels || C >= c.iPageMinWidthInPixels);
    d.outputDpi = static_cast<uint32_t>(d.page ? c.iPageDpiOut : c.iDpiOut);

    // The band the OCR reader reads.
    if (d.side == 'f' && ocrReaderConfigured() && !c.colourBmp && !c.addingMachineTape &&
        s_.queues->queue(BufQueId::OcrRaw) != nullptr) {
        uint8_t* band = openNewBufQueWaiting(*s_.queues, BufQueId::OcrRaw, stop_, platform::kInfinite);
        if (band == nullptr) return;
        std::memset(band, 0, kBufferItemHeaderSize);
        BufferItemHeader bh{};
        bh.documentId = d.id;
        bh.openTick = d.start;
        bh.completeTick = d.end;
        std::memcpy(band, &bh, sizeof bh);
        const int plane = (c.iUvOptions & 0x4) ? kSlotRed : kSlotWhite;
        SavedPlane saved;
        if ((d.page && c.iPageDpiOut == c.iYDpiIn) || L > kOcrBandMaxLines) {
            traceEvent(kTracePageNoOcr, d.id, static_cast<uint32_t>(d.side));
        } else {
            if (static_cast<int32_t>(d.outputDpi) > c.iDpiOcr && !savePlane(image, plane, saved, d.spare))
                traceDoc(d, formatText("Insufficient memory for saving %d bytes - %s", static_cast<int>(saved.bytes),
                                       IlluminationName(plane)));
            traceDoc(d, formatText("Scale %s to %d dpi for OCR", IlluminationName(plane), c.iDpiOcr));
            if (!image.Scale(c.iDpiOcr, 0, plane)) {
                print("Scale for OCR failed\n");
                traceDoc(d, "Scale for OCR failed");
            }
            traceDoc(d, formatText("Extract %s for OCR", IlluminationName(plane)));
            int32_t bw = 0, bhgt = 0;
            const std::size_t capacity = queueCapacity(*s_.queues, BufQueId::OcrRaw);
            if (CDocImage::ExtractPlane(band + kBufferItemHeaderSize, image, plane, &bw, &bhgt, capacity)) {
                put32(band, kOcrBandWidthAt, static_cast<uint32_t>(bw));
                put32(band, kOcrBandHeightAt, static_cast<uint32_t>(bhgt));
                const uint32_t n = static_cast<uint32_t>(bw) * static_cast<uint32_t>(bhgt);
                std::memcpy(band + offsetof(BufferItemHeader, dataLength), &n, sizeof n);
            } else {
                const std::string text = formatText("Extract %s for OCR failed", IlluminationName(plane));
                print(text + "\n");
                traceDoc(d, text);
            }
        }
        publishBufQue(*s_.queues, BufQueId::OcrRaw,
                      s_.semaphores->get(ocrReadsMagneticFont() ? InterThreadSem::Sem2OcrRawAvailForMocr
                                                                : InterThreadSem::Sem1OcrRawAvail));
        if (d.ocrPriority) d.ocrPriority->restore();
        platform::waitAny({&s_.semaphores->waitOcrCompleteEvent(), s_.shutdownEvent}, kOcrCompleteWaitMs);
        restorePlane(image, saved, d.spare);
        if (c.iUvOptions & 0x8) {
            traceEvent(kTraceDiscardRed, d.id, static_cast<uint32_t>(d.side));
            image.ReleasePlane(kSlotRed);
        }
    }

    // The code-line check for a document fed turned or reversed.
    if (c.bDoAutoFlip || c.bDoAutoRotate) {
        passGate();
        traceEvent(kTraceTopCodeLine, d.id, static_cast<uint32_t>(d.side));
        bool e13bEnd = false, cmc7End = false, e13bStart = false, cmc7Start = false;
        image.CheckCodeLineBand(&e13bEnd, &cmc7End, 1);
        image.CheckCodeLineBand(&e13bStart, &cmc7Start, 0);
        std::lock_guard<platform::CriticalSection> guard(flipRotateLock_);
        uint8_t* fr = s_.queues->queue(c.flipRotateQueue) ? s_.queues->openNewBufQue(c.flipRotateQueue) : nullptr;
        if (fr == nullptr) {
            traceDoc(d, "Flip/rotate queue full - code line check dropped");
        } else {
            std::memset(fr, 0, kBufferItemHeaderSize);
            put32(fr, 0, d.id);
            const int32_t lines = image.height[kSlotWhite], pixels = image.width[kSlotWhite];
            put32(fr, kFlipRotateLinesAt, static_cast<uint32_t>(lines));
            put32(fr, kFlipRotatePixelsAt, static_cast<uint32_t>(pixels));
            put32(fr, kRenditionDpiAt, d.outputDpi);
            fr[kFlipRotateFrontAt] = d.side == 'f' ? 1 : 0;
            fr[kFlipRotateE13bEndAt] = e13bEnd;
            fr[kFlipRotateCmc7EndAt] = cmc7End;
            fr[kFlipRotateE13bStartAt] = e13bStart;
            fr[kFlipRotateCmc7StartAt] = cmc7Start;
            const std::size_t bytes = static_cast<std::size_t>(lines) * pixels;
            uint32_t length = 0;
            if (bytes <= queueCapacity(*s_.queues, c.flipRotateQueue) &&
                pixels <= kFlipRotatePlaneMaxInches * d.outputDpi) {
                image.CopyPlaneOut(kSlotWhite, fr + kBufferItemHeaderSize);
                length = static_cast<uint32_t>(bytes);
            }
            put32(fr, offsetof(BufferItemHeader, dataLength), length);
            s_.queues->closeNewBufQue(c.flipRotateQueue);
        }
    }

    // Scaling ahead of the transposition, for the planes the renditions use.
    if (!c.colourBmp) {
        std::array<int, kPlaneSlotCount> divisor{};
        for (int k = 0; k < 2; ++k) {
            if (c.jpegType[k]) divisor[planeFor(c, c.jpegType[k])] = 2;
        }
        for (int k = 0; k < 3; ++k)
            if (c.hrJpegType[k]) divisor[planeFor(c, c.hrJpegType[k])] = 1;
        if (c.colourJpegType[0] || c.colourJpegType[1]) divisor[kSlotRed] = divisor[kSlotGreen] = divisor[kSlotBlue] = 1;
        for (int k = 0; k < 2; ++k)
            if (c.ccittType[k]) divisor[planeFor(c, c.ccittType[k])] = 1;
        if (c.greyBmp) divisor[kSlotWhite] = 1;
        if (c.greyUvBmp) divisor[kSlotBlue] = 1;
        for (int p : {kSlotRed, kSlotGreen, kSlotBlue, kSlotWhite}) {
            if (divisor[p] == 0 || !image.present(p)) continue;
            d.preScale[static_cast<std::size_t>(p)] = divisor[p];
            const int32_t target = static_cast<int32_t>(d.outputDpi) / divisor[p];
            traceDoc(d, formatText("Scale %s to %d dpi", IlluminationName(p), target));
            if (!image.Scale(target, 0, p)) {
                print(formatText("%s failed\n", "Scale (pre-transposition)"));
                traceDoc(d, "Scale (pre-transposition) failed");
            }
        }
    }

    passGate();
    if (c.bPagePortrait && (d.page || c.addingMachineTape)) {
        traceEvent(kTracePageRotate, d.id, static_cast<uint32_t>(d.side));
        image.FlipPlanes(c.colourBmp, d.side == 'r');
        traceEvent(kTracePageRotateDone, d.id, static_cast<uint32_t>(d.side));
    } else {
        traceEvent(kTraceTranspose, d.id, static_cast<uint32_t>(d.side));
        if (!image.Transpose(colour, true)) {
            print("Transpose failed\n");
            traceDoc(d, "Transpose failed");
        }
        traceEvent(kTraceTransposeDone, d.id, static_cast<uint32_t>(d.side));
    }
    dumpStepImages(d, "trans", c, image);
    renditionStage(c, d, image);
}

// ---- Renditions ------------------------------------------------------------------------------

void ImageProcessing::renditionStage(ImageProcessingSide& c, Document& d, CDocImage& image) {
    bitmapRenditions(c, d, image);
    colourJpegRenditions(c, d, image);
    for (int k = 0; k < 3; ++k)
        if (c.hrJpegType[k]) hrJpegRendition(c, d, image, k, nullptr);

    if (c.side == 'f') {
        for (int k = 0; k < 2; ++k) {
            if (c.ccittType[k] != kTypeCcittGrey || !c.altThresholdOn[k]) continue;
            const int plane = greyPlane(c);
            traceDoc(d, formatText("Saving %s data for potential CCITT region of interest", IlluminationName(plane)));
            std::lock_guard<platform::CriticalSection> guard(roiSaveLock_);
            uint8_t* roi =
                s_.queues->queue(BufQueId::FrontRawAlt) ? s_.queues->openNewBufQue(BufQueId::FrontRawAlt) : nullptr;
            if (roi == nullptr) {
                traceDoc(d, "Region of interest queue full - save dropped");
                break;
            }
            std::memset(roi, 0, kBufferItemHeaderSize);
            put32(roi, 0, d.id);
            const int32_t lines = image.height[plane], pixels = image.width[plane];
            put32(roi, kFlipRotateLinesAt, static_cast<uint32_t>(lines));
            put32(roi, kFlipRotatePixelsAt, static_cast<uint32_t>(pixels));
            put32(roi, kRenditionDpiAt, d.outputDpi);
            roi[kFlipRotateFrontAt] = 1;
            const std::size_t bytes = static_cast<std::size_t>(lines) * pixels;
            uint32_t length = 0;
            if (bytes <= queueCapacity(*s_.queues, BufQueId::FrontRawAlt)) {
                image.CopyPlaneOut(plane, roi + kBufferItemHeaderSize);
                length = static_cast<uint32_t>(bytes);
            }
            put32(roi, offsetof(BufferItemHeader, dataLength), length);
            s_.queues->closeNewBufQue(BufQueId::FrontRawAlt);
            break;
        }
    }
    for (int k = 0; k < 2; ++k) {
        if (!c.ccittType[k]) continue;
        ccittRendition(c, d, image, k, false);
        if (c.altThresholdOn[k]) ccittRendition(c, d, image, k, true);
    }
    PlaneSteps steps;
    for (int p = 0; p < kPlaneSlotCount; ++p) steps.scaled[p] = d.preScale[p] == 2;
    for (int k = 0; k < 2; ++k)
        if (c.jpegType[k]) halfJpegRendition(c, d, image, k, steps, nullptr);
}

void ImageProcessing::ccittRendition(ImageProcessingSide& c, Document& d, CDocImage& image, int k, bool alternate) {
    const OutputSlot slot = alternate ? (k == 0 ? kOutAlt1 : kOutAlt2) : (k == 0 ? kOutSlot1 : kOutSlot2);
    if (!outputExists(c, slot)) return;
    passGate();
    const int plane = planeFor(c, c.ccittType[k]);
    const ThresholdRecord& record = alternate ? c.altThreshold[k] : c.threshold[k];
    traceDoc(d, formatText("CCITT %srendition #%d type=%d for %s", alternate ? "Alt " : "", k + 1, c.ccittType[k],
                           IlluminationName(plane)));
    traceEvent(c.bDoWhiteFill ? kTraceWhiteFillOn : kTraceWhiteFillOff, d.id, static_cast<uint32_t>(d.side));
    bool good = image.present(plane) && Threshold(image, record.params, c.bDoWhiteFill ? 1 : 0, plane);
    if (!good) {
        platform::debugOutput("Threshold failed\n");
        traceDoc(d, "Threshold failed");
    }
    passGate();
    traceEvent(c.bDoSpotVoid ? kTraceSpotVoidOn : kTraceSpotVoidOff, d.id, static_cast<uint32_t>(d.side));
    if (good) {
        const int32_t* table = record.params.kind >= 0 ? c.spotVoid[0].data() : c.spotVoid[1].data();
        if (!SpotFilter(image, plane, nullptr, table, c.bDoSpotVoid != 0)) {
            platform::debugOutput("Spot/Void failed\n");
            traceDoc(d, "Spot/Void failed");
            good = false;
        }
    }
    uint8_t* item = OpenRenditionBuffer(c.outputs[slot].queue, true);
    if (item == nullptr) return;
    passGate();
    traceDoc(d, formatText("Compress CCITT %s", alternate ? "Alt" : ""));
    BufferItemHeader h{};
    h.documentId = d.id;
    h.openTick = d.start;
    h.completeTick = d.end;
    if (good) {
        const uint32_t capacity = queueCapacity(*s_.queues, c.outputs[slot].queue);
        const uint32_t bytes = CompressG4(image, item + kBufferItemHeaderSize, capacity, plane);
        traceDoc(d, formatText("compressed size in bytes = %d. Threshold = %d", static_cast<int>(bytes),
                               record.params.kind));
        h.dataLength = bytes;
        // A coded image too big for its item fails rather than arriving empty.
        if (bytes == 0) recordItemFailure(h, c.exception(), kImageNoMemory);
    } else {
        recordItemFailure(h, c.exception(), kImageCodingError);
    }
    std::memcpy(item, &h, sizeof h);
    put32(item, kRenditionDpiAt, d.outputDpi);
    if (h.dataLength != 0 && std::filesystem::is_directory(dumpFolder()))
        dumpFile(formatText("%s-%s-ccitt%s%d.tif", d.stamp.c_str(), d.side == 'f' ? "front" : "rear",
                            alternate ? "-alt" : "", k + 1),
                 item + kBufferItemHeaderSize, h.dataLength);
    publish(c, slot);
}

// ---- Bitmaps and JPEG ---------------------------------------------------------------------------

namespace {

// The resolution a bitmap's pixels per metre stand for.
uint16_t bitmapDpi(const CDocImage& image) {
    return static_cast<uint16_t>(std::floor(image.bmpInfo.xPelsPerMeter / kInchesPerMetre + 0.5));
}

}  // namespace

uint32_t ImageProcessing::codeJpeg(const Document& d, int traceId, bool colour, int quality, int level,
                                   CDocImage& image, uint8_t* out, uint32_t capacity, uint32_t bmpLength,
                                   uint16_t dpi, bool highResolution) {
    std::lock_guard<platform::CriticalSection> guard(jpegLock_);
    traceEvent(traceId, d.id, static_cast<uint32_t>(d.side));
    uint32_t bytes = 0;
    if (bmpLength != 0 && capacity != 0)
        bytes = CompressJpegFromBmp(colour, quality, image, out, capacity, image.bmpData(), bmpLength, dpi, level,
                                    d.side);
    const int n = static_cast<int>(bytes);
    if (highResolution)
        traceDoc(d, d.rebuild ? formatText("re-compressed size in bytes = %d. JPEG Comp level = %d. Quality = %d", n,
                                           level, quality)
                              : formatText("compressed size in bytes = %d. JPEG Comp level = %d. Quality = %d", n,
                                           level, quality));
    else
        traceDoc(d, d.rebuild ? formatText("re-compressed size in bytes = %d. JPEG Comp Level = %d Quality = %d", n,
                                           level, quality)
                              : formatText("compressed size in bytes = %d. JPEG Comp Level = %d Quality = %d", n, level,
                                           quality));
    return bytes;
}

void ImageProcessing::finishItem(const ImageProcessingSide& c, const Document& d, OutputSlot slot, uint8_t* item,
                                 BufferItemHeader& h, bool withResolution, const std::string& dumpName) {
    h.documentId = d.id;
    h.openTick = d.start;
    h.completeTick = d.end;
    std::memcpy(item, &h, sizeof h);
    if (withResolution) put32(item, kRenditionDpiAt, d.outputDpi);
    if (h.dataLength != 0 && !dumpName.empty() && std::filesystem::is_directory(dumpFolder()))
        dumpFile(dumpName, item + kBufferItemHeaderSize, h.dataLength);
    publish(c, slot);
}

void ImageProcessing::bitmapRendition(ImageProcessingSide& c, Document& d, OutputSlot slot, uint32_t bmpLength,
                                      CDocImage& image) {
    uint8_t* item = OpenRenditionBuffer(c.outputs[slot].queue, true);
    if (item == nullptr) return;
    BufferItemHeader h{};
    const uint32_t capacity = queueCapacity(*s_.queues, c.outputs[slot].queue);
    // A bitmap that does not fit its item fails rather than arriving empty.
    if (bmpLength != 0 && bmpLength <= capacity) {
        std::memcpy(item + kBufferItemHeaderSize, image.bmpData(), bmpLength);
        h.dataLength = bmpLength;
    } else {
        recordItemFailure(h, c.exception(), kImageNoMemory);
    }
    finishItem(c, d, slot, item, h, false, "");
}

void ImageProcessing::bitmapRenditions(ImageProcessingSide& c, Document& d, CDocImage& image) {
    if (c.colourBmp) {
        if (outputExists(c, kOutSlot1)) {
            passGate();
            const BmpFileHeader file = image.bmpFile;
            const BmpInfoHeader info = image.bmpInfo;
            const uint32_t n = image.InterleaveColour() ? image.BuildBmp(kSlotWhite) : 0;
            traceDoc(d, formatText("BMP size in bytes = %d", static_cast<int>(n)));
            bitmapRendition(c, d, kOutSlot1, n, image);
            image.bmpFile = file;
            image.bmpInfo = info;
            image.interleaved = 0;
        }
        // The colour bitmap takes the grey one's place; the grey bitmap's
        // consumer still gets its one item a document, empty.
        if (c.greyBmp && outputExists(c, kOutBmp)) {
            uint8_t* item = OpenRenditionBuffer(c.outputs[kOutBmp].queue, true);
            if (item != nullptr) {
                BufferItemHeader h{};
                finishItem(c, d, kOutBmp, item, h, false, "");
            }
        }
    } else if (c.greyBmp && outputExists(c, kOutBmp)) {
        passGate();
        const uint32_t n = image.BuildBmp(kSlotWhite);
        traceDoc(d, formatText("BMP size in bytes = %d", static_cast<int>(n)));
        bitmapRendition(c, d, kOutBmp, n, image);
    }
    if (c.greyUvBmp && outputExists(c, kOutUvBmp)) {
        passGate();
        const uint32_t n = image.BuildBmp(kSlotBlue);
        traceDoc(d, formatText("UV BMP size in bytes = %d", static_cast<int>(n)));
        bitmapRendition(c, d, kOutUvBmp, n, image);
    }
}

void ImageProcessing::colourJpegRenditions(ImageProcessingSide& c, Document& d, CDocImage& image) {
    if (!c.colourJpegType[0] && !c.colourJpegType[1]) return;
    // The remapping and the interleaving change the colour planes and the
    // white slot; the renditions after these get them back unchanged.
    std::vector<SavedPlane> saved;
    if (c.iDoColor != 0) {
        const auto used = monochromePlanes(c);
        const bool anyMonochrome = std::find(used.begin(), used.end(), true) != used.end();
        for (int p : {kSlotRed, kSlotGreen, kSlotBlue, kSlotWhite}) {
            if (!image.present(p) || !(used[static_cast<std::size_t>(p)] || (p == kSlotWhite && anyMonochrome)))
                continue;
            SavedPlane s;
            if (savePlane(image, p, s, d.spare))
                saved.push_back(std::move(s));
            else
                traceDoc(d, formatText("Insufficient memory for saving %d bytes - %s", static_cast<int>(s.bytes),
                                       IlluminationName(p)));
        }
    }
    const BmpFileHeader file = image.bmpFile;
    const BmpInfoHeader info = image.bmpInfo;
    bool built = false;
    uint32_t bmpLength = 0;
    uint16_t dpi = 0;
    for (int k = 0; k < 2; ++k) {
        if (!c.colourJpegType[k]) continue;
        const OutputSlot slot = k == 0 ? kOutSlot1 : kOutSlot2;
        if (!outputExists(c, slot)) continue;
        passGate();
        traceDoc(d, formatText("Color JPEG rendition #%d type=%d", k + 1, c.colourJpegType[k]));
        if (!built) {
            for (int p : {kSlotRed, kSlotGreen, kSlotBlue}) {
                traceDoc(d, formatText("Brightness/Contrast %d/%d Remap Color Rendition #%d type=%d for %s",
                                       c.iJpegBrightness[k], c.iJpegContrast[k], k + 1, c.colourJpegType[k],
                                       IlluminationName(p)));
                image.RemapPlane(p, c.remapOn[k] ? c.remap[k].data() : nullptr);
            }
            bmpLength = image.InterleaveColour() ? image.BuildBmp(kSlotWhite) : 0;
            dpi = bitmapDpi(image);
            built = true;
        }
        uint8_t* item = OpenRenditionBuffer(c.outputs[slot].queue, true);
        if (item == nullptr) break;
        const uint32_t capacity = queueCapacity(*s_.queues, c.outputs[slot].queue);
        traceDoc(d, formatText("Full Color BMP size = %d bytes at %d dpi", static_cast<int>(bmpLength), dpi));
        BufferItemHeader h{};
        if (capacity == 0) {
            recordItemFailure(h, c.exception(), kImageNoMemory);
        } else {
            h.dataLength = codeJpeg(d, kTraceCompressColourJpeg, true, c.iJpegQuality[k], c.iJpegCompressionLevel[k],
                                    image, item + kBufferItemHeaderSize, capacity, bmpLength, dpi, false);
            if (h.dataLength == 0) recordItemFailure(h, c.exception(), kImageCodingError);
        }
        finishItem(c, d, slot, item, h, true,
                   formatText("%s-%s-color_jpeg%d.tif", d.stamp.c_str(), d.side == 'f' ? "front" : "rear", k + 1));
    }
    for (SavedPlane& s : saved) restorePlane(image, s, d.spare);
    if (built) {
        image.bmpFile = file;
        image.bmpInfo = info;
        image.interleaved = 0;
    }
}

void ImageProcessing::hrJpegRendition(ImageProcessingSide& c, Document& d, CDocImage& image, int k,
                                      const RebuildTarget* rebuild) {
    const OutputSlot slot = static_cast<OutputSlot>(k);
    if (rebuild == nullptr) {
        if (!outputExists(c, slot)) return;
        passGate();
    }
    const int32_t code = c.hrJpegType[k];
    const int plane = planeFor(c, code);
    const char* name = IlluminationName(plane);
    traceDoc(d, formatText(rebuild ? "HRJPEG (Recompress) rendition #%d type=%d for %s"
                                   : "HRJPEG rendition #%d type=%d for %s",
                           k + 1, code, name));
    // The bitonal and half-resolution renditions that follow need the plane
    // as it was.
    const bool copyNeeded = c.hrRemapOn && (c.ccittType[0] || c.ccittType[1] || c.jpegType[0] || c.jpegType[1]);
    SavedPlane copy;
    bool copyFailed = false;
    if (copyNeeded && image.present(plane) && !savePlane(image, plane, copy, d.spare)) {
        traceDoc(d, formatText("Insufficient memory for saving %d bytes - HRJPEG Rendition #%d = %d for %s",
                               static_cast<int>(copy.bytes), k + 1, code, name));
        copyFailed = true;
    }
    if (!c.hrRemapOn || copyFailed) {
        traceDoc(d, formatText("%d/%d Brightness/Contrast - No Remap for HRJPEG Rendition #%d = %d for %s",
                               c.iHRJpegBrightness, c.iHRJpegContrast, k + 1, code, name));
    } else {
        traceDoc(d, formatText("%d/%d Brightness/Contrast Remap HRJPEG Rendition #%d = %d for %s", c.iHRJpegBrightness,
                               c.iHRJpegContrast, k + 1, code, name));
        image.RemapPlane(plane, c.hrRemap.data());
    }
    const uint32_t bmpLength = image.present(plane) ? image.BuildBmp(plane) : 0;
    const uint16_t dpi = bitmapDpi(image);
    const BufQueId queue = c.outputs[slot].queue;
    const uint32_t capacity = queueCapacity(*s_.queues, queue);
    uint8_t* out = nullptr;
    uint8_t* item = nullptr;
    if (rebuild != nullptr) {
        RebuiltRendition& r = *rebuild->rendition;
        if (capacity == 0 || !AllocImageBuffer(r.buffer, capacity)) {
            r = RebuiltRendition{};
            rebuild->result->fail(static_cast<TcExceptionType>(c.exception()), kImageNoMemory);
            restorePlane(image, copy, d.spare);
            return;
        }
        r.capacity = capacity;
        out = r.buffer.get();
    } else {
        item = OpenRenditionBuffer(queue, true);
        if (item == nullptr) {
            restorePlane(image, copy, d.spare);
            return;
        }
        out = item + kBufferItemHeaderSize;
    }
    traceDoc(d, formatText("Full BMP size = %d bytes at %d dpi", static_cast<int>(bmpLength), dpi));
    uint8_t secondary = 0;
    uint32_t bytes = 0;
    if (copyFailed || capacity == 0) {
        secondary = kImageNoMemory;
    } else {
        bytes = codeJpeg(d, kTraceCompressHrJpeg, false, c.iHRJpegQuality, c.iHRJpegCompressionLevel, image, out,
                         capacity, bmpLength, dpi, true);
        if (bytes == 0) secondary = kImageCodingError;
    }
    const std::string dumpName =
        formatText("%s-%s-fullres_jpeg%d.tif", d.stamp.c_str(), d.side == 'f' ? "front" : "rear", k + 1);
    if (rebuild != nullptr) {
        rebuild->rendition->bytes = bytes;
        if (secondary != 0) rebuild->result->fail(static_cast<TcExceptionType>(c.exception()), secondary);
        if (bytes != 0 && std::filesystem::is_directory(dumpFolder())) dumpFile(dumpName, out, bytes);
    } else {
        BufferItemHeader h{};
        h.dataLength = bytes;
        if (secondary != 0) recordItemFailure(h, c.exception(), secondary);
        finishItem(c, d, slot, item, h, true, dumpName);
    }
    restorePlane(image, copy, d.spare);
}

void ImageProcessing::halfJpegRendition(ImageProcessingSide& c, Document& d, CDocImage& image, int k,
                                        PlaneSteps& steps, const RebuildTarget* rebuild) {
    const OutputSlot slot = k == 0 ? kOutSlot1 : kOutSlot2;
    if (rebuild == nullptr && !outputExists(c, slot)) return;
    const int32_t code = c.jpegType[k];
    const int plane = planeFor(c, code);
    const std::size_t p = static_cast<std::size_t>(plane);
    const char* name = IlluminationName(plane);
    traceDoc(
        d, formatText(rebuild ? "JPEG (Recompress) rendition #%d type=%d for %s" : "JPEG rendition #%d type=%d for %s",
                      k + 1, code, name));
    if (!steps.scaled[p]) {
        const int32_t half = static_cast<int32_t>(d.outputDpi) / 2;
        traceDoc(d, formatText("Scale %s to %d dpi", name, half));
        if (!image.Scale(half, half, plane)) {
            platform::debugOutput(formatText("%s failed\n", "Scale to final half"));
            traceDoc(d, "Scale to final half failed");
        }
        steps.scaled[p] = true;
    }
    if (c.bDoGrayStretch[k]) {
        if (!steps.stretched[p]) {
            if (rebuild == nullptr) passGate();
            traceDoc(d, formatText("Graylevel Stretch Half-Scale Rendition #%d type=%d for %s", k + 1, code, name));
            image.AutoContrast(plane);
            steps.stretched[p] = true;
        }
    } else {
        traceDoc(d, formatText("Graylevel Stretch DISABLED - Half-Scale Rendition #%d = %d for %s", k + 1, code, name));
    }
    if (!steps.remapped[p]) {
        traceDoc(d, formatText("Brightness/Contrast %d/%d Remap Half-Scale Rendition #%d type=%d for %s",
                               c.iJpegBrightness[k], c.iJpegContrast[k], k + 1, code, name));
        image.RemapPlane(plane, c.remapOn[k] ? c.remap[k].data() : nullptr);
        steps.remapped[p] = true;
    }
    if (!steps.gammaRemapped[p]) {
        traceDoc(d, formatText("Gamma Remap Half-Scale Rendition #%d type=%d for %s", k + 1, code, name));
        image.RemapPlane(plane, c.gammaLoaded ? c.gamma.data() : nullptr);
        steps.gammaRemapped[p] = true;
    }
    const uint32_t bmpLength = image.present(plane) ? image.BuildBmp(plane) : 0;
    const uint16_t dpi = bitmapDpi(image);
    const BufQueId queue = c.outputs[slot].queue;
    const uint32_t capacity = queueCapacity(*s_.queues, queue);
    uint8_t* out = nullptr;
    uint8_t* item = nullptr;
    if (rebuild != nullptr) {
        RebuiltRendition& r = *rebuild->rendition;
        if (capacity == 0 || !AllocImageBuffer(r.buffer, capacity)) {
            r = RebuiltRendition{};
            rebuild->result->fail(static_cast<TcExceptionType>(c.exception()), kImageNoMemory);
            return;
        }
        r.capacity = capacity;
        out = r.buffer.get();
    } else {
        item = OpenRenditionBuffer(queue, true);
        if (item == nullptr) return;
        out = item + kBufferItemHeaderSize;
        passGate();
    }
    traceDoc(d, formatText("Half size = %d bytes at %d dpi", static_cast<int>(bmpLength), dpi));
    uint8_t secondary = 0;
    uint32_t bytes = 0;
    if (capacity == 0) {
        secondary = kImageNoMemory;
    } else {
        bytes = codeJpeg(d, kTraceCompressHalfJpeg, false, c.iJpegQuality[k], c.iJpegCompressionLevel[k], image, out,
                         capacity, bmpLength, dpi, false);
        if (bytes == 0) secondary = kImageCodingError;
    }
    const std::string dumpName =
        formatText("%s-%s-jpeg%d.tif", d.stamp.c_str(), d.side == 'f' ? "front" : "rear", k + 1);
    if (rebuild != nullptr) {
        rebuild->rendition->bytes = bytes;
        if (secondary != 0) rebuild->result->fail(static_cast<TcExceptionType>(c.exception()), secondary);
        if (bytes != 0 && std::filesystem::is_directory(dumpFolder())) dumpFile(dumpName, out, bytes);
        return;
    }
    BufferItemHeader h{};
    h.dataLength = bytes;
    if (secondary != 0) recordItemFailure(h, c.exception(), secondary);
    finishItem(c, d, slot, item, h, true, dumpName);
}

// ---- Controller-called rebuilders --------------------------------------------------------------

TcResult ImageProcessing::RecompressFlipRotate(const uint8_t* saved, char side, bool turn,
                                               std::array<RebuiltRendition, 3>& out) {
    TcResult result{};
    for (auto& o : out) o = RebuiltRendition{};
    std::shared_lock lock(contextLock_);
    ImageProcessingSide& c = context(side);
    const auto fail = [&](uint8_t secondary) {
        result.fail(static_cast<TcExceptionType>(c.exception()), secondary);
    };
    const std::string stamp = timeStamp();
    BufferItemHeader h{};
    std::memcpy(&h, saved, sizeof h);
    const int32_t lines = static_cast<int32_t>(get32(saved, kFlipRotateLinesAt));
    const int32_t pixels = static_cast<int32_t>(get32(saved, kFlipRotatePixelsAt));
    const int32_t dpi = static_cast<int32_t>(get32(saved, kRenditionDpiAt));
    const bool mark = saved[kFlipRotateFrontAt] != 0;
    if (h.dataLength == 0 || static_cast<int64_t>(lines) * pixels != h.dataLength) {
        traceText("Constructor for image object failed for Recompress", kTraceFreeText);
        fail(kImageNoMemory);
        return result;
    }
    bool ok = false;
    std::unique_ptr<CDocImage> image;
    try {
        image = std::make_unique<CDocImage>(saved + kBufferItemHeaderSize, lines, pixels,
                                            static_cast<uint16_t>(std::max(pixels, kMaxLinePixels)), turn ? !mark : mark,
                                            side == 'f', c.iYDpiIn, c.iGraylevels, false,
                                            std::max(c.maxDocumentLength, (lines + 1.0) / std::max(1, c.iXDpiIn)),
                                            c.iXDpiIn, &ok, 0, 0);
    } catch (const std::bad_alloc&) {
        traceText("Pointer to image object is null for Recompress", kTraceFreeText);
        fail(kImageNoMemory);
        return result;
    }
    if (!ok) {
        traceText("Constructor for image object failed for Recompress", kTraceFreeText);
        fail(kImageNoMemory);
        return result;
    }
    Document d;
    d.stamp = stamp;
    d.side = side;
    d.id = h.documentId;
    d.outputDpi = static_cast<uint32_t>(dpi);
    d.rebuild = true;
    if (!c.colourBmp) {
        std::array<int, kPlaneSlotCount> divisor{};
        for (int k = 0; k < 2; ++k)
            if (c.jpegType[k]) divisor[static_cast<std::size_t>(planeFor(c, c.jpegType[k]))] = 2;
        for (int k = 0; k < 3; ++k)
            if (c.hrJpegType[k]) divisor[static_cast<std::size_t>(planeFor(c, c.hrJpegType[k]))] = 1;
        for (int k = 0; k < 2; ++k)
            if (c.ccittType[k]) divisor[static_cast<std::size_t>(planeFor(c, c.ccittType[k]))] = 1;
        for (int plane = 0; plane < kPlaneSlotCount; ++plane) {
            if (divisor[static_cast<std::size_t>(plane)] == 0 || !image->present(plane)) continue;
            d.preScale[static_cast<std::size_t>(plane)] = divisor[static_cast<std::size_t>(plane)];
            const int32_t target = dpi / divisor[static_cast<std::size_t>(plane)];
            traceDoc(d, formatText("Scale %s to %d dpi", IlluminationName(plane), target));
            if (!image->Scale(target, 0, plane)) {
                platform::debugOutput(formatText("%s failed\n", "Scale (pre-transposition)"));
                traceDoc(d, "Scale (pre-transposition) failed");
            }
        }
    }
    traceEvent(kTraceTranspose, d.id, static_cast<uint32_t>(side));
    if (!image->Transpose(false, !turn)) traceDoc(d, "Transpose failed");
    traceEvent(kTraceTransposeDone, d.id, static_cast<uint32_t>(side));
    dumpStepImages(d, "re-trans", c, *image);
    for (int k = 0; k < 3 && result.succeeded(); ++k) {
        if (!c.hrJpegType[k]) continue;
        const RebuildTarget target{&out[static_cast<std::size_t>(k)], &result};
        hrJpegRendition(c, d, *image, k, &target);
    }
    for (int k = 0; k < 2 && result.succeeded(); ++k) {
        if (!c.ccittType[k]) continue;
        const int plane = planeFor(c, c.ccittType[k]);
        const ThresholdRecord& record = c.threshold[k];
        traceDoc(d, formatText("CCITT (Recompress) rendition #%d type=%d for %s", k + 1, c.ccittType[k],
                               IlluminationName(plane)));
        const bool thresholded = image->present(plane) && Threshold(*image, record.params, c.bDoWhiteFill ? 1 : 0, plane);
        const int32_t* table = record.params.kind >= 0 ? c.spotVoid[0].data() : c.spotVoid[1].data();
        if (!thresholded || !SpotFilter(*image, plane, nullptr, table, c.bDoSpotVoid != 0)) {
            traceDoc(d, thresholded ? "Spot/Void failed" : "Threshold failed");
            result.fail(static_cast<TcExceptionType>(c.exception()), kImageCodingError);
            break;
        }
        const BufQueId queue = c.outputs[k == 0 ? kOutSlot1 : kOutSlot2].queue;
        const uint32_t capacity = queueCapacity(*s_.queues, queue);
        RebuiltRendition& r = out[static_cast<std::size_t>(k)];
        if (capacity == 0 || !AllocImageBuffer(r.buffer, capacity)) {
            r = RebuiltRendition{};
            fail(kImageNoMemory);
            break;
        }
        r.capacity = capacity;
        traceDoc(d, "Compress CCITT (Recompress)");
        r.bytes = CompressG4(*image, r.buffer.get(), capacity, plane);
        traceDoc(d, formatText("compressed size in bytes = %d. Threshold = %d", static_cast<int>(r.bytes),
                               record.params.kind));
        if (r.bytes != 0 && std::filesystem::is_directory(dumpFolder()))
            dumpFile(formatText("%s-%s-ccitt%d.tif", stamp.c_str(), side == 'f' ? "front" : "rear", k + 1),
                     r.buffer.get(), r.bytes);
    }
    PlaneSteps steps;
    for (int p = 0; p < kPlaneSlotCount; ++p) steps.scaled[p] = d.preScale[p] == 2;
    for (int k = 0; k < 2 && result.succeeded(); ++k) {
        if (!c.jpegType[k]) continue;
        const RebuildTarget target{&out[static_cast<std::size_t>(k)], &result};
        halfJpegRendition(c, d, *image, k, steps, &target);
    }
    return result;
}

TcResult ImageProcessing::BuildRoiCcittRendition(const uint8_t* saved, int count, const AltThresholdRegion* regions,
                                                 std::array<RebuiltRendition, 2>& out) {
    TcResult result{};
    for (auto& o : out) o = RebuiltRendition{};
    std::shared_lock lock(contextLock_);
    ImageProcessingSide& c = front_;
    const std::string stamp = timeStamp();
    BufferItemHeader h{};
    std::memcpy(&h, saved, sizeof h);
    const int32_t lines = static_cast<int32_t>(get32(saved, kFlipRotateLinesAt));
    const int32_t pixels = static_cast<int32_t>(get32(saved, kFlipRotatePixelsAt));
    const int32_t dpi = static_cast<int32_t>(get32(saved, kRenditionDpiAt));
    bool ok = h.dataLength != 0 && static_cast<int64_t>(lines) * pixels == h.dataLength;
    std::unique_ptr<CDocImage> image;
    if (ok) {
        try {
            image = std::make_unique<CDocImage>(saved + kBufferItemHeaderSize, lines, pixels,
                                                static_cast<uint16_t>(std::max(pixels, 1)), true, true, dpi,
                                                c.iGraylevels, false, (lines + 1.0) / std::max(1, dpi), dpi, &ok, 0, 0);
        } catch (const std::bad_alloc&) {
            traceText("Pointer to image object is null for Region of Interest", kTraceFreeText);
            result.fail(TcExceptionType::FrontCamera, kImageNoMemory);
            return result;
        }
    }
    if (!ok) {
        traceText("Constructor for image object failed for Region of Interest", kTraceFreeText);
        result.fail(TcExceptionType::FrontCamera, kImageNoMemory);
        return result;
    }
    const std::size_t bitmapBytes =
        (static_cast<std::size_t>(lines) + 8) * (static_cast<std::size_t>(pixels) / 8 + 16);
    std::unique_ptr<uint8_t[]> first, second;
    if (!AllocImageBuffer(first, bitmapBytes) || !AllocImageBuffer(second, bitmapBytes)) {
        traceText(formatText("Insufficient memory for saving %d bytes for Region Of Interest CCITT",
                             static_cast<int>(bitmapBytes)),
                  kTraceFreeText);
        result.fail(TcExceptionType::FrontCamera, kImageNoMemory);
        if (first) UnlockBuffer(first.get(), bitmapBytes);
        if (second) UnlockBuffer(second.get(), bitmapBytes);
        return result;
    }
    Document d;
    d.side = 'f';
    d.id = h.documentId;
    for (int k = 0; k < 2 && result.succeeded(); ++k) {
        if (c.ccittType[k] != kTypeCcittGrey) continue;
        traceDoc(d, formatText("CCITT (Region of Interest) rendition #%d type=%d for %s", k + 1, kTypeCcittGrey,
                               IlluminationName(kSlotWhite)));
        const int fill = c.bDoWhiteFill ? 1 : 0;
        // A failed threshold or filter fails the rendition rather than coding
        // whatever an earlier one left in the buffers.
        bool good = Threshold(*image, c.threshold[k].params, fill, kSlotWhite, first.get()) &&
                    Threshold(*image, c.altThreshold[k].params, fill, kSlotWhite, second.get());
        if (!good) traceDoc(d, "Threshold failed");
        traceEvent(c.bDoSpotVoid ? kTraceSpotVoidOn : kTraceSpotVoidOff, d.id, 'f');
        const int32_t* table = c.threshold[k].params.kind >= 0 ? c.spotVoid[0].data() : c.spotVoid[1].data();
        if (good && (!SpotFilter(*image, kSlotWhite, nullptr, table, c.bDoSpotVoid != 0, first.get()) ||
                     !SpotFilter(*image, kSlotWhite, first.get(), table, c.bDoSpotVoid != 0, second.get()))) {
            traceDoc(d, "Spot/Void failed");
            good = false;
        }
        if (!good) {
            result.fail(TcExceptionType::FrontCamera, kImageCodingError);
            break;
        }
        PasteRegions(*image, first.get(), count, regions);
        const uint32_t capacity = queueCapacity(*s_.queues, k == 0 ? BufQueId::Front1 : BufQueId::Front2);
        RebuiltRendition& r = out[static_cast<std::size_t>(k)];
        if (capacity == 0 || !AllocImageBuffer(r.buffer, capacity)) {
            traceText(formatText("Insufficient memory for saving %d compressed bytes for Region Of Interest CCITT",
                                 static_cast<int>(capacity)),
                      kTraceFreeText);
            r = RebuiltRendition{};
            result.fail(TcExceptionType::FrontCamera, kImageNoMemory);
            break;
        }
        r.capacity = capacity;
        traceDoc(d, "Compress CCITT (Region of Interest)");
        r.bytes = CompressG4(*image, r.buffer.get(), capacity, kSlotWhite);
        traceDoc(d, formatText("compressed size in bytes = %d. Threshold = %d", static_cast<int>(r.bytes),
                               c.threshold[k].params.kind));
        if (r.bytes != 0 && std::filesystem::is_directory(dumpFolder()))
            dumpFile(formatText("%s-front-ccitt%d.tif", stamp.c_str(), k + 1), r.buffer.get(), r.bytes);
    }
    UnlockBuffer(first.get(), bitmapBytes);
    UnlockBuffer(second.get(), bitmapBytes);
    return result;
}

}  // namespace kvmgr
