// The document image: one side of one document while it is processed.
//
// Five 8-bit plane slots (red, green, blue, white, blue inverted), each with
// its width, height, resolutions and frame. Every buffer is sized at
// construction for the longest document, allocated once and locked, so no
// operation on a document allocates; an operation that makes a new image writes
// it into a scratch buffer of the same capacity and exchanges the two.
// The image belongs to the thread that built it: nothing in it is locked.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace kvmgr {

enum PlaneSlot : int {
    kSlotRed = 0,
    kSlotGreen = 1,
    kSlotBlue = 2,
    kSlotWhite = 3,
    kSlotBlueInverted = 4,
};
inline constexpr int kPlaneSlotCount = 5;
inline constexpr int kColourPlaneCount = 3;

// Bits of the colour plane mask.
inline constexpr uint32_t kColourPlaneRed = 0x1;
inline constexpr uint32_t kColourPlaneGreen = 0x2;
inline constexpr uint32_t kColourPlaneBlue = 0x4;
// Bit of the options: keep an inverted copy of the blue plane in slot 4.
inline constexpr uint32_t kOptionBlueInverted = 0x4;

// Edge threshold of a new image, for the line-edge and second-edge searches.
inline constexpr int32_t kDefaultEdgeThreshold = 68;
// The normalising conversions assemble each line in a buffer of this size.
inline constexpr int32_t kNormalizeLineBytes = 2592;
// Headers and a 256-entry palette in front of a BMP's pixels.
inline constexpr std::size_t kBmpHeadersAndPaletteBytes = 1078;
inline constexpr int32_t kBmpFileHeaderBytes = 14;
inline constexpr int32_t kBmpInfoHeaderBytes = 40;
inline constexpr double kInchesPerMetre = 39.37;

// Where the document lies in a plane. Start and end line follow the order in
// which Transpose reads the lines: ascending for the front, descending for the
// rear. The working numbers travel to the deskew step.
struct FrameRecord {
    int32_t startLine = 0;
    int32_t endLine = 0;
    int32_t lastColumn = 0;
    int32_t firstColumn = 0;
    std::array<int32_t, 8> work{};
};
inline constexpr std::size_t kFrameLowerLine = 0;  // index in work: lower document line (deskew)
inline constexpr std::size_t kFrameUpperLine = 1;  // index in work: upper document line (deskew)
inline constexpr std::size_t kFrameSampledColumns = 4;  // index in work: number of sampled columns
inline constexpr std::size_t kFrameColumnStep = 5;      // index in work: column step
inline constexpr std::size_t kFrameResolution = 6;      // index in work: resolution (deskew)
inline constexpr std::size_t kFrameLineLength = 7;      // index in work: line length

#pragma pack(push, 1)
struct BmpFileHeader {
    char type[2];
    uint32_t fileSize;
    uint16_t reserved1;
    uint16_t reserved2;
    uint32_t pixelOffset;
};
struct BmpInfoHeader {
    uint32_t size;
    int32_t width;
    int32_t height;
    uint16_t planes;
    uint16_t bitsPerPixel;
    uint32_t compression;
    uint32_t imageSize;
    int32_t xPelsPerMeter;
    int32_t yPelsPerMeter;
    uint32_t coloursUsed;
    uint32_t importantColours;
};
#pragma pack(pop)
static_assert(sizeof(BmpFileHeader) == kBmpFileHeaderBytes);
static_assert(sizeof(BmpInfoHeader) == kBmpInfoHeaderBytes);

// The rendition TIFF's header area and what WrapTiff fills in after coding.
inline constexpr std::size_t kTiffAreaBytes = 1024;
inline constexpr uint16_t kTiffHeaderBytes = 512;
enum TiffHeaderKind : uint16_t {
    kTiffGroup4 = 4,
    kTiffGreyJpeg = 5,
    kTiffColourJpeg = 8,
};
enum TiffCodec : int {
    kTiffCodecJpeg = 1,
    kTiffCodecGroup4 = 2,
};

