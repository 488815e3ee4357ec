// The front and rear image threads of the USB manager and what they share:
// each side's context (its queues, resolutions, configured renditions and
// lookup tables), the image set-up that fills both contexts at ready to
// process, the per-document pipeline from raw camera lines to renditions, and
// the two rebuilders the track controller calls for a document turned or
// reversed, or with regions for the alternate threshold.
//
// The contexts are written only by the set-up, which runs on the
// track-command thread while no document flows; the threads, the rebuilders
// and the diagnostic report read them under a shared lock.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "managers/controller/buf_que_id.h"
#include "managers/controller/commands/tc_result.h"
#include "managers/controller/inter_thread_semaphores.h"
#include "managers/imaging/image_tables.h"
#include "managers/shell/application_settings.h"
#include "platform/critical_section.h"
#include "platform/kernel_objects.h"
#include "platform/process.h"

namespace kvmgr {

class CBufQueMgr;
struct BufferItemHeader;
class CDocImage;
class WCTrace;
struct AltThresholdRegion;

// ---- Codes ---------------------------------------------------------------------------
inline constexpr uint8_t kImageExceptionFront = 19;
inline constexpr uint8_t kImageExceptionRear = 20;
inline constexpr uint8_t kImageGeometry = 1;
inline constexpr uint8_t kImageEmptyRaw = 2;
inline constexpr uint8_t kImageNoMemory = 4;
inline constexpr uint8_t kImageCodingError = 5;
inline constexpr uint8_t kPartialTransferException = 0x11;
inline constexpr uint8_t kPartialTransferSecondary = 0x80;
inline constexpr uint8_t kSetupFileException = 18;

// Rendition type codes.
inline constexpr int32_t kTypeCcittGrey = 2, kTypeJpegGrey = 3, kTypeHrJpegGrey = 5, kTypeColourBmp = 7,
                         kTypeColourJpeg = 8, kTypeCcittBlue = 9, kTypeCcittBlueInverted = 10, kTypeJpegBlue = 11,
                         kTypeJpegBlueInverted = 12, kTypeCcittRed = 13, kTypeJpegRed = 14, kTypeHrJpegBlue = 15,
                         kTypeHrJpegBlueInverted = 16, kTypeHrJpegRed = 17, kTypeBmp = 20;

// Output slots of a side, in the context's order.
enum OutputSlot : int { kOutSlot1, kOutSlot2, kOutSlot3, kOutAlt1, kOutAlt2, kOutBmp, kOutUvBmp, kOutSlotCount };

inline constexpr int kMaxLinePixels = 2592;
inline constexpr int kPageSensorPixels = 2592;
inline constexpr int kSensorPixels = 1296;
inline constexpr int kGreyReducedPixels = 1032;
inline constexpr int32_t kOcrDpi = 240;
inline constexpr int32_t kOcrBandMaxLines = 2850;
inline constexpr double kFlipRotatePlaneMaxInches = 9.5;
inline constexpr uint32_t kOcrCompleteWaitMs = 100;
inline constexpr std::size_t kGainFactorBytes = 10;

// Flip/rotate item, bytes of its header.
inline constexpr std::size_t kFlipRotateLinesAt = 7;
inline constexpr std::size_t kFlipRotatePixelsAt = 11;
inline constexpr std::size_t kRenditionDpiAt = 21;
inline constexpr std::size_t kFlipRotateFrontAt = 25;
inline constexpr std::size_t kFlipRotateE13bEndAt = 27;
inline constexpr std::size_t kFlipRotateCmc7EndAt = 28;
inline constexpr std::size_t kFlipRotateE13bStartAt = 29;
inline constexpr std::size_t kFlipRotateCmc7StartAt = 30;
inline constexpr std::size_t kRawIdCardAt = 26;
inline constexpr std::size_t kOcrBandWidthAt = 7;
inline constexpr std::size_t kOcrBandHeightAt = 11;

struct ImageProcessingSide {
    struct Output {
        BufQueId queue = BufQueId::Endpoint0Out;  // unused when `present` is false
        std::optional<InterThreadSem> semaphore;
        bool present = false;
    };

