// The grey, high-resolution and colour JPEG renditions and the bitmaps of
// the image threads, over real queues: what each slot gets, what a plane
// goes through once per document, the failures, and the rebuild of a turned
// document.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <span>
#include <thread>

#include "managers/controller/buf_que_mgr.h"
#include "managers/controller/buffer_item_header.h"
#include "managers/controller/flow_queue_plan.h"
#include "managers/controller/inter_thread_semaphores.h"
#include "managers/imaging/doc_image.h"
#include "managers/imaging/image_memory.h"
#include "managers/imaging/image_processing.h"
#include "managers/imaging/threshold.h"
#include "managers/shell/wc_trace.h"
#include "platform/kernel_objects.h"
#include "sim/documents/document.h"
#include "sim/documents/document_render.h"
#include "sim/usb_scanner/document_imaging.h"
#include "tests/support/image_decoding.h"

namespace kvmgr {
namespace jpeg_renditions {

namespace docs = sim::documents;

// Returns a copy, so a field of a packed header can go into the gtest macros, which bind their
// arguments by reference.
template <typename T>
T packed(T value) {
    return value;
}

// An upper limit on the wait for a rendition, in milliseconds; a wait ends as soon as the
// semaphore is signalled.
constexpr uint32_t kWaitMs = 20000;

// A JPEG rendition read back with libjpeg-turbo: its pixels, density and
// first quantisation table.
using Decoded = zqtest::Picture;
Decoded decodeRendition(const uint8_t* tiff, std::size_t length) { return zqtest::decodeJpegRendition(tiff, length); }

// A write root with the threshold and spot-void tables that the imaging code loads, removed again
// at the end. It leaves out the temp folder under Quindle/bin, because creating that folder is how
// a test turns on the debug files.
class TableFolder {
public:
    TableFolder() {
        // The process id keeps parallel test runs apart and the counter keeps the fixtures within
        // one run apart. The folder is still cleared first, since a process id can come round
        // again.
        static int counter = 0;
        root_ = std::filesystem::temp_directory_path() /
                ("jpeg_renditions_" + std::to_string(::getpid()) + "_" + std::to_string(counter++));
        std::filesystem::remove_all(root_);
        std::filesystem::create_directories(root_ / "bin");
        std::filesystem::create_directories(root_ / "Quindle" / "bin");
        for (int level = 0; level < kShippedThresholdLevels; ++level) {
            const auto bytes = ShippedThresholdFile(level);
            // The stream is a temporary, so each file is flushed and closed by the end of its
            // statement, before any test can read it.
            std::ofstream(root_ / "bin" / ThresholdFileName(kShippedThresholdWindow, level), std::ios::binary)
                .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        }
        const auto sv = SpotVoidFile(ShippedSpotVoidRules());
        std::ofstream(root_ / "bin" / "SVLUT2X2", std::ios::binary)
            .write(reinterpret_cast<const char*>(sv.data()), static_cast<std::streamsize>(sv.size()));
    }
    ~TableFolder() { std::filesystem::remove_all(root_); }
    const std::filesystem::path& path() const { return root_; }

private:
    std::filesystem::path root_;
};

// The Group 4 slots here share these settings, so when two bitonal images of one document differ,
// the cause is the plane they were made from and not their thresholds.
void setCcitt(ImageDescriptor& d) {
    d.compressionType = kTypeCcittGrey;
    d.bitonal.threshold = 8;
    d.bitonal.spotVoid = 1;
    d.bitonal.altThresholdLevel = -8;
}
// Serves the half-resolution and the colour JPEG types alike, since both read the grey settings. A
// quality of 0 leaves the choice of table to the level. The full-resolution type has fields of its
// own, which the tests fill in by hand.
void setGrey(ImageDescriptor& d, int32_t type, int32_t level, int32_t quality, int32_t brightness = 50,
             int32_t contrast = 50, int32_t stretch = 0) {
    d.compressionType = type;
    d.grey.jpegCompression = level;
    d.grey.jpegQuality = quality;
    d.grey.brightness = brightness;
    d.grey.contrast = contrast;
    d.grey.grayLevelStretch = stretch;
}

ApplicationSettings baseSettings() {
    // Value initialisation leaves the other fields at zero, so a slot that a test does not set has
    // compression type 0.
    ApplicationSettings s{};
    s.imageResolution = 200;
    for (CameraSettings* c : {&s.frontCamera, &s.rearCamera}) {
        c->FramingAlgorithm = 1;
        c->FramingThresholdDifference = 75;
    }
    return s;
}

// Stands in for the camera and for the consumer around one ImageProcessing. A test calls setUp
// with its settings, posts raw lines with postRaw, runs ProcessDocumentImage on its own thread and
// collects the results with take. Because that call returns only when the side is processed, no
// image threads are needed.
class JpegRenditions : public ::testing::Test {
protected:
    JpegRenditions() : queues_(BufQueMgrOptions{false}) {
        EXPECT_TRUE(semaphores_.create());
        // The hook collects trace lines for the tests to count. It takes the lock because lines
        // can also come from a thread other than the test's own, as in the rebuild test.
        trace_.setEchoHook([this](std::string_view line) {
            std::lock_guard<std::mutex> guard(traceLock_);
            traces_.emplace_back(line);
        });
        // The services are pointers to members of this fixture, so those members must outlive
        // imaging_.
        ImageServices s;
        s.queues = &queues_;
        s.semaphores = &semaphores_;
        s.shutdownEvent = &shutdown_;
        s.trace = &trace_;
        s.writeRoot = folder_.path().string();
        imaging_ = std::make_unique<ImageProcessing>(std::move(s));
    }
    ~JpegRenditions() override {
        platform::setEvent(shutdown_);
        // A test that stops at a failed ASSERT can leave the allocation failure armed; switching
        // it off here keeps it from spilling over into the next test.
        failImageAllocationsAfter(-1);
    }