// Number of quality levels of the JPEG quantisation bank (0 to 15).
inline constexpr int kJpegQualityLevels = 16;
inline constexpr int kJpegCoefficients = 64;

class CDocImage {
public:
    // From raw lines: copies lines × lineLength bytes into slot 3. A negative
    // line count, more bytes than slot 3 holds or a line longer than the line
    // capacity is refused through success, like a failed allocation.
    // previous: an image of an earlier document whose buffers this one takes
    // over when its sizes and planes are the same (it is left without them),
    // so that a thread's documents reuse one set of locked buffers.
    // copyRawLines false: the image is laid out for the lines, but slot 3
    // holds none of them: the caller hands them to DeInterlaceColorPels, or
    // copies them in with SetPlaneData.
    CDocImage(const uint8_t* rawData, int32_t lines, int32_t lineLength, uint16_t lineCapacity,
              bool front, bool mirror, int32_t horizontalResolution, int32_t greyLevels, bool colour,
              double maxLengthInches, int32_t verticalResolution, bool* success,
              uint32_t colourPlaneMask, uint32_t options, CDocImage* previous = nullptr,
              bool copyRawLines = true);
    // Empty, with every plane 0 × 0.
    CDocImage(bool front, bool mirror, int32_t horizontalResolution, int32_t greyLevels,
              uint16_t lineCapacity, double maxLengthInches, bool colour, int32_t verticalResolution,
              bool* success = nullptr);
    ~CDocImage();
    CDocImage(const CDocImage&) = delete;
    CDocImage& operator=(const CDocImage&) = delete;

    void ReleasePlane(int slot);
    // Sets the plane aside unused: it is no longer present, and its buffer
    // waits for the next document image that takes over this one's buffers.
    void ParkPlane(int slot);

    // ---- Raw-line conversions -------------------------------------------------
    bool DeInterlace(int bytesPerPixel, int32_t pixelsPerLine);
    bool CreateColorPels(bool copyGreenToWhite);
    // DeInterlace(3, pixelsPerLine) then CreateColorPels(true) in one pass,
    // each raw line straight into its plane; false, with nothing changed, when
    // the image has no green plane or the two steps would refuse it.
    bool DeInterlaceColorPels(int32_t pixelsPerLine);
    // The same pass normalising as it goes: afterwards each plane is what
    // Normalize(red, green, blue) and NormalizePlane(white, slot 3) would make
    // of it (the white plane from the green plane's raw pixels). A null table
    // leaves its plane as de-interlaced, as those refuse it.
    struct NormTables {
        const uint8_t* red = nullptr;
        const uint8_t* green = nullptr;
        const uint8_t* blue = nullptr;
        const uint8_t* white = nullptr;
        // Colour planes (kColourPlane* bits) nothing reads afterwards: they
        // are neither de-interlaced nor normalised, and are parked
        // (ParkPlane). The white plane is still made from green's lines.
        uint32_t unused = 0;
    };
    bool DeInterlaceColorPels(int32_t pixelsPerLine, const NormTables& tables);
    // The same reading the raw lines from raw, laid out as slot 3 would hold
    // them, instead of from slot 3.
    bool DeInterlaceColorPels(const uint8_t* raw, int32_t pixelsPerLine, const NormTables& tables);
    bool NormalizePlane(const uint8_t* table, int slot);
    bool Normalize(const uint8_t* redTable, const uint8_t* greenTable, const uint8_t* blueTable);
    bool DeInterlaceAndNormalize(int32_t pixelsPerLine, int bytesPerPixel, const uint8_t* table);