    char side = 'f';
    BufQueId rawQueue = BufQueId::FrontRaw;
    std::array<Output, kOutSlotCount> outputs{};
    BufQueId flipRotateQueue = BufQueId::FrontFlipRotate;

    std::array<std::string, 2> thresholdNames{}, altThresholdNames{};
    std::array<ThresholdRecord, 2> threshold{}, altThreshold{};
    std::string spotVoidPath;
    std::array<std::vector<int32_t>, 2> spotVoid;  // loaded tables, generated tables

    int32_t iGraylevels = 0;
    uint8_t maxWhite = 0;
    int32_t iPixelsInArray = 0;
    int32_t iRuntimePixelsInArray = 0;
    double maxDocumentLength = 0;

    std::string whiteNormPath, redNormPath, greenNormPath, blueNormPath, blueIdNormPath;
    std::vector<uint8_t> whiteNorm, redNorm, greenNorm, blueNorm, blueIdNorm, gainBias;

    int32_t iXDpiIn = 0, iYDpiIn = 0, iDpiOcr = 0, iDpiOut = 0, iPageDpiOut = 0;
    std::array<int32_t, 2> iJpegCompressionLevel{}, iJpegQuality{}, iJpegContrast{}, iJpegBrightness{};
    int32_t iHRJpegCompressionLevel = 0, iHRJpegQuality = 0, iHRJpegContrast = 0, iHRJpegBrightness = 0;
    std::array<int8_t, 2> ccittType{}, jpegType{}, colourJpegType{};
    std::array<int8_t, 3> hrJpegType{};
    uint8_t iDoColor = 0;
    uint8_t colourBmp = 0;
    uint8_t iUvOptions = 0;
    uint8_t greyBmp = 0, greyUvBmp = 0;
    std::array<uint8_t, 2> altThresholdOn{};
    std::array<int32_t, 2> iAltThreshLevelCCITT{};
    uint8_t bPagePortrait = 0;
    int32_t iPageMinHeightInPixels = 0, iPageMinWidthInPixels = 0;
    uint8_t bPageBothDimensions = 0;
    uint8_t addingMachineTape = 0;
    std::array<uint8_t, 2> bDoGrayStretch{};
    uint8_t bDoSpotVoid = 0, bDoWhiteFill = 0;
    int32_t iFramingAlgorithm = 0, framingThresholdDifference = 0;
    uint8_t deskewOn = 0;
    int32_t iMinimumDeskewAngle = 0;
    std::array<uint8_t, 2> framingThresholds{};  // left/right, top/bottom
    std::string gammaPath;
    std::array<uint8_t, kGreyLevels> gamma{};
    bool gammaLoaded = false;
    uint8_t gammaShift = 0;
    std::array<std::array<uint8_t, kGreyLevels>, 2> remap{};
    std::array<bool, 2> remapOn{};
    std::array<uint8_t, kGreyLevels> hrRemap{};
    bool hrRemapOn = false;
    uint8_t bDoAutoFlip = 0, bDoAutoRotate = 0;
    uint8_t uvScanner = 0;
    std::array<char, kGainFactorBytes> uvGainFactor{}, uvIdGainFactor{};

