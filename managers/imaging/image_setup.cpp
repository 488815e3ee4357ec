// The image set-up: which planes each camera delivers, the calibration
// results, and both side contexts from the application's settings.
#include <algorithm>
#include <cstring>
#include <filesystem>

#include "managers/controller/reader_services.h"
#include "managers/imaging/auto_contrast.h"
#include "managers/imaging/camera_kinds.h"
#include "managers/imaging/image_processing.h"
#include "managers/imaging/image_source.h"
#include "managers/shell/rq_manager.h"
#include "managers/shell/wc_trace.h"
#include "platform/debug_output.h"
#include "platform/paths.h"

namespace kvmgr {

namespace {


// Turns the application's settings into the state that image processing works from: one context
// for the front side and one for the rear. SetupImaging compares the settings with those of the
// last completed set-up, works out the illumination planes for both cameras, fetches calibration
// and hands each side its share. SetupImageSide then fills one context with image types, lookup
// tables, resolutions and framing options. Once both are filled, SetupImaging makes the
// corrections that depend on the two sides together. contextLock_ guards the contexts, and
// SetupImaging gives it up while SetupImageSide runs, because that method takes it itself.
constexpr int kTraceSetupUnchanged = 508;
constexpr int32_t kDefaultJpegLevel = 8;
constexpr int32_t kNeutral = 50;
constexpr int32_t kNeverPage = 22200;
constexpr uint8_t kNeutralBias = 128;

// One reader of type 4 or 6 is enough, and an empty reader list gives false. The readers are not
// part of the configuration block, so SetupImaging compares this answer separately.
bool isIrReader(const ApplicationSettings& s) {
    for (const ReaderSettings& r : s.readers)
        if (r.type == 4 || r.type == 6) return true;
    return false;
}

// The fields of the settings the image set-up reads, in one block, so that
// an unchanged configuration is found by comparing two blocks.
std::vector<uint8_t> imageConfiguration(const ApplicationSettings& s) {
    // The block is a plain run of the fields' raw bytes without names or separators, so it is only
    // good for comparing with another block built here in the same order. A setting that the
    // set-up newly reads must be added to this list, or a change to it alone is taken for an
    // unchanged configuration.
    std::vector<uint8_t> out;
    const auto add = [&](const auto& field) {
        const auto* p = reinterpret_cast<const uint8_t*>(&field);
        out.insert(out.end(), p, p + sizeof field);
    };
    add(s.imageResolution);
    add(s.images);
    add(s.PageResolution);
    add(s.PageImageOrientation);
    add(s.PageImageMinHeight);
    add(s.PageImageMinWidth);
    add(s.PageImageBothDimensions);
    add(s.MAXPAGELENGTH);
    add(s.AddingMachineTape);
    add(s.frontCamera);
    add(s.rearCamera);
    add(s.IncreasedThroughputUV);
    add(s.AutoFlip);
    add(s.AutoRotate);
    return out;
}

int32_t type(const ApplicationSettings& s, int entry) { return s.images[entry].compressionType; }

}  // namespace

// Builds the plane mask and the UV option bits by adding what each configured image type needs.
// The caller must supply planes and uv, which are written on every path, while colourBmp may be
// null. The rear side leaves early and has zero UV options; the later rules apply to the front
// only.
void ImageProcessing::GetIlluminationMode(const ApplicationSettings& s, char side, uint8_t* planes, uint8_t* uv,
                                          uint8_t* colourBmp) const {
    const int32_t uvSetting = s_.frontUvSetting ? s_.frontUvSetting() : 0;
    const bool uvScanner = uvSetting == 1 || uvSetting == 2;
    const bool irOcr = isIrReader(s);
    const bool throughput = s.IncreasedThroughputUV != 0;
    const bool front = side == 'f';
    const int first = front ? kFrontImage1 : kRearImage1;
    uint8_t p = 0, o = 0;
    const bool bmp = type(s, front ? kFrontImage1 : kRearImage1) == kTypeColourBmp;
    // Relies on a side's two images being neighbouring entries in s.images, as do the slot loops
    // in SetupImageSide.
    const bool colourJpeg = type(s, first) == kTypeColourJpeg || type(s, first + 1) == kTypeColourJpeg;
    if (colourBmp) *colourBmp = bmp ? 1 : 0;
    // Colour output takes all three planes. The UV options start at 5 on the front of a UV
    // scanner, and this holds with increased throughput too.
    if (bmp || colourJpeg) {
        p = 7;
        if (front && uvScanner) o = 5;
    }
    if (!front) {
        const bool frontColourJpeg =
            type(s, kFrontImage1) == kTypeColourJpeg || type(s, kFrontImage2) == kTypeColourJpeg;
        const bool rearSlot = type(s, kRearImage1) != 0 || type(s, kRearImage2) != 0;
        // The rear needs green although its own types may not ask for colour: either the front
        // delivers colour JPEG and a rear image is configured, or a UV scanner runs without
        // increased throughput and has a rear image or rear bitmap to produce.
        if ((frontColourJpeg && rearSlot) ||
            (uvScanner && !throughput && (rearSlot || type(s, kRearColour) == kTypeBmp)))
            p |= kColourPlaneGreen;
        *planes = p;
        *uv = o;
        return;
    }
    const bool rearColourJpeg = type(s, kRearImage1) == kTypeColourJpeg || type(s, kRearImage2) == kTypeColourJpeg;
    // The mirror of the rear rule: colour on the rear draws the front's type 2 and 3 images onto
    // the green plane. With an IR reader green is added here only if the UV block below will be
    // skipped.
    if (rearColourJpeg) {
        for (int e : {kFrontImage1, kFrontImage2})
            if (type(s, e) == 2 || type(s, e) == 3) p |= kColourPlaneGreen;
        if (irOcr && (!uvScanner || throughput)) p |= kColourPlaneGreen;
    }
    // Increased throughput skips this whole block, so the UV image types then add no planes. Types
    // pair up by source: 9 and 11 use blue with option 1, 10 and 12 blue with option 2, 13 and 14
    // red with option 4. Type 20 depends on its slot: green for the first image, blue with option
    // 1 for the second.
    if (uvScanner && !throughput) {
        for (int e : {kFrontImage1, kFrontImage2}) {
            const int32_t t = type(s, e);
            if (t == 2 || t == 3 || (t == 20 && e == kFrontImage1)) p |= kColourPlaneGreen;
            if (t == 9 || t == 11 || (t == 20 && e == kFrontImage2)) {
                p |= kColourPlaneBlue;
                o |= 0x1;
            }
            if (t == 10 || t == 12) {
                p |= kColourPlaneBlue;
                o |= 0x2;
            }
            if (t == 13 || t == 14) {
                p |= kColourPlaneRed;
                o |= 0x4;
            }
        }
        switch (type(s, kFrontImage3)) {
        case 5: p |= kColourPlaneGreen; break;
        case 15: p |= kColourPlaneBlue, o |= 0x1; break;
        case 16: p |= kColourPlaneBlue, o |= 0x2; break;
        case 17: p |= kColourPlaneRed, o |= 0x4; break;
        default: break;
        }
        if (type(s, kFrontColour) == kTypeBmp) p |= kColourPlaneGreen;
        if (type(s, kFrontUv) == kTypeBmp) p |= kColourPlaneBlue, o |= 0x1;
    }
    // This must come before the blue-only test. With blue alone it gives red and blue, so the next
    // test no longer matches; the other way round, green would already be there and red would not
    // be added.
    if (irOcr && SensorKind().load() == 1 && (p & (kColourPlaneRed | kColourPlaneGreen)) == 0) {
        p |= kColourPlaneRed;
        o |= 0x4 | 0x8;
    }
    // Blue is not returned alone for the front. A single type 9 image, for example, arrives with
    // blue and option 0x1 and leaves with green and blue and options 0x11, provided the IR rule
    // above did not add red.
    if (p == kColourPlaneBlue) {
        p = kColourPlaneGreen | kColourPlaneBlue;
        o |= 0x10;
    }
    *planes = p;
    *uv = o;
}

// Returns early with a default result if nothing changed, unless force is set. Any failing step
// ends the set-up at once, so a failure on the front leaves the rear side not set up by this call.
TcResult ImageProcessing::SetupImaging(const ApplicationSettings& s, bool force) {
    TcResult result{};
    const bool ir = isIrReader(s);
    const std::vector<uint8_t> configuration = imageConfiguration(s);
    if (!force && setupDone_ && configuration == lastConfiguration_ && ir == lastIrReader_) {
        traceEvent(kTraceSetupUnchanged);
        return result;
    }
    std::unique_lock lock(contextLock_);
    // A new set-up may change every buffer's size: the next documents start afresh.
    releaseKeptBuffers();
    // A failed rebuild leaves the sources as they were; the calibration
    // reads below meet the same device failure.
    if (s_.rebuildImageSources) s_.rebuildImageSources();
    uint8_t cf = 0, cr = 0, uv = 0, bmp = 0;
    // These masks serve the calibration request only; SetupImageSide works out each side's own
    // again. The second call overwrites uv and bmp, which are not used further here.
    GetIlluminationMode(s, 'f', &cf, &uv, &bmp);
    GetIlluminationMode(s, 'r', &cr, &uv, &bmp);
    // Calibration is requested for colour on both cameras or on neither. If the front needs 7 and
    // the rear 0, the rear is calibrated with green; two zero masks stay zero.
    if (cf != 0 && cr == 0) cr = kColourPlaneGreen;
    if (cr != 0 && cf == 0) cf = kColourPlaneGreen;

    std::array<CalibrationOutputs, 2> calibration{};
    for (int camera = 1; camera <= 2; ++camera) {
        const uint8_t mask = camera == 1 ? cf : cr;
        if (!s_.getCalibrationResults) continue;
        // The third argument carries the planes left out, as the inverse of the mask in its low
        // three bits: mask 7 gives 0, mask 5 gives 2 and mask 0 gives 7. Without the callback the
        // outputs keep their initial values.
        const TcResult r = s_.getCalibrationResults(camera, mask != 0 ? 1 : 0, static_cast<uint8_t>(~mask & 7),
                                                    static_cast<uint8_t>(s.MAXPAGELENGTH),
                                                    &calibration[static_cast<std::size_t>(camera - 1)]);
        if (r.failed()) return r;
    }
    lock.unlock();
    for (char side : {'f', 'r'}) {
        const TcResult r = SetupImageSide(side, s, calibration[side == 'f' ? 0 : 1]);
        if (r.failed()) return r;
        // Keeps the result with the higher code when neither side failed, so a result from the
        // front is not lost behind a lower one from the rear.
        if (r.result > result.result) result = r;
    }
    lock.lock();
    // A side without colour planes was set up for grey, possibly at reduced width. When the other
    // side runs in colour, it is moved to the full width and the colour tables. iDoColor itself
    // stays 0, and at most one of these two lines applies.
    if (front_.iDoColor != 0 && rear_.iDoColor == 0) UseColourTablesOnGreySide(rear_);
    if (rear_.iDoColor != 0 && front_.iDoColor == 0) UseColourTablesOnGreySide(front_);
    uint16_t x = 0, y = 0;
    const TcResult resolution = s_.getImageResolution ? s_.getImageResolution(&x, &y) : TcResult{};
    // A resolution reported by the callback overrides what both sides chose, so this has to follow
    // the grey-side change above, which writes 300 into the same fields. A zero in either
    // direction counts as no report.
    if (resolution.succeeded() && x != 0 && y != 0) {
        for (ImageProcessingSide* c : {&front_, &rear_}) {
            c->iXDpiIn = x;
            c->iYDpiIn = y;
        }
    } else {
        const uint32_t level = CameraHardwareLevel();
        // Only the X resolution drops to 240; Y stays at the 300 set for colour. It applies to
        // both sides but is decided by the front's planes, such as green and blue without red.
        if (front_.uvScanner && level >= 85 && level <= 159 && front_.iDoColor != 0 &&
            (front_.iDoColor & kColourPlaneRed) == 0)
            front_.iXDpiIn = rear_.iXDpiIn = 240;
    }
    // Recorded only at the very end. A new configuration that failed part way is therefore not
    // remembered, and repeating the same call runs the set-up again.
    lastConfiguration_ = configuration;
    lastIrReader_ = ir;
    setupDone_ = true;
    return result;
}

// Expects the caller to hold contextLock_ and SetupImageSide to have run for this side, since it
// reads the table paths stored there. Those paths are set for grey sides too, although the tables
// are then not loaded. A table that cannot be read is reported but does not fail the set-up.
void ImageProcessing::UseColourTablesOnGreySide(ImageProcessingSide& c) {
    c.iXDpiIn = c.iYDpiIn = 300;
    c.iRuntimePixelsInArray = kSensorPixels;
    std::string message;
    for (auto [path, table] : {std::pair{&c.redNormPath, &c.redNorm}, std::pair{&c.greenNormPath, &c.greenNorm},
                               std::pair{&c.blueNormPath, &c.blueNorm}}) {
        if (!ReadNormTableOrIdentity(kGreyLevels, kSensorPixels, platform::resolvePath(*path), table->data(), &message))
            platform::debugOutput(message);
    }
}

// Must be called without contextLock_ held. A missing threshold or spot/void file is recorded in
// the result and the method carries on, so the rest of the context is still filled.
TcResult ImageProcessing::SetupImageSide(char side, const ApplicationSettings& s, const CalibrationOutputs& cal) {
    TcResult result{};
    const auto fail = [&](uint8_t exception, uint8_t secondary) {
        result.fail(static_cast<TcExceptionType>(exception), secondary);
    };
    std::unique_lock lock(contextLock_);
    ImageProcessingSide& c = context(side);
    const bool front = side == 'f';
    // The switches below only set entries that are in use, so types from the previous
    // configuration must be cleared first.
    c.ccittType = {};
    c.jpegType = {};
    c.colourJpegType = {};
    c.hrJpegType = {};
    c.colourBmp = c.greyBmp = c.greyUvBmp = 0;
    c.altThresholdOn = {};
    c.framingThresholds = {cal.leftRightThreshold, cal.topBottomThreshold};
    c.gammaShift = cal.desiredNormBlack;
    const int32_t uvSetting = s_.frontUvSetting ? s_.frontUvSetting() : 0;
    c.uvScanner = uvSetting == 1 || uvSetting == 2;
    GetIlluminationMode(s, side, &c.iDoColor, &c.iUvOptions, &c.colourBmp);

    // A slot without a grey or colour JPEG image keeps these defaults, and they are copied into
    // the context all the same: level 8, quality 0, brightness and contrast 50.
    struct Jpeg {
        bool set = false;
        int32_t level = kDefaultJpegLevel, quality = 0, brightness = kNeutral, contrast = kNeutral;
        uint8_t stretch = 0;
    };
    std::array<Jpeg, 2> jpeg{};
    Jpeg hr;
    // Threshold settings are kept for each slot, but spot/void and white fill exist once a side:
    // with two bitonal images the second one's choice stands. The alternative level is raised to
    // the lowest one permitted.
    const auto ccitt = [&](int slot, const ImageDescriptor& d) {
        c.ccittType[slot] = static_cast<int8_t>(d.compressionType);
        c.threshold[slot].params.kind = d.bitonal.threshold;
        c.bDoSpotVoid = d.bitonal.spotVoid != 0;
        c.bDoWhiteFill = d.bitonal.whiteFill != 0;
        c.altThresholdOn[slot] = d.bitonal.altThresholdEnabled != 0;
        c.iAltThreshLevelCCITT[slot] = std::max(kLowestAltThresholdLevel, d.bitonal.altThresholdLevel);
    };
    const auto grey = [&](int slot, const ImageDescriptor& d) {
        jpeg[slot] = {true, d.grey.jpegCompression, d.grey.jpegQuality, d.grey.brightness, d.grey.contrast,
                      static_cast<uint8_t>(d.grey.grayLevelStretch & 0xFF)};
    };
    // With a colour bitmap none of the slots is given a type, so no threshold or spot/void tables
    // are loaded for this side either.
    if (!c.colourBmp) {
        if (front) {
            for (int slot = 0; slot < 2; ++slot) {
                const ImageDescriptor& d = s.images[kFrontImage1 + slot];
                switch (d.compressionType) {
                case 2: case 9: case 10: case 13: ccitt(slot, d); break;
                case 8: c.colourJpegType[slot] = 8, grey(slot, d); break;
                case 3: case 11: case 12: case 14:
                    c.jpegType[slot] = static_cast<int8_t>(d.compressionType);
                    grey(slot, d);
                    break;
                default: break;
                }
            }
            if (type(s, kFrontColour) == kTypeBmp) c.greyBmp = 1;
            if (type(s, kFrontUv) == kTypeBmp) c.greyUvBmp = 1;
            const ImageDescriptor& d3 = s.images[kFrontImage3];
            // The third front image uses entry 2 of hrJpegType, while the rear uses 0 or 1. Its
            // compression level comes from the snippet settings, the other values from the
            // high-resolution ones.
            if (d3.compressionType == 5 || d3.compressionType == 15 || d3.compressionType == 16 ||
                d3.compressionType == 17) {
                c.hrJpegType[2] = static_cast<int8_t>(d3.compressionType);
                hr = {true, d3.snippet.jpegCompression, d3.highResJpegQuality, d3.highResBrightness,
                      d3.highResContrast, 0};
            }
        } else {
            for (int slot = 0; slot < 2; ++slot) {
                const ImageDescriptor& d = s.images[kRearImage1 + slot];
                switch (d.compressionType) {
                case 2: ccitt(slot, d); break;
                case 3: c.jpegType[slot] = 3, grey(slot, d); break;
                case 8: c.colourJpegType[slot] = 8, grey(slot, d); break;
                default: break;
                }
            }
            if (type(s, kRearColour) == kTypeBmp) c.greyBmp = 1;
            // There is one set of high-resolution JPEG values a side, so the search stops at the
            // first rear image of type 5.
            for (int slot = 0; slot < 2; ++slot) {
                const ImageDescriptor& d = s.images[kRearImage1 + slot];
                if (d.compressionType != 5) continue;
                c.hrJpegType[slot] = 5;
                hr = {true, d.grey.jpegCompression, d.grey.jpegQuality, d.grey.brightness, d.grey.contrast, 0};
                break;
            }
        }
    } else if (type(s, front ? kFrontColour : kRearColour) == kTypeBmp) {
        // The colour bitmap takes the grey one's place; its queue still gets
        // one (empty) item a document.
        c.greyBmp = 1;
    }

    // Threshold and spot/void tables.
    for (int slot = 0; slot < 2; ++slot) {
        c.thresholdNames[slot].clear();
        c.altThresholdNames[slot].clear();
        if (!c.ccittType[slot]) continue;
        // The level is passed by value because, for the main threshold, it is read from the very
        // record that the load fills.
        const auto load = [&](int32_t level, ThresholdRecord& record) {
            std::string why;
            const std::string path = platform::resolvePath(binPath(ThresholdFileName(kShippedThresholdWindow, level)));
            if (LoadThresholdTable(path, level, record, &why) != 0) {
                traceText(why, kTraceFreeText);
                platform::debugPrintf("%s\n", why.c_str());
                fail(kSetupFileException, 1);
            }
        };
        load(c.threshold[slot].params.kind, c.threshold[slot]);
        if (c.altThresholdOn[slot]) load(c.iAltThreshLevelCCITT[slot], c.altThreshold[slot]);
    }
    if (c.ccittType[0] || c.ccittType[1]) {
        c.spotVoidPath = binPath("SVLUT2X2");
        const std::string path = platform::resolvePath(c.spotVoidPath);
        std::string why;
        // The same file is read twice, with the flag off for the first table and on for the
        // second. If the first read fails the second is skipped, so the text names the first
        // failure.
        if (LoadSpotVoidTable(path, c.spotVoid[0].data(), false, &why) != 0 ||
            LoadSpotVoidTable(path, c.spotVoid[1].data(), true, &why) != 0) {
            traceText(why, kTraceFreeText);
            platform::debugPrintf("%s\n", why.c_str());
            fail(kSetupFileException, 1);
        }
    }

    const bool page = SensorKind().load() == 2;
    c.iGraylevels = kGreyLevels;
    c.iPixelsInArray = page ? kPageSensorPixels : kSensorPixels;
    c.maxWhite = 255;

    // Normalisation tables: calibration writes the white table as
    // "<side>_gray.tbl"; the plain "<side>.tbl" is the older name.
    const std::string name = front ? "front" : "rear";
    const std::string grayPath = managerBinPath(name + "_gray.tbl");
    c.whiteNormPath = std::filesystem::exists(platform::resolvePath(grayPath)) ? grayPath : managerBinPath(name + ".tbl");
    c.redNormPath = managerBinPath(name + "_red.tbl");
    c.greenNormPath = managerBinPath(name + "_green.tbl");
    c.blueNormPath = managerBinPath(name + "_blue.tbl");
    c.blueIdNormPath = managerBinPath(name + "_blue_ID.tbl");
    std::string message;
    const auto readNorm = [&](const std::string& path, std::vector<uint8_t>& table, int columns) {
        if (!ReadNormTableOrIdentity(kGreyLevels, columns, platform::resolvePath(path), table.data(), &message))
            platform::debugOutput(message);
    };
    if (c.iDoColor) {
        readNorm(c.redNormPath, c.redNorm, kSensorPixels);
        readNorm(c.greenNormPath, c.greenNorm, kSensorPixels);
        readNorm(c.blueNormPath, c.blueNorm, kSensorPixels);
        readNorm(c.blueIdNormPath, c.blueIdNorm, kSensorPixels);
    }
    readNorm(c.whiteNormPath, c.whiteNorm, c.iPixelsInArray);

    int32_t cameraDpi = 300;
    if (page) {
        c.iRuntimePixelsInArray = kPageSensorPixels;
    } else if (c.iDoColor || s.imageResolution == 300) {
        c.iRuntimePixelsInArray = kSensorPixels;
    } else {
        c.iRuntimePixelsInArray = kGreyReducedPixels;
        cameraDpi = 240;
    }
    // The table holds two bytes a pixel. If the file cannot be read, every pair becomes 0 and 128,
    // and the table is still sent, so the camera gets one either way.
    if (!page && !c.iDoColor) {
        const std::string path = managerBinPath(name + "_gb_gray.tbl");
        const std::size_t bytes = static_cast<std::size_t>(c.iPixelsInArray) * 2;
        if (!ReadNormTableRaw(platform::resolvePath(path), c.gainBias.data(), c.iPixelsInArray)) {
            platform::debugPrintf("Error reading %s.  Using a transparent gain bias table.\n", path.c_str());
            for (std::size_t i = 0; i < bytes; i += 2) {
                c.gainBias[i] = 0;
                c.gainBias[i + 1] = kNeutralBias;
            }
        }
        if (s_.sendCameraNormTable)
            s_.sendCameraNormTable(std::span<const uint8_t>(c.gainBias.data(), bytes), front ? 1 : 2);
    }
    c.iDpiOut = s.imageResolution;
    c.iXDpiIn = c.iYDpiIn = cameraDpi;
    c.iDpiOcr = kOcrDpi;

    if (page) {
        c.iPageDpiOut = s.PageResolution;
        c.addingMachineTape = 0;
        c.bPagePortrait = s.PageImageOrientation != 0;
        c.bPageBothDimensions = s.PageImageBothDimensions != 0;
        // The minimums become pixels at 30 a unit, so a setting of 55 gives 1650.
        c.iPageMinHeightInPixels = s.PageImageMinHeight * 300 / 10;
        c.iPageMinWidthInPixels = s.PageImageMinWidth * 300 / 10;
        c.maxDocumentLength = s.MAXPAGELENGTH == 1 ? 12.2 : s.MAXPAGELENGTH == 2 ? 16.7 : 14.2;
    } else {
        c.iPageDpiOut = s.imageResolution;
        c.addingMachineTape = s.AddingMachineTape != 0;
        c.bPagePortrait = c.addingMachineTape;
        c.iPageMinHeightInPixels = c.iPageMinWidthInPixels = kNeverPage;
        c.bPageBothDimensions = 1;
        c.maxDocumentLength = c.addingMachineTape ? 74.5 : 12.2;
    }

    for (int slot = 0; slot < 2; ++slot) {
        const Jpeg& j = jpeg[slot];
        c.iJpegCompressionLevel[slot] = j.level;
        c.iJpegQuality[slot] = j.quality;
        c.iJpegBrightness[slot] = j.brightness;
        c.iJpegContrast[slot] = j.contrast;
        c.bDoGrayStretch[slot] = j.stretch;
        // The remap is switched on only if the table was built; a non-zero return leaves it off
        // without failing the set-up.
        c.remapOn[slot] = BuildContrastTable(c.iGraylevels, c.remap[slot].data(), j.brightness, j.contrast) == 0;
    }
    c.iHRJpegCompressionLevel = hr.level;
    c.iHRJpegQuality = hr.quality;
    c.iHRJpegBrightness = hr.brightness;
    c.iHRJpegContrast = hr.contrast;
    c.hrRemapOn = BuildContrastTable(c.iGraylevels, c.hrRemap.data(), hr.brightness, hr.contrast) == 0;

    const CameraSettings& camera = front ? s.frontCamera : s.rearCamera;
    c.iFramingAlgorithm = camera.FramingAlgorithm;
    c.framingThresholdDifference = camera.FramingThresholdDifference;
    c.deskewOn = camera.EnableImageDeskew != 0;
    c.iMinimumDeskewAngle = camera.MinimumDeskewAngle;
    std::memcpy(c.uvGainFactor.data(), camera.UVGainFactor, kGainFactorBytes);
    std::memcpy(c.uvIdGainFactor.data(), camera.UVGainFactorIDCard, kGainFactorBytes);
    const bool flipRotate = IsFlipRotateEnabled(s, uvSetting);
    c.bDoAutoFlip = flipRotate && s.AutoFlip != 0;
    c.bDoAutoRotate = flipRotate && s.AutoRotate != 0;
    // The order of these overrides matters. Deskew first selects algorithm 1, then a red plane or
    // the page sensor puts it back to 0. With deskew asked for and only green and blue lit, deskew
    // ends up off but algorithm 1 remains; the same holds for an adding machine tape in grey.
    if (c.deskewOn) c.iFramingAlgorithm = 1;
    if (c.iDoColor & kColourPlaneRed) c.iFramingAlgorithm = 0;
    if (c.iDoColor) c.deskewOn = 0;
    if (page) c.iFramingAlgorithm = 0, c.deskewOn = 0;
    if (c.addingMachineTape) c.deskewOn = 0;

    c.gammaPath = binPath("gamma.tbl");
    // Uses the shift taken from calibration at the top of this method. A failed load shows only in
    // gammaLoaded, not in the result.
    c.gammaLoaded = LoadGammaTable(kGreyLevels, c.gamma.data(), platform::resolvePath(c.gammaPath), c.gammaShift) == 0;
    return result;
}

}  // namespace kvmgr