    // ---- Geometry and transfer --------------------------------------------------
    bool Transpose(bool colour, bool forward);
    bool FlipPlanes(bool verticalOnly, bool colour);
    bool Crop(FrameRecord frame, bool colour);
    bool SetPlaneData(const uint8_t* data, int slot, int32_t lines, int32_t width);
    bool CopyPlaneOut(int slot, uint8_t* destination) const;
    static bool ExtractPlane(uint8_t* destination, const CDocImage& image, int slot, int32_t* width,
                             int32_t* height, std::size_t destinationCapacity);
    void RemapPlane(int slot, const uint8_t* table);
    bool InterleaveColour();
    // Writes a BMP file of the slot (slot 3 for the interleaved image) into the
    // BMP buffer; its length, 0 when it would not fit.
    uint32_t BuildBmp(int slot, uint8_t** buffer = nullptr);

    // ---- Resolution, contrast, edges (scale.cpp, auto_contrast.cpp, doc_edges.cpp) ----
    // Reduces the slot to the target resolutions (horizontal 0: the vertical
    // one) by the fixed kernel of the ratio; false for a ratio without one.
    bool Scale(int32_t verticalTarget, int32_t horizontalTarget, int slot);
    // Brings a plane whose two resolutions differ to the smaller one.
    bool ScaleGeneric(int32_t currentHorizontal, int32_t currentVertical, int32_t targetHorizontal,
                      int32_t targetVertical, int slot);
    void AutoContrast(int slot);
    // Where the document lies in the raw planes (side: 'f' or 'r').
    bool FindLineEdges(bool colour, bool referenceMode, bool coarse, int32_t threshold, char side,
                       int32_t resolution, int32_t farEndMargin, int lastColourSlot);
    bool FindDocumentLines(bool colour, bool referenceMode, int32_t threshold, int lastColourSlot);
    // frameCopy: the white frame with the lower and upper document line in
    // work[0] and work[1] and the resolution in work[6].
    bool Deskew(FrameRecord& frameCopy, int32_t minimumAngleTenths, bool* rotated, double* angle);
    // Looks for a magnetic code-line band at the start (end 0) or end (1) of the lines.
    bool CheckCodeLineBand(bool* e13b, bool* cmc7, int end);

    // ---- Rendition TIFF header ---------------------------------------------------
    void BuildTiffHeader(uint16_t kind, uint16_t dpi);
    // codedData: the stream the encoder wrote 512 bytes into its output.
    void WrapTiff(uint32_t length, int codec, uint16_t dpi, const uint8_t* codedData);

    // ---- Queries --------------------------------------------------------------------
    bool present(int slot) const { return slot >= 0 && slot < kPlaneSlotCount && plane[slot] != nullptr; }
    uint8_t* planeData(int slot) { return plane[slot].get(); }
    const uint8_t* planeData(int slot) const { return plane[slot].get(); }
    // The buffers Threshold, SpotFilter and the Group 4 coder default to.
    uint8_t* whiteScratchBuffer() { return whiteScratch.get(); }
    uint8_t* paddedWorkBuffer() { return paddedWork.get(); }
    const uint8_t* bmpData() const { return bmpBuffer.get(); }
    const uint8_t* tiffHeaderArea() const { return tiffArea.data(); }