    uint8_t exception() const { return side == 'f' ? kImageExceptionFront : kImageExceptionRear; }
};

// The calibration outputs the set-up takes for each side.
struct CalibrationOutputs {
    uint8_t leftRightThreshold = 68;
    uint8_t topBottomThreshold = 68;
    uint8_t desiredNormBlack = 0;
};

// What the image threads reach outside the image library. All borrowed.
struct ImageServices {
    CBufQueMgr* queues = nullptr;
    const InterThreadSemaphores* semaphores = nullptr;
    const platform::Handle* shutdownEvent = nullptr;  // ends every wait
    WCTrace* trace = nullptr;                         // null: no traces
    std::string writeRoot;                            // trkBaseWrite, Windows-style
    // Device requests of the set-up, on the track-command thread.
    std::function<TcResult(uint16_t* x, uint16_t* y)> getImageResolution;
    std::function<TcResult(std::span<const uint8_t> table, uint16_t camera)> sendCameraNormTable;
    // The image sources made anew for the scanner's hardware level.
    std::function<TcResult()> rebuildImageSources;
    // The calibration results of a camera (1 front, 2 rear) for the set-up.
    std::function<TcResult(int camera, uint8_t colourMode, uint8_t colourPlanes, uint8_t greyMode,
                           CalibrationOutputs* out)>
        getCalibrationResults;
    // The scanner's UV mode byte and hardware level.
    std::function<int32_t()> frontUvSetting;
};

// A locked buffer a plane is kept aside in while a rendition changes it.
struct SavedPlaneBuffer {
    std::unique_ptr<uint8_t[]> data;
    std::size_t capacity = 0;
    SavedPlaneBuffer() = default;
    SavedPlaneBuffer(SavedPlaneBuffer&& other) noexcept
        : data(std::move(other.data)), capacity(std::exchange(other.capacity, 0)) {}
    SavedPlaneBuffer& operator=(SavedPlaneBuffer&& other) noexcept;
    ~SavedPlaneBuffer() { release(); }
    void release();
};

// One rebuilt rendition handed to the track controller; the buffer belongs
// to the caller.
struct RebuiltRendition {
    std::unique_ptr<uint8_t[]> buffer;
    uint32_t bytes = 0;
    uint32_t capacity = 0;
};

class ImageProcessing {
public:
    explicit ImageProcessing(ImageServices services);
    ~ImageProcessing();
    ImageProcessing(const ImageProcessing&) = delete;
    ImageProcessing& operator=(const ImageProcessing&) = delete;

    // ---- Threads -----------------------------------------------------------------------
    // Each runs until the shutdown event and returns 0.
    uint32_t ProcessFrontImageThread();
    uint32_t ProcessRearImageThread();
    // One document of the side: the oldest raw item into its outputs. False
    // when the wait for a raw item ended on shutdown.
    bool ProcessDocumentImage(char side);

    // ---- Set-up (track-command thread) -----------------------------------------------------
    TcResult SetupImaging(const ApplicationSettings& settings, bool force);
    void GetIlluminationMode(const ApplicationSettings& settings, char side, uint8_t* colourPlanes,
                             uint8_t* uvOptions, uint8_t* colourBmp) const;

    // ---- Controller-called builders -------------------------------------------------------
    TcResult RecompressFlipRotate(const uint8_t* savedItem, char side, bool turn,
                                  std::array<RebuiltRendition, 3>& out);
    TcResult BuildRoiCcittRendition(const uint8_t* savedItem, int regionCount, const AltThresholdRegion* regions,
                                    std::array<RebuiltRendition, 2>& out);

    // ---- Shared with the track controller ------------------------------------------------
    platform::CriticalSection& ImageStepGate() { return imageStepGate_; }
    platform::CriticalSection& FlipRotateLock() { return flipRotateLock_; }
    platform::CriticalSection& RoiSaveLock() { return roiSaveLock_; }
    platform::CriticalSection& JpegLock() { return jpegLock_; }

    // ---- Diagnostics and shutdown -----------------------------------------------------------
    // The "ImageProcessing Content" section of the diagnostic report.
    std::string DumpImageProcessing() const;
    // After the threads have ended.
    void FreeImageProcessing();