    // Called by each test with its own settings and unrelated to gtest's SetUp. Its ASSERTs only
    // return from this function, so callers wrap it in ASSERT_NO_FATAL_FAILURE. It may run more
    // than once in a test, and each call sets up the queues before the imaging.
    void setUp(const ApplicationSettings& s, uint32_t requested, bool autoFlip = false) {
        FlowQueueSettings flow;
        flow.requestedDevices = requested;
        // A colour front lights its three planes and the rear its green one:
        // the raw items hold a line of each.
        for (int e : {kFrontImage1, kFrontImage2})
            if (s.images[e].compressionType == kTypeColourJpeg || s.images[e].compressionType == kTypeColourBmp) {
                // The planes declared here must match those in the posted lines: tests with a
                // colour front pass 7 to chequeLines for the front and 2, the green plane, for the
                // rear.
                flow.frontIlluminations = kColourPlaneRed | kColourPlaneGreen | kColourPlaneBlue;
                flow.rearIlluminations = kColourPlaneGreen;
            }
        flow.compressionFront1 = s.images[kFrontImage1].compressionType;
        flow.compressionFront2 = s.images[kFrontImage2].compressionType;
        flow.compressionRear1 = s.images[kRearImage1].compressionType;
        flow.compressionRear2 = s.images[kRearImage2].compressionType;
        flow.autoFlip = flow.autoRotate = autoFlip ? 1 : 0;
        ASSERT_TRUE(queues_.setupImageQueues(flow));
        const TcResult r = imaging_->SetupImaging(s, true);
        ASSERT_FALSE(r.failed()) << int(r.exceptionType) << " " << int(r.secondary);
    }
    // Puts one side's lines into the raw queue the way a producer does: open an item, write the
    // header and the lines, then publish. A failed ASSERT returns only from here, so a caller that
    // needs the item has to check for it.
    void postRaw(char side, uint32_t docId, const std::vector<uint8_t>& data) {
        const BufQueId id = side == 'f' ? BufQueId::FrontRaw : BufQueId::RearRaw;
        // Checked before the item is opened, so lines that are too long neither overrun the buffer
        // nor leave an open item behind.
        ASSERT_LE(data.size(), itemDataCapacity(static_cast<std::size_t>(queues_.getBufSize(id)))) << side;
        uint8_t* item = queues_.openNewBufQue(id);
        ASSERT_NE(item, nullptr);
        // The remaining header fields go in as zero, which includes a result of 0, the value the
        // tests read as good.
        BufferItemHeader h{};
        h.documentId = docId;
        h.dataLength = static_cast<uint32_t>(data.size());
        std::memcpy(item, &h, sizeof h);
        std::memcpy(item + kBufferItemHeaderSize, data.data(), data.size());
        // The semaphore must be signalled after the data is in place, since a waiting consumer
        // reads the item as soon as it wakes.
        ASSERT_TRUE(publishBufQue(queues_, id,
                                  semaphores_.get(side == 'f' ? InterThreadSem::Sem1FrontRawImageAvail
                                                              : InterThreadSem::Sem1RearRawImageAvail)));
    }
    // A cheque side as the camera gives it: grey at 240 dpi, or raw at 300
    // dpi with the colour planes lit.
    static std::vector<uint8_t> chequeLines(char side, uint32_t seed, uint8_t colourPlanes = 0) {
        return sideLines(docs::makeDocument(docs::DocumentKind::PersonalCheque, seed), side, colourPlanes);
    }
    // Separate from chequeLines so that a test can change the document first, such as its length,
    // and then render it.
    static std::vector<uint8_t> sideLines(const docs::DocumentSpec& cheque, char side, uint8_t colourPlanes) {
        const bool front = side == 'f';
        // A copy of the preset, so setting the planes does not alter the shared one. Any non-zero
        // plane mask also moves the camera from 240 to 300 dpi.
        sim::CameraMode mode = colourPlanes ? sim::kGrey300 : sim::kGrey240;
        mode.colourPlanes[front ? 0 : 1] = colourPlanes;
        const auto render = docs::renderSide(cheque, front ? docs::Side::Front : docs::Side::Rear, mode.dpi);
        return sim::cameraLines(render, front, mode, 0);
    }
    // A private copy of a queue item, which stays valid after its place in the queue has been
    // freed.
    struct Item {
        BufferItemHeader header{};
        std::vector<uint8_t> data;
        uint32_t dpi = 0;
    };
    // Waits for the wake-up semaphore, then copies the oldest item out and frees its place. It
    // returns nothing if the wait times out or the queue turns out to be empty. An item that
    // reports a failure is still returned, with its header for the test to inspect.
    std::optional<Item> take(BufQueId id, InterThreadSem wake, uint32_t waitMs = kWaitMs) {
        if (platform::waitOne(semaphores_.get(wake), waitMs) != platform::kWaitObject0) return std::nullopt;
        const uint8_t* raw = queues_.openOldestBufQue(id);
        if (raw == nullptr) return std::nullopt;
        Item item;
        std::memcpy(&item.header, raw, sizeof item.header);
        std::memcpy(&item.dpi, raw + kRenditionDpiAt, 4);
        // A data length of 0, as failed items have, simply gives an empty vector.
        item.data.assign(raw + kBufferItemHeaderSize, raw + kBufferItemHeaderSize + item.header.dataLength);
        // The copies above must be finished first, because the buffer can be filled again once it
        // is freed.
        queues_.closeOldestBufQue(id);
        queues_.freeOldestBufQue(id);
        return item;
    }
    using Output = std::pair<BufQueId, InterThreadSem>;
    // Both sides of one document through the pipeline: each output's data,
    // every one expected good.
    std::vector<std::vector<uint8_t>> renditionsOf(uint32_t id, const std::vector<uint8_t>& front,
                                                   const std::vector<uint8_t>& rear, std::span<const Output> outputs) {
        std::vector<std::vector<uint8_t>> renditions;
        postRaw('f', id, front);
        postRaw('r', id, rear);
        // The ASSERTs in postRaw do not stop this function, so it checks for them before
        // processing a side whose item may never have been posted. The short list it returns is
        // caught by the callers' size checks.
        if (::testing::Test::HasFatalFailure()) return renditions;
        EXPECT_TRUE(imaging_->ProcessDocumentImage('f'));
        EXPECT_TRUE(imaging_->ProcessDocumentImage('r'));
        for (const auto& [queue, wake] : outputs) {
            const auto item = take(queue, wake);
            EXPECT_TRUE(item && packed(item->header.result) == 0 && !item->data.empty());
            // A missing item still adds an empty entry, so the index of a rendition stays equal to
            // the index of its output.
            renditions.push_back(item ? item->data : std::vector<uint8_t>{});
        }
        return renditions;
    }
    // Counts the lines that contain the text anywhere. The lines are kept for the whole test, so a
    // count covers all the documents and all the setUp calls made so far.
    int tracedTimes(const std::string& text) {
        std::lock_guard<std::mutex> guard(traceLock_);
        return static_cast<int>(std::count_if(traces_.begin(), traces_.end(), [&](const std::string& line) {
            return line.find(text) != std::string::npos;
        }));
    }