    // ---- State (the fields every image operation shares) ------------------------------
    std::array<FrameRecord, kPlaneSlotCount> frame{};
    std::array<uint8_t, kPlaneSlotCount> transposed{};
    int32_t bmpCapacity = 0;
    int32_t paddedWorkCapacity = 0;
    int32_t whiteScratchCapacity = 0;
    int32_t colourScratchCapacity = 0;
    std::unique_ptr<uint8_t[]> whiteScratch;
    std::unique_ptr<uint8_t[]> paddedWork;
    std::unique_ptr<uint8_t[]> colourScratch;
    // Slots 0 to 3: filled by the edge and bounds searches.
    std::array<std::unique_ptr<uint8_t[]>, 4> referenceProfile;
    std::array<std::unique_ptr<uint16_t[]>, 4> nearEdge;   // per sampled line
    std::array<std::unique_ptr<uint16_t[]>, 4> farEdge;    // per sampled line
    // The lines the last line-edge search sampled: first + step × i for i
    // below the count (step 1 from line 0: one entry per line).
    int32_t edgeSampleFirstLine = 0;
    int32_t edgeSampleStep = 1;
    int32_t edgeSampleCount = 0;
    std::array<std::unique_ptr<uint16_t[]>, 4> firstLine;  // per sampled column
    std::array<std::unique_ptr<uint16_t[]>, 4> lastLine;   // per sampled column
    int32_t lineEdgeThreshold = kDefaultEdgeThreshold;
    int32_t secondEdgeThreshold = kDefaultEdgeThreshold;
    std::array<std::unique_ptr<uint8_t[]>, kPlaneSlotCount> plane;
    std::array<int32_t, kPlaneSlotCount> planeCapacity{};
    // Parked planes' buffers and their capacities.
    std::array<std::unique_ptr<uint8_t[]>, kPlaneSlotCount> parked;
    std::array<int32_t, kPlaneSlotCount> parkedCapacity{};
    std::array<int32_t, kPlaneSlotCount> dataSize{};
    BmpFileHeader bmpFile{};
    BmpInfoHeader bmpInfo{};
    std::array<int32_t, kPlaneSlotCount> horizontalResolution{};
    std::array<int32_t, kPlaneSlotCount> verticalResolution{};
    int32_t firstDocumentLine = 0;
    int32_t lastDocumentLine = 0;
    uint8_t frontFlag = 0;
    uint8_t mirrorFlag = 0;
    int32_t greyLevels = 256;
    uint32_t bmpLength = 0;
    std::unique_ptr<uint8_t[]> bmpBuffer;
    std::array<std::array<uint8_t, 4>, 256> greyPalette{};
    uint8_t interleaved = 0;
    uint32_t colourPlaneMask = 0;
    uint32_t options = 0;
    uint16_t lineCapacity16 = 0;
    int32_t lineCapacity = 0;
    int32_t planeBytes = 0;  // max lines × line capacity
    uint32_t maxLines = 0;
    std::array<int32_t, kPlaneSlotCount> width{};
    std::array<int32_t, kPlaneSlotCount> height{};

    // Rendition TIFF: the header area and the values the encoder leaves for WrapTiff.
    std::array<uint8_t, kTiffAreaBytes> tiffArea{};
    uint16_t tiffHeaderLength = 0;
    uint16_t tiffCompression = 0;
    struct TiffValueSlots {
        uint16_t imageWidth = 0, imageLength = 0, rowsPerStrip = 0, stripByteCounts = 0;
        uint16_t jpegLength = 0, jpegRestartInterval = 0;
    } tiffSlots;
    uint32_t codedWidth = 0;
    uint32_t codedHeight = 0;
    // Image-quality options; cleared before every rendition header so that a
    // rendition never carries a private directory.
    uint32_t imageQualityOptions = 0;

private:
    bool allocate(bool colour);
    // Moves previous's buffers here when both are laid out alike.
    void adoptBuffers(CDocImage& previous, bool colour);
    void initialiseCommon(int32_t horizontal, int32_t vertical, bool front, bool mirror,
                          int32_t grey);
    void setPelsPerMetre(int slot);
    uint8_t* scratchFor(int slot) { return slot == kSlotWhite ? whiteScratch.get() : colourScratch.get(); }
    std::size_t scratchCapacityFor(int slot) const;
    void swapWithScratch(int slot);
    void resetFrame(int slot);
    bool colourImage_ = false;
};

// "Red", "Green", "Blue", "White", "Blue Inverted", else "Unknown".
const char* IlluminationName(int slot);

// The 64 quantisation coefficients (natural order) for a grey rendition.
const int32_t* GetJpegQuantTable(int32_t resolution, char side, int level);

}  // namespace kvmgr