    // ---- Pieces tests use -----------------------------------------------------------------
    uint8_t* OpenRenditionBuffer(BufQueId queue, bool wait);
    void PostImageFailure(const ImageProcessingSide& side, uint32_t documentId, uint32_t startTick, uint32_t endTick,
                          uint8_t exception, uint8_t secondary);
    ImageProcessingSide& context(char side) { return side == 'f' ? front_ : rear_; }
    // The trace-dump tool's program name and how often it was started.
    void setTraceDumpProgram(std::string name) { traceDumpProgram_ = std::move(name); }
    int traceDumpStarts() const { return traceDumpStarts_.load(); }
    // Where debug files go: the manager folder's "bin\temp" (Linux path).
    std::string dumpFolder() const;

private:
    struct Document;
    void InitImageProcessingSide(char side);
    TcResult SetupImageSide(char side, const ApplicationSettings& settings, const CalibrationOutputs& calibration);
    void UseColourTablesOnGreySide(ImageProcessingSide& context);
    void passGate();
    // The front thread at time-critical priority until the OCR band of the
    // document is handed over (Document::ocrPriority).
    void raiseForOcr(Document& d);
    void startTraceDump();
    void traceEvent(int id, uint32_t a = 0, uint32_t b = 0, uint32_t c = 0) const;
    void traceText(const std::string& text, int id = 207, uint32_t a = 0, uint32_t b = 0) const;
    void traceDoc(const Document& d, const std::string& text) const;
    void runPipeline(ImageProcessingSide& c, Document& d, CDocImage& image);
    void renditionStage(ImageProcessingSide& c, Document& d, CDocImage& image);
    void ccittRendition(ImageProcessingSide& c, Document& d, CDocImage& image, int slot, bool alternate);
    struct PlaneSteps;
    struct RebuildTarget;
    void bitmapRenditions(ImageProcessingSide& c, Document& d, CDocImage& image);
    void bitmapRendition(ImageProcessingSide& c, Document& d, OutputSlot slot, uint32_t bmpLength, CDocImage& image);
    void colourJpegRenditions(ImageProcessingSide& c, Document& d, CDocImage& image);
    // rebuild: null in the image thread.
    void hrJpegRendition(ImageProcessingSide& c, Document& d, CDocImage& image, int slot, const RebuildTarget* rebuild);
    void halfJpegRendition(ImageProcessingSide& c, Document& d, CDocImage& image, int slot, PlaneSteps& steps,
                           const RebuildTarget* rebuild);
    // Codes the image's BMP under the JPEG lock; the coded length, 0 on any error.
    uint32_t codeJpeg(const Document& d, int traceId, bool colour, int quality, int level, CDocImage& image,
                      uint8_t* out, uint32_t capacity, uint32_t bmpLength, uint16_t dpi, bool highResolution);
    void finishItem(const ImageProcessingSide& c, const Document& d, OutputSlot slot, uint8_t* item,
                    BufferItemHeader& h, bool withResolution, const std::string& dumpName);
    void publish(const ImageProcessingSide& c, OutputSlot slot);
    bool outputExists(const ImageProcessingSide& c, OutputSlot slot) const;
    void dumpStepImages(const Document& d, const std::string& step, const ImageProcessingSide& c, CDocImage& image);
    void dumpFile(const std::string& name, const uint8_t* bytes, std::size_t length) const;
    uint32_t threadBody(char side);
    std::string binPath(const std::string& name) const;
    std::string managerBinPath(const std::string& name) const;

    ImageServices s_;
    StopSignal stop_;
    ImageProcessingSide front_, rear_;
    // Per side, what one document leaves for the next: the document image
    // with its locked buffers, and the buffers planes are kept aside in. Only
    // that side's image thread touches them; a set-up lets them go.
    struct KeptBuffers {
        std::unique_ptr<CDocImage> image;
        std::vector<SavedPlaneBuffer> saved;
    };
    KeptBuffers& kept(char side) { return side == 'f' ? keptFront_ : keptRear_; }
    void releaseKeptBuffers();
    KeptBuffers keptFront_, keptRear_;
    mutable std::shared_mutex contextLock_;
    platform::CriticalSection imageStepGate_, flipRotateLock_, roiSaveLock_, jpegLock_;

    // Set-up state kept from one set-up to the next.
    std::vector<uint8_t> lastConfiguration_;
    bool lastIrReader_ = false;
    bool setupDone_ = false;

    std::mutex traceDumpLock_;
    platform::ChildProcess traceDump_;
    std::string traceDumpProgram_ = "Fenwarp";
    std::atomic<int> traceDumpStarts_{0};
    std::atomic<bool> ocrPriorityRefusalTraced_{false};
};

}  // namespace kvmgr