    std::string tracesText() {
        std::lock_guard<std::mutex> guard(traceLock_);
        std::string all;
        for (const auto& line : traces_) all += line + "\n";
        return all;
    }

    // Members are destroyed in reverse order: imaging_ goes first, while the queues, the
    // semaphores, the trace and the folder it points to still exist. Keep it last when adding
    // members.
    TableFolder folder_;
    CBufQueMgr queues_;
    InterThreadSemaphores semaphores_;
    platform::Handle shutdown_ = platform::createEvent(true, false);
    WCTrace trace_;
    std::mutex traceLock_;
    std::vector<std::string> traces_;
    std::unique_ptr<ImageProcessing> imaging_;
};

using namespace requested;

// Half resolution in slot 1, Group 4 in slot 2, full resolution in slot 3:
// the half image is half the size of the full one, and a grey JPEG coded with
// fixed quality 0 carries the bank's table for its resolution, side and level.
TEST_F(JpegRenditions, GreyJpegsComeAtHalfAndFullResolutionWithTheBanksTable) {
    ApplicationSettings s = baseSettings();
    setGrey(s.images[kFrontImage1], kTypeJpegGrey, 5, 0);
    setCcitt(s.images[kFrontImage2]);
    s.images[kFrontImage3].compressionType = kTypeHrJpegGrey;
    // A full-resolution slot takes its level from the snippet settings and its quality, brightness
    // and contrast from the highRes fields, so setGrey would not reach it.
    s.images[kFrontImage3].snippet.jpegCompression = 3;
    s.images[kFrontImage3].highResJpegQuality = 75;
    s.images[kFrontImage3].highResBrightness = s.images[kFrontImage3].highResContrast = 50;
    setGrey(s.images[kRearImage1], kTypeJpegGrey, 9, 0);
    ASSERT_NO_FATAL_FAILURE(setUp(s, kFront1 | kFront2 | kFront3 | kRear1));
    postRaw('f', 4, chequeLines('f', 21));
    postRaw('r', 4, chequeLines('r', 21));
    ASSERT_TRUE(imaging_->ProcessDocumentImage('f'));
    ASSERT_TRUE(imaging_->ProcessDocumentImage('r'));
    const auto half = take(BufQueId::Front1, InterThreadSem::Sem2Front1Avail);
    const auto g4 = take(BufQueId::Front2, InterThreadSem::Sem2Front2Avail);
    const auto full = take(BufQueId::Front3, InterThreadSem::Sem2Front3Avail);
    const auto rear = take(BufQueId::Rear1, InterThreadSem::Sem2Rear1Avail);
    ASSERT_TRUE(half && g4 && full && rear);
    for (const Item* i : {&*half, &*g4, &*full, &*rear}) {
        EXPECT_EQ(packed(i->header.result), 0);
        EXPECT_EQ(packed(i->header.documentId), 4u);
        EXPECT_EQ(i->dpi, 200u) << "the output resolution, whatever the rendition's own";
        ASSERT_GT(i->data.size(), 512u);
        // Four bytes are compared, so the string's closing zero counts too: 49 49 2A 00 is the
        // start of a little-endian TIFF file.
        EXPECT_EQ(std::memcmp(i->data.data(), "II*", 4), 0);
    }
    const Decoded h = decodeRendition(half->data.data(), half->data.size());
    const Decoded f = decodeRendition(full->data.data(), full->data.size());
    const Decoded r = decodeRendition(rear->data.data(), rear->data.size());
    ASSERT_TRUE(h.read && f.read && r.read);
    EXPECT_EQ(h.components, 1);
    EXPECT_EQ(f.components, 1);
    EXPECT_EQ(h.density, 100);
    EXPECT_EQ(f.density, 200);
    // The two widths are rounded separately, and the integer division drops half a pixel of an odd
    // width, so a difference of up to two pixels is accepted.
    EXPECT_NEAR(h.width, f.width / 2, 2);
    EXPECT_NEAR(h.height, f.height / 2, 2);
    // The tables are looked up at 100 dpi, half of the 200 dpi output, because the bank is indexed
    // by the rendition's own resolution and not by the one in the item.
    const int32_t* front100 = GetJpegQuantTable(100, 'f', 5);
    const int32_t* rear100 = GetJpegQuantTable(100, 'r', 9);
    for (int i = 0; i < 64; ++i) {
        EXPECT_EQ(h.quant[static_cast<std::size_t>(i)], front100[i]) << i;
        EXPECT_EQ(r.quant[static_cast<std::size_t>(i)], rear100[i]) << i;
    }
    // Fixed quality 75: the library's own table, not the bank's.
    EXPECT_NE(f.quant[0], GetJpegQuantTable(200, 'f', 3)[0]);
}

// Two half-resolution slots on the white plane: it is scaled, stretched,
// remapped and gamma-remapped once, with slot 1's settings.
TEST_F(JpegRenditions, TwoHalfResolutionSlotsOnOnePlaneDoEachStepOnce) {
    ApplicationSettings s = baseSettings();
    // The two slots differ in brightness, contrast and level on purpose, so the traces show whose
    // remap was used and the data shows whose level was used.
    setGrey(s.images[kFrontImage1], kTypeJpegGrey, 5, 0, 60, 40, 1);
    setGrey(s.images[kFrontImage2], kTypeJpegGrey, 8, 0, 30, 70, 1);
    ASSERT_NO_FATAL_FAILURE(setUp(s, kFront1 | kFront2));
    postRaw('f', 9, chequeLines('f', 5));
    ASSERT_TRUE(imaging_->ProcessDocumentImage('f'));
    const auto one = take(BufQueId::Front1, InterThreadSem::Sem2Front1Avail);
    const auto two = take(BufQueId::Front2, InterThreadSem::Sem2Front2Avail);
    ASSERT_TRUE(one && two);
    EXPECT_EQ(tracedTimes("Scale White to 100 dpi"), 1);
    EXPECT_EQ(tracedTimes("Graylevel Stretch Half-Scale Rendition"), 1);
    EXPECT_EQ(tracedTimes("Brightness/Contrast 60/40 Remap Half-Scale Rendition #1"), 1);
    // This text is also part of the gamma line for slot 2, so a count of 0 rules out both steps at
    // once.
    EXPECT_EQ(tracedTimes("Remap Half-Scale Rendition #2"), 0) << "nor its gamma remap";
    EXPECT_EQ(tracedTimes("Gamma Remap Half-Scale Rendition #1"), 1);
    EXPECT_EQ(tracedTimes("Gamma Remap Half-Scale Rendition #2"), 0);
    const Decoded a = decodeRendition(one->data.data(), one->data.size());
    const Decoded b = decodeRendition(two->data.data(), two->data.size());
    ASSERT_TRUE(a.read && b.read);
    EXPECT_EQ(a.width, b.width);
    EXPECT_EQ(a.height, b.height);
    EXPECT_NE(one->data, two->data) << "each slot codes with its own level";
}

// A colour front: the colour JPEG is three components at the output
// resolution; the Group 4 image of the same document is byte for byte the
// same whatever brightness and contrast the colour and full-resolution slots
// use, because the planes they change are put back.
TEST_F(JpegRenditions, ColourAndFullResolutionContrastLeaveTheBitonalImageAlone) {
    std::vector<std::vector<uint8_t>> bitonal, colour, full;
    // The same document goes through twice, and only the contrast of the colour and
    // full-resolution slots changes between the passes.
    for (int contrast : {50, 60}) {
        SCOPED_TRACE(contrast);
        ApplicationSettings s = baseSettings();
        setGrey(s.images[kFrontImage1], kTypeColourJpeg, 5, 0, 50, contrast);
        setCcitt(s.images[kFrontImage2]);
        s.images[kFrontImage3].compressionType = kTypeHrJpegGrey;
        s.images[kFrontImage3].snippet.jpegCompression = 5;
        s.images[kFrontImage3].highResBrightness = 50;
        s.images[kFrontImage3].highResContrast = contrast;
        ASSERT_NO_FATAL_FAILURE(setUp(s, kFront1 | kFront2 | kFront3));
        postRaw('f', 3, chequeLines('f', 8, 7));
        ASSERT_TRUE(imaging_->ProcessDocumentImage('f'));
        const auto c = take(BufQueId::Front1, InterThreadSem::Sem2Front1Avail);
        const auto g4 = take(BufQueId::Front2, InterThreadSem::Sem2Front2Avail);
        const auto f = take(BufQueId::Front3, InterThreadSem::Sem2Front3Avail);
        ASSERT_TRUE(c && g4 && f);
        // If the colour image failed, the message gives its secondary code and the trace, since
        // the checks below would only say that it could not be read.
        ASSERT_EQ(packed(c->header.result), 0) << int(packed(c->header.secondaryCode)) << " " << tracesText();
        const Decoded d = decodeRendition(c->data.data(), c->data.size());
        ASSERT_TRUE(d.read);
        EXPECT_EQ(d.components, 3);
        EXPECT_EQ(d.density, 200);
        const Decoded hr = decodeRendition(f->data.data(), f->data.size());
        ASSERT_TRUE(hr.read);
        EXPECT_NEAR(d.width, hr.width, 1);
        EXPECT_NEAR(d.height, hr.height, 1);
        // The paper's tint: blue above red in the middle of the document.
        long red = 0, blue = 0;
        // Samples every seventh pixel of the middle half of the centre row, staying away from the
        // document's edges. A width of 1200 gives x from 300 up to 899. Pixels are three bytes,
        // red first and blue last.
        for (int x = d.width / 4; x < 3 * d.width / 4; x += 7) {
            const std::size_t at = (static_cast<std::size_t>(d.height / 2) * d.width + x) * 3;
            red += d.pixels[at];
            blue += d.pixels[at + 2];
        }
        EXPECT_GT(blue, red);
        bitonal.push_back(g4->data);
        colour.push_back(c->data);
        full.push_back(f->data);
    }
    ASSERT_EQ(bitonal.size(), 2u);
    EXPECT_EQ(bitonal[0], bitonal[1]);
    // Shows that the contrast really changed the other two renditions; without that, the equal
    // bitonal images above would prove nothing.
    EXPECT_NE(colour[0], colour[1]);
    EXPECT_NE(full[0], full[1]);
}

// Two colour slots on the front: both carry the one colour image remapped
// with slot 1's brightness and contrast, each coded with its own level and
// quality; their debug files differ only in the slot number, beside those of
// the full-resolution and half-resolution JPEGs.
TEST_F(JpegRenditions, TwoColourSlotsCodeOneRemappedImageEachItsOwnWay) {
    // Creating this folder switches on the debug files, one for each rendition, which are compared
    // with the queue items at the end.
    const auto temp = folder_.path() / "Quindle" / "bin" / "temp";
    std::filesystem::create_directories(temp);
    ApplicationSettings s = baseSettings();
    setGrey(s.images[kFrontImage1], kTypeColourJpeg, 5, 0, 60, 40);
    // Slot 2 asks for a clearly different 30/70 remap, so if it were applied the pixels would move
    // apart from those of slot 1.
    setGrey(s.images[kFrontImage2], kTypeColourJpeg, 9, 80, 30, 70);
    s.images[kFrontImage3].compressionType = kTypeHrJpegGrey;
    s.images[kFrontImage3].snippet.jpegCompression = 5;
    s.images[kFrontImage3].highResBrightness = s.images[kFrontImage3].highResContrast = 50;
    setGrey(s.images[kRearImage1], kTypeJpegGrey, 5, 0);
    ASSERT_NO_FATAL_FAILURE(setUp(s, kFront1 | kFront2 | kFront3 | kRear1));
    postRaw('f', 7, chequeLines('f', 9, 7));
    postRaw('r', 7, chequeLines('r', 9, 2));  // a front colour JPEG lights the rear's green
    ASSERT_TRUE(imaging_->ProcessDocumentImage('f'));
    ASSERT_TRUE(imaging_->ProcessDocumentImage('r'));
    const auto one = take(BufQueId::Front1, InterThreadSem::Sem2Front1Avail);
    const auto two = take(BufQueId::Front2, InterThreadSem::Sem2Front2Avail);
    const auto full = take(BufQueId::Front3, InterThreadSem::Sem2Front3Avail);
    const auto rear = take(BufQueId::Rear1, InterThreadSem::Sem2Rear1Avail);
    ASSERT_TRUE(one && two && full && rear);
    const Decoded a = decodeRendition(one->data.data(), one->data.size());
    const Decoded b = decodeRendition(two->data.data(), two->data.size());
    ASSERT_TRUE(a.read && b.read) << tracesText();
    EXPECT_EQ(a.components, 3);
    EXPECT_EQ(b.components, 3);
    // Equal sizes must be certain here, because the loop below uses one index for both pixel
    // arrays.
    ASSERT_EQ(a.width, b.width);
    ASSERT_EQ(a.height, b.height);
    EXPECT_NE(a.quant, b.quant) << "each slot's own level and quality";
    // The mean difference per colour sample, on a scale of 0 to 255. The slots use different
    // quantisation tables, so small coding differences are expected and the images cannot be
    // compared exactly.
    double difference = 0;
    for (std::size_t i = 0; i < a.pixels.size(); ++i) difference += std::abs(a.pixels[i] - b.pixels[i]);
    EXPECT_LT(difference / static_cast<double>(a.pixels.size()), 3.0) << "slot 2's own remap is not applied";
    EXPECT_EQ(tracedTimes("Brightness/Contrast 60/40 Remap Color Rendition #1"), 3) << "red, green and blue";
    EXPECT_EQ(tracedTimes("Remap Color Rendition #2"), 0);

    std::map<std::string, std::vector<uint8_t>> dumps;
    for (const auto& entry : std::filesystem::directory_iterator(temp)) {
        std::ifstream in(entry.path(), std::ios::binary);
        dumps[entry.path().filename().string()].assign(std::istreambuf_iterator<char>(in), {});
    }
    // Finds a debug file by its ending, since the start of the name is not known to the test. The
    // pointer refers to a key in the map and stays valid, because looking up existing names does
    // not move a map's entries.
    const auto named = [&](const std::string& ending) -> const std::string* {
        for (const auto& [name, bytes] : dumps)
            if (name.size() > ending.size() && name.compare(name.size() - ending.size(), ending.size(), ending) == 0)
                return &name;
        return nullptr;
    };
    const std::string* first = named("-front-color_jpeg1.tif");
    const std::string* second = named("-front-color_jpeg2.tif");
    ASSERT_TRUE(first && second) << dumps.size() << " debug files";
    // Drops the last five characters, 1.tif and 2.tif, so that what remains must be the same in
    // both names.
    EXPECT_EQ(first->substr(0, first->size() - 5), second->substr(0, second->size() - 5));
    EXPECT_EQ(dumps[*first], one->data);
    EXPECT_EQ(dumps[*second], two->data);
    ASSERT_TRUE(named("-front-fullres_jpeg3.tif"));
    EXPECT_EQ(dumps[*named("-front-fullres_jpeg3.tif")], full->data);
    ASSERT_TRUE(named("-rear-jpeg1.tif"));
    EXPECT_EQ(dumps[*named("-rear-jpeg1.tif")], rear->data);
}

// A colour JPEG too big for its item (quality 100 of a document that is all
// grain) fails as a coding error with no data; the document's other images
// arrive as ever.
TEST_F(JpegRenditions, AJpegThatOutgrowsItsItemFailsAloneAsACodingError) {
    ApplicationSettings s = baseSettings();
    setGrey(s.images[kFrontImage1], kTypeColourJpeg, 5, 100);
    setCcitt(s.images[kFrontImage2]);
    setGrey(s.images[kRearImage1], kTypeJpegGrey, 5, 0);
    ASSERT_NO_FATAL_FAILURE(setUp(s, kFront1 | kFront2 | kRear1));
    // A 9 by 4 inch document: its colour JPEG at quality 100 takes over two
    // megabytes, more than any rendition item.
    auto large = docs::makeDocument(docs::DocumentKind::BusinessCheque, 3);
    // Sizes are in tenths of an inch: 90 is 9 inches and 40 is 4 inches.
    large.lengthTenths = 90;
    large.widthTenths = 40;
    std::vector<uint8_t> grain = sideLines(large, 'f', 7);
    // A fixed seed gives the same grain on each run. The remainder is used instead of a library
    // distribution, whose results may differ between standard libraries.
    std::mt19937 random(3);
    for (uint8_t& pixel : grain)  // the paper only: the track stays dark
        if (pixel > 64) pixel = static_cast<uint8_t>(64 + random() % 192);
    // New values run from 64 to 64 + 191 = 255, so the noise stays within a byte and never falls
    // below the limit that separates the paper from the track.
    postRaw('f', 8, grain);
    postRaw('r', 8, chequeLines('r', 3, 2));
    ASSERT_TRUE(imaging_->ProcessDocumentImage('f'));
    ASSERT_TRUE(imaging_->ProcessDocumentImage('r'));
    const auto colour = take(BufQueId::Front1, InterThreadSem::Sem2Front1Avail);
    const auto g4 = take(BufQueId::Front2, InterThreadSem::Sem2Front2Avail);
    const auto rear = take(BufQueId::Rear1, InterThreadSem::Sem2Rear1Avail);
    ASSERT_TRUE(colour && g4 && rear);
    // A failure is reported in the item's header, with the document number still set, so the
    // consumer can match it to the document whose other images are good.
    EXPECT_EQ(packed(colour->header.result), kItemResultFailed);
    EXPECT_EQ(packed(colour->header.exceptionType), kImageExceptionFront);
    EXPECT_EQ(packed(colour->header.secondaryCode), kImageCodingError);
    EXPECT_EQ(packed(colour->header.dataLength), 0u);
    EXPECT_EQ(packed(colour->header.documentId), 8u);
    for (const Item* other : {&*g4, &*rear}) {
        EXPECT_EQ(packed(other->header.result), 0);
        EXPECT_EQ(packed(other->header.documentId), 8u);
        EXPECT_EQ(std::memcmp(other->data.data(), "II*", 4), 0);
    }
    EXPECT_TRUE(decodeRendition(rear->data.data(), rear->data.size()).read);
    // The queue must be empty after the one item has been taken: the failure may not be followed
    // by a second item for the same document.
    EXPECT_FALSE(queues_.openOldestBufQue(BufQueId::Front1)) << "one item for the document";
}

// Each failure is still one item in its slot, with no data.
TEST_F(JpegRenditions, FailuresArriveAsOneEmptyItemEach) {
    struct Case {
        const char* name;
        int allocationsBeforeFailure;  // -1: none fail
        int32_t frontImage1;
        uint8_t secondary;
    };
    // The full-resolution copy is the first allocation after the document
    // image's; a half-resolution JPEG of a plane the side does not capture has
    // no bitmap to code.
    int documentAllocations = 0;
    {
        ApplicationSettings s = baseSettings();
        setCcitt(s.images[kFrontImage1]);
        s.images[kFrontImage3].compressionType = kTypeHrJpegGrey;
        s.images[kFrontImage3].highResBrightness = s.images[kFrontImage3].highResContrast = 50;
        ASSERT_NO_FATAL_FAILURE(setUp(s, kFront1 | kFront3));
        // Measures how many image allocations one document takes when the full-resolution slot is
        // at 50/50. The number is not written into the test, so a change in how the document image
        // is allocated does not break it.
        const uint64_t before = ImageAllocationCount();
        postRaw('f', 1, chequeLines('f', 2));
        ASSERT_TRUE(imaging_->ProcessDocumentImage('f'));
        documentAllocations = static_cast<int>(ImageAllocationCount() - before);
        ASSERT_TRUE(take(BufQueId::Front1, InterThreadSem::Sem2Front1Avail));
        ASSERT_TRUE(take(BufQueId::Front3, InterThreadSem::Sem2Front3Avail));
    }
    for (const Case& c : {Case{"full-resolution copy not allocated", 0, kTypeCcittGrey, kImageNoMemory},
                          Case{"nothing to code", -1, kTypeJpegBlueInverted, kImageCodingError}}) {
        SCOPED_TRACE(c.name);
        // The settings are built afresh for each case, so nothing is left over from the one
        // before. At 70/70 the full-resolution slot needs its own copy of the plane, which is the
        // allocation made to fail in the first case.
        ApplicationSettings s = baseSettings();
        if (c.frontImage1 == kTypeCcittGrey)
            setCcitt(s.images[kFrontImage1]);
        else
            setGrey(s.images[kFrontImage1], c.frontImage1, 5, 0);
        s.images[kFrontImage3].compressionType = kTypeHrJpegGrey;
        s.images[kFrontImage3].highResBrightness = 70;
        s.images[kFrontImage3].highResContrast = 70;
        ASSERT_NO_FATAL_FAILURE(setUp(s, kFront1 | kFront3));
        // Armed only after setUp, so the allocations made there are not counted. If a document
        // takes n allocations, those succeed and the next one fails.
        if (c.allocationsBeforeFailure >= 0) failImageAllocationsAfter(documentAllocations + c.allocationsBeforeFailure);
        postRaw('f', 2, chequeLines('f', 2));
        ASSERT_TRUE(imaging_->ProcessDocumentImage('f'));
        // Switched off right after processing, before any check that could end the test.
        failImageAllocationsAfter(-1);
        const auto one = take(BufQueId::Front1, InterThreadSem::Sem2Front1Avail);
        const auto three = take(BufQueId::Front3, InterThreadSem::Sem2Front3Avail);
        ASSERT_TRUE(one && three);
        // The expected code tells which slot fails: no memory hits the full-resolution image in
        // slot 3, a coding error the half-resolution one in slot 1. The other slot must be good in
        // both cases.
        const Item& failed = c.secondary == kImageNoMemory ? *three : *one;
        const Item& good = c.secondary == kImageNoMemory ? *one : *three;
        EXPECT_EQ(packed(failed.header.result), kItemResultFailed);
        EXPECT_EQ(packed(failed.header.exceptionType), kImageExceptionFront);
        EXPECT_EQ(packed(failed.header.secondaryCode), c.secondary);
        EXPECT_EQ(packed(failed.header.dataLength), 0u);
        EXPECT_EQ(packed(good.header.result), 0);
        EXPECT_GT(packed(good.header.dataLength), 512u);
        EXPECT_FALSE(queues_.openOldestBufQue(BufQueId::Front1)) << "one item per slot";
    }
    // Counted over both cases: the line appears when the copy is missing and not in the second
    // case, where the copy is available.
    EXPECT_EQ(tracedTimes("70/70 Brightness/Contrast - No Remap for HRJPEG Rendition #3"), 1) << "the plane is not remapped without its copy";
}

// The bitmaps: an 8-bit grey one in the first bitmap queue, a 24-bit colour
// one in slot 1 in place of the grey one (whose queue gets an empty item).
TEST_F(JpegRenditions, GreyAndColourBitmaps) {
    for (bool colourBmp : {false, true}) {
        SCOPED_TRACE(colourBmp);
        ApplicationSettings s = baseSettings();
        s.images[kFrontImage1].compressionType = colourBmp ? kTypeColourBmp : 0;
        // The grey bitmap is asked for through the kFrontColour entry of the settings, but it
        // arrives in the FrontBMP queue.
        s.images[kFrontColour].compressionType = kTypeBmp;
        if (!colourBmp) setCcitt(s.images[kFrontImage1]);
        ASSERT_NO_FATAL_FAILURE(setUp(s, kFront1 | kFrontGreyBmp));
        postRaw('f', 6, chequeLines('f', 4, colourBmp ? 7 : 0));
        ASSERT_TRUE(imaging_->ProcessDocumentImage('f'));
        const auto slot1 = take(BufQueId::Front1, InterThreadSem::Sem2Front1Avail);
        ASSERT_TRUE(slot1);
        // The grey bitmap's queue is signalled in both passes, so a consumer waiting on it wakes
        // up even when its item is empty.
        const auto grey = take(BufQueId::FrontBMP, InterThreadSem::Sem2FrontBmp1Avail);
        ASSERT_TRUE(grey);
        const Item& bmp = colourBmp ? *slot1 : *grey;
        EXPECT_EQ(colourBmp, grey->data.empty()) << "with the colour bitmap, an empty item in the grey one's queue";
        EXPECT_EQ(packed(grey->header.result), 0);
        ASSERT_GT(bmp.data.size(), 54u);
        EXPECT_EQ(std::memcmp(bmp.data.data(), "BM", 2), 0);
        EXPECT_EQ(bmp.dpi, 0u);
        BmpFileHeader file{};
        BmpInfoHeader info{};
        // The headers are copied out because the bytes in the vector need not be aligned for them.
        // Together they take 54 bytes, which was checked above.
        std::memcpy(&file, bmp.data.data(), sizeof file);
        std::memcpy(&info, bmp.data.data() + sizeof file, sizeof info);
        EXPECT_EQ(packed(file.fileSize), bmp.data.size());
        EXPECT_EQ(packed(info.bitsPerPixel), colourBmp ? 24 : 8);
        // An 8-bit bitmap has a palette of 256 entries of four bytes between the headers and the
        // pixels, so its pixels start at 1078.
        EXPECT_EQ(packed(file.pixelOffset), colourBmp ? 54u : 54u + 1024u);
        // Rows are padded to four bytes: a width of 1201 gives 1204 in grey, and 3603 padded to
        // 3604 in colour. The height is taken as absolute because a bitmap stored from the top
        // down has a negative one.
        const uint32_t row = (static_cast<uint32_t>(info.width) * (colourBmp ? 3 : 1) + 3) & ~3u;
        EXPECT_EQ(packed(info.imageSize), row * static_cast<uint32_t>(std::abs(info.height)));
        // The colour bitmap keeps the camera's resolution.
        EXPECT_NEAR(info.xPelsPerMeter / 39.37, colourBmp ? 300 : 200, 1);
    }
}

// Each side's thread keeps its document image and the buffers planes are
// kept aside in from one document to the next: a short document after a
// longer one gets every rendition byte for byte as on fresh buffers.
TEST_F(JpegRenditions, ADocumentAfterALongerOneGetsTheSameRenditions) {
    ApplicationSettings s = baseSettings();
    setGrey(s.images[kFrontImage1], kTypeColourJpeg, 5, 0, 50, 60);
    setCcitt(s.images[kFrontImage2]);
    s.images[kFrontImage3].compressionType = kTypeHrJpegGrey;
    s.images[kFrontImage3].snippet.jpegCompression = 5;
    s.images[kFrontImage3].highResBrightness = 50;
    s.images[kFrontImage3].highResContrast = 60;
    s.images[kFrontColour].compressionType = kTypeBmp;
    // Stretch, brightness and contrast are all in use here, so the rear's planes also go through
    // the steps that change them.
    setGrey(s.images[kRearImage1], kTypeJpegGrey, 5, 0, 40, 60, 1);
    setCcitt(s.images[kRearImage2]);
    ASSERT_NO_FATAL_FAILURE(setUp(s, kFront1 | kFront2 | kFront3 | kFrontGreyBmp | kRear1 | kRear2));
    // Sets the length in tenths of an inch: 60 is a 6-inch document and 85 one of 8.5 inches.
    const auto cheque = [](uint32_t seed, uint16_t lengthTenths) {
        docs::DocumentSpec spec = docs::makeDocument(docs::DocumentKind::PersonalCheque, seed);
        spec.lengthTenths = lengthTenths;
        return spec;
    };
    const Output outputs[] = {
        {BufQueId::Front1, InterThreadSem::Sem2Front1Avail},     {BufQueId::Front2, InterThreadSem::Sem2Front2Avail},
        {BufQueId::Front3, InterThreadSem::Sem2Front3Avail},     {BufQueId::FrontBMP, InterThreadSem::Sem2FrontBmp1Avail},
        {BufQueId::Rear1, InterThreadSem::Sem2Rear1Avail},       {BufQueId::Rear2, InterThreadSem::Sem2Rear2Avail},
    };
    const auto document = [&](uint32_t id, const docs::DocumentSpec& spec) {
        return renditionsOf(id, sideLines(spec, 'f', 7), sideLines(spec, 'r', 2), outputs);
    };
    // The order matters: the longer document has to come between the two equal ones, so that it
    // leaves its lines in the kept buffers. The document numbers differ, but they are in the item
    // headers and not in the data compared.
    const auto fresh = document(1, cheque(3, 60));
    const auto longer = document(2, cheque(4, 85));
    const auto again = document(3, cheque(3, 60));
    ASSERT_EQ(fresh.size(), std::size(outputs));
    ASSERT_EQ(longer.size(), std::size(outputs));
    ASSERT_EQ(again.size(), std::size(outputs));
    for (std::size_t i = 0; i < fresh.size(); ++i) {
        EXPECT_EQ(fresh[i], again[i]) << "output " << i;
        // The longer document must really give other data; otherwise, equal results before and
        // after it would say nothing about leftovers.
        EXPECT_NE(fresh[i], longer[i]) << "output " << i;
    }
}

// A colour plane nothing reads is not made, and the colour planes come
// straight from the raw item; dumping the step images makes every lit plane
// from a copy of the lines, step by step. The renditions are the same either
// way, when the framing searches the white plane and when it searches the
// colour planes (the rear's green is then read).
TEST_F(JpegRenditions, RenditionsAreTheSameWhenEveryPlaneIsMadeStepByStep) {
    const auto temp = folder_.path() / "Quindle" / "bin" / "temp";
    const Output outputs[] = {
        {BufQueId::Front1, InterThreadSem::Sem2Front1Avail}, {BufQueId::Front2, InterThreadSem::Sem2Front2Avail},
        {BufQueId::Rear1, InterThreadSem::Sem2Rear1Avail},   {BufQueId::Rear2, InterThreadSem::Sem2Rear2Avail},
    };
    const std::vector<uint8_t> front = chequeLines('f', 12, 7), rear = chequeLines('r', 12, 2);
    for (const int32_t framing : {1, 0}) {
        SCOPED_TRACE(framing);
        ApplicationSettings s = baseSettings();
        s.frontCamera.FramingAlgorithm = s.rearCamera.FramingAlgorithm = framing;
        setGrey(s.images[kFrontImage1], kTypeColourJpeg, 5, 0, 50, 60);
        setCcitt(s.images[kFrontImage2]);
        setGrey(s.images[kRearImage1], kTypeJpegGrey, 5, 0);
        setCcitt(s.images[kRearImage2]);
        ASSERT_NO_FATAL_FAILURE(setUp(s, kFront1 | kFront2 | kRear1 | kRear2));
        // Run while the temp folder does not exist, so no step images are written. The folder is
        // created only after this run, and the same lines are then processed again under the same
        // settings.
        const auto direct = renditionsOf(1, front, rear, outputs);
        std::filesystem::create_directories(temp);
        const auto stepByStep = renditionsOf(1, front, rear, outputs);
        // Removed again so that the next framing setting also starts with a run without step
        // images.
        std::filesystem::remove_all(temp);
        ASSERT_EQ(direct.size(), std::size(outputs));
        ASSERT_EQ(stepByStep.size(), std::size(outputs));
        for (std::size_t i = 0; i < direct.size(); ++i) EXPECT_EQ(direct[i], stepByStep[i]) << "output " << i;
    }
}

// A document fed turned is rebuilt turned by 180 degrees: the rebuilt JPEGs
// are the image thread's turned round, and they are coded under the JPEG lock.
TEST_F(JpegRenditions, TheTurnedRebuildMatchesTheJpegsTurnedRound) {
    ApplicationSettings s = baseSettings();
    setGrey(s.images[kFrontImage1], kTypeJpegGrey, 5, 0);
    s.images[kFrontImage3].compressionType = kTypeHrJpegGrey;
    s.images[kFrontImage3].snippet.jpegCompression = 5;
    setCcitt(s.images[kRearImage1]);
    s.AutoFlip = s.AutoRotate = 1;
    // Turning has to be switched on in the queue plan as well as in the settings: the last
    // argument sets it for the queues, which must hold the saved image that the rebuild works
    // from.
    ASSERT_NO_FATAL_FAILURE(setUp(s, kFront1 | kFront3 | kRear1, true));
    postRaw('f', 12, chequeLines('f', 12));
    ASSERT_TRUE(imaging_->ProcessDocumentImage('f'));
    const auto half = take(BufQueId::Front1, InterThreadSem::Sem2Front1Avail);
    const auto full = take(BufQueId::Front3, InterThreadSem::Sem2Front3Avail);
    ASSERT_TRUE(half && full);
    const uint8_t* saved = queues_.openOldestBufQue(BufQueId::FrontFlipRotate);
    ASSERT_NE(saved, nullptr);
    std::array<RebuiltRendition, 3> out;
    TcResult r;
    // The lock is taken before the thread starts, so the rebuild cannot get past it before the
    // check below.
    imaging_->JpegLock().enter();
    std::atomic<bool> done{false};
    std::thread rebuild([&] {
        r = imaging_->RecompressFlipRotate(saved, 'f', true, out);
        done = true;
    });
    // Gives the rebuild time to finish if it ignored the lock. On a slow machine the check can
    // miss such a fault, but it cannot fail a rebuild that waits properly.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(done.load()) << "the rebuild waits for the JPEG lock";
    // Must come before the join: the rebuild needs the lock to finish, so joining first would hang
    // the test.
    imaging_->JpegLock().leave();
    rebuild.join();
    // The saved item stays open until the thread has ended, because the rebuild reads from it.
    // After the join the result can also be read without a lock.
    queues_.closeOldestBufQue(BufQueId::FrontFlipRotate);
    queues_.freeOldestBufQue(BufQueId::FrontFlipRotate);
    ASSERT_TRUE(r.isClean()) << int(r.secondary);
    // Slot 2 was not requested, so its place in the output stays empty; indices 0 and 2 hold slots
    // 1 and 3.
    EXPECT_EQ(out[1].bytes, 0u);
    for (auto [index, item] : {std::pair{0, &*half}, std::pair{2, &*full}}) {
        SCOPED_TRACE(index);
        const RebuiltRendition& o = out[static_cast<std::size_t>(index)];
        ASSERT_GT(o.bytes, 512u);
        const Decoded normal = decodeRendition(item->data.data(), item->data.size());
        const Decoded turned = decodeRendition(o.buffer.get(), o.bytes);
        ASSERT_TRUE(normal.read && turned.read);
        ASSERT_EQ(turned.width, normal.width);
        ASSERT_EQ(turned.height, normal.height);
        long difference = 0, count = 0;
        for (int y = 2; y < normal.height - 2; ++y)
            for (int x = 2; x < normal.width - 2; ++x) {
                // A half turn sends (x, y) to (width - 1 - x, height - 1 - y): in an image of 600
                // by 275, (2, 2) is compared with (597, 272). The two-pixel border is left out of
                // the comparison.
                difference += std::abs(normal.at(x, y) - turned.at(normal.width - 1 - x, normal.height - 1 - y));
                ++count;
            }
        // The turned image is coded separately, and its 8 by 8 blocks may fall differently on the
        // picture, so a small mean difference in grey levels is allowed.
        EXPECT_LT(static_cast<double>(difference) / count, 4.0);
        // Unlocks the full capacity and not just the bytes used, while the buffer still belongs to
        // out.
        UnlockBuffer(o.buffer.get(), o.capacity);
    }
}

}  // namespace jpeg_renditions
}  // namespace kvmgr
