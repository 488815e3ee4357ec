// Every document's bitonal images through ZQ against the simulated scanner:
// the Group 4 TIFFs of the front and rear image events, framed, straightened,
// cropped and upright, set beside the renders the scanner imaged.
#include <tiffio.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "managers/controller/commands/device_opcodes.h"
#include "platform/ini_file.h"
#include "sim/documents/document_render.h"
#include "sim/documents/pixel_loops.h"
#include "sim/usb_scanner/document_imaging.h"
#include "sim/usb_scanner/scenario.h"
#include "tests/scanner_session.h"
#include "tests/support/image_decoding.h"

namespace e2e {
namespace bitonal {

namespace docs = sim::documents;

constexpr int kDpi = 200;

struct Images {
    struct Seen {
        int32_t docId = 0;
        std::vector<uint8_t> front, rear;
        int events = 0;
    };
    std::mutex lock;
    std::vector<Seen> documents;
    std::vector<long> completions;        // DocCompleteDevInfo of each DocComplete
    std::vector<std::string> exceptions;  // the code of each ExceptionInProgress
    // Of each DocComplete, the exception whose flush it came in (1 for the
    // first ExceptionInProgress), 0 outside an exception.
    std::vector<std::size_t> completionExceptions;
    bool inException = false;
    // Caller holds the lock.
    void clear() {
        documents.clear();
        completions.clear();
        exceptions.clear();
        completionExceptions.clear();
        inException = false;
    }
    static Images& instance() {
        static Images images;
        return images;
    }
    std::vector<Seen> seen() {
        std::lock_guard<std::mutex> guard(lock);
        return documents;
    }
};

std::vector<uint8_t> copyOf(const void* address, int32_t size) {
    if (address == nullptr || size <= 0) return {};
    const auto* bytes = static_cast<const uint8_t*>(address);
    return {bytes, bytes + size};
}

void onRead(PrandekHandle* h) {
    EventRecorder::instance().note("DocReadComplete");
    ZQDocAccept(h);
    setZQpStkPocket(h, 1);
    setZQpImgOptions(h, 0x4F);
    ZQDocProcess(h);
}

void onImage(PrandekHandle* h) {
    {
        // The front and the rear come in events of their own.
        std::lock_guard<std::mutex> guard(Images::instance().lock);
        auto& documents = Images::instance().documents;
        const int32_t docId = getZQimgDocId(h);
        auto d = std::find_if(documents.begin(), documents.end(), [&](const auto& s) { return s.docId == docId; });
        if (d == documents.end()) d = documents.insert(documents.end(), {docId, {}, {}});
        if (getZQimg1FrontSize(h) > 0) d->front = copyOf(getZQimg1FrontPtr(h), getZQimg1FrontSize(h));
        if (getZQimg1RearSize(h) > 0) d->rear = copyOf(getZQimg1RearPtr(h), getZQimg1RearSize(h));
        ++d->events;
    }
    EventRecorder::instance().note("DocImageComplete");
}

void onComplete(PrandekHandle* h) {
    {
        std::lock_guard<std::mutex> guard(Images::instance().lock);
        Images& images = Images::instance();
        images.completions.push_back(getZQcDocCompleteDevInfo(h));
        images.completionExceptions.push_back(images.inException ? images.exceptions.size() : 0);
    }
    EventRecorder::instance().note("DocComplete");
}

void onException(PrandekHandle* h) {
    {
        char code[32] = {};
        getZQepExceptionCode(h, code, sizeof code);
        std::lock_guard<std::mutex> guard(Images::instance().lock);
        Images::instance().exceptions.push_back(code);
        Images::instance().inException = true;
    }
    EventRecorder::instance().note("ExceptionInProgress");
}

void onExceptionComplete(PrandekHandle*) {
    {
        std::lock_guard<std::mutex> guard(Images::instance().lock);
        Images::instance().inException = false;
    }
    EventRecorder::instance().note("ExceptionComplete");
}

#define IMAGES_NOTE(name) [](PrandekHandle*) { EventRecorder::instance().note(name); }
ZQCallbackTable imageCallbacks() {
    ZQCallbackTable t{};
    t.size = ZQ_CALLBACK_TABLE_SIZE;
    t.DocComplete = onComplete;
    t.DocImageComplete = onImage;
    t.DocReadComplete = onRead;
    t.ExceptionComplete = onExceptionComplete;
    t.ExceptionInProgress = onException;
    t.FlowStopped = IMAGES_NOTE("FlowStopped");
    t.HopperEmpty = IMAGES_NOTE("HopperEmpty");
    t.Idle = IMAGES_NOTE("Idle");
    t.PoweredUp = IMAGES_NOTE("PoweredUp");
    t.ReadyToProcess = IMAGES_NOTE("ReadyToProcess");
    t.Warning = IMAGES_NOTE("Warning");
    return t;
}
#undef IMAGES_NOTE

using zqtest::DecodedTiff;

DecodedTiff decode(const std::filesystem::path& scratch, const std::vector<uint8_t>& bytes) {
    return zqtest::decodeTiff(scratch, bytes.data(), bytes.size());
}

// Which pixels of a compared width x height area an image marks: those
// more than `edge` pixels inside the area whose value (rows `stride` apart)
// lies in [from, to).
struct Marks {
    const uint8_t* pixels;
    int stride, edge, from, to;
};
Marks tiffBlack(const DecodedTiff& t, int edge = 0) { return {t.black.data(), static_cast<int>(t.width), edge, 1, 256}; }
Marks renderBelow(const docs::GreyImage& render, int level) { return {render.pixels.data(), render.width, 0, 0, level}; }

SIM_PIXEL_LOOP void markPixels(const Marks& m, int width, int height, uint8_t* mask) {
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const int v = m.pixels[static_cast<std::size_t>(y) * m.stride + x];
            mask[static_cast<std::size_t>(y) * width + x] = x >= m.edge && y >= m.edge && x < width - m.edge &&
                                                            y < height - m.edge && v >= m.from && v < m.to;
        }
}

// The marked pixels of a width x height area, row after row.
std::vector<uint8_t> maskOf(int width, int height, const Marks& marks) {
    std::vector<uint8_t> mask = sim::pixelBuffer(static_cast<std::size_t>(width) * height);
    markPixels(marks, width, height, mask.data());
    return mask;
}

// dilated's two passes: `rows` (cleared) gets the mask grown along the
// rows, `out` (cleared) that grown down the columns.
SIM_PIXEL_LOOP void dilate(const uint8_t* mask, int width, int height, int reach, uint8_t* rows, uint8_t* out) {
    for (int y = 0; y < height; ++y) {
        const uint8_t* in = mask + static_cast<std::size_t>(y) * width;
        uint8_t* to = rows + static_cast<std::size_t>(y) * width;
        for (int x = 0; x < width; ++x)
            if (in[x]) {
                const int last = x + reach < width - 1 ? x + reach : width - 1;
                for (int k = x - reach > 0 ? x - reach : 0; k <= last; ++k) to[k] = 1;
            }
    }
    for (int y = 0; y < height; ++y) {
        const uint8_t* in = rows + static_cast<std::size_t>(y) * width;
        const int last = y + reach < height - 1 ? y + reach : height - 1;
        for (int k = y - reach > 0 ? y - reach : 0; k <= last; ++k) {
            uint8_t* to = out + static_cast<std::size_t>(k) * width;
            for (int x = 0; x < width; ++x) to[x] |= in[x];
        }
    }
}

// The mask grown by `reach` pixels each way (a square of 2 reach + 1): along
// the rows, then down the columns.
std::vector<uint8_t> dilated(const std::vector<uint8_t>& mask, int width, int height, int reach) {
    std::vector<uint8_t> rows = sim::pixelBuffer(mask.size()), out = sim::pixelBuffer(mask.size());
    dilate(mask.data(), width, height, reach, rows.data(), out.data());
    return out;
}

// How many pixels are marked, and how many of them also near.
SIM_PIXEL_LOOP void countNear(const uint8_t* marked, const uint8_t* near, std::size_t n, long& count, long& found) {
    for (std::size_t i = 0; i < n; ++i) {
        count += marked[i];
        found += marked[i] & near[i];
    }
}

// Share of the marked pixels of `from` that have a marked pixel of `to`
// within `reach` pixels, inside the width x height area.
double nearShare(int width, int height, const Marks& from, const Marks& to, int reach) {
    const std::vector<uint8_t> marked = maskOf(width, height, from);
    const std::vector<uint8_t> near = dilated(maskOf(width, height, to), width, height, reach);
    long count = 0, found = 0;
    countNear(marked.data(), near.data(), marked.size(), count, found);
    return count == 0 ? 1.0 : static_cast<double>(found) / count;
}

// The weights of each output pixel's sources along one axis: output o
// reads `count[o]` sources from `first[o]`, with the weights from
// weights[start[o]], which add up to total[o].
struct Taps {
    std::vector<int> first, count, start, total, weights;
};

// Each source row reduced across: rows[k][x] for the output pixels x.
SIM_PIXEL_LOOP void reduceAcross(const uint8_t* seen, int seenWidth, int seenHeight, int outWidth, const int* first,
                                 const int* count, const int* start, const int* weights, int64_t* rows) {
    for (int k = 0; k < seenHeight; ++k) {
        const uint8_t* in = seen + static_cast<std::size_t>(k) * seenWidth;
        int64_t* to = rows + static_cast<std::size_t>(k) * outWidth;
        for (int x = 0; x < outWidth; ++x) {
            int64_t sum = 0;
            for (int j = 0; j < count[x]; ++j) sum += int64_t{weights[start[x] + j]} * in[first[x] + j];
            to[x] = sum;
        }
    }
}

// The reduced rows reduced down, each pixel rounded half away from zero (as
// std::lround) from its weighted sum.
SIM_PIXEL_LOOP void reduceDown(const int64_t* rows, int outWidth, int outHeight, const int* first, const int* count,
                               const int* start, const int* weights, const int* total, const int* acrossTotal,
                               uint8_t* out) {
    for (int y = 0; y < outHeight; ++y)
        for (int x = 0; x < outWidth; ++x) {
            int64_t sum = 0;
            for (int k = 0; k < count[y]; ++k)
                sum += weights[start[y] + k] * rows[static_cast<std::size_t>(first[y] + k) * outWidth + x];
            const int64_t weight = int64_t{total[y]} * acrossTotal[x];
            out[static_cast<std::size_t>(y) * outWidth + x] = static_cast<uint8_t>((2 * sum + weight) / (2 * weight));
        }
}

// The render the cameras imaged (240 dpi) reduced to `dpi` by area: what a
// faithful scan of the document holds. A render made at `dpi` itself is not
// that: its text is sized and advanced in whole pixels of its own resolution,
// so a line of it drifts a pixel or two from the same line imaged at 240 dpi.
docs::GreyImage scannedRender(const docs::DocumentSpec& spec, docs::Side side, int dpi) {
    const docs::GreyImage seen = docs::renderSide(spec, side, 240);
    docs::GreyImage out;
    out.dpi = dpi;
    out.width = seen.width * dpi / 240;
    out.height = seen.height * dpi / 240;
    out.pixels = sim::pixelBuffer(static_cast<std::size_t>(out.width) * out.height);
    // Along one axis, in units of 1 / (240 dpi) inch: output pixel o spans
    // [240 o, 240 (o + 1)), source pixel k [dpi k, dpi (k + 1)). The weights
    // of each output pixel's sources, exact integers; the two axes apply in
    // turn.
    const auto taps = [&](int outputs, int sources) {
        Taps t;
        for (int o = 0; o < outputs; ++o) {
            t.first.push_back(o * 240 / dpi);
            t.start.push_back(static_cast<int>(t.weights.size()));
            int total = 0;
            for (int k = t.first.back(); k < sources && k * dpi < (o + 1) * 240; ++k) {
                const int w = std::min((o + 1) * 240, (k + 1) * dpi) - std::max(o * 240, k * dpi);
                t.weights.push_back(w);
                total += w;
            }
            t.count.push_back(static_cast<int>(t.weights.size()) - t.start.back());
            t.total.push_back(total);
        }
        return t;
    };
    const Taps across = taps(out.width, seen.width), down = taps(out.height, seen.height);
    std::vector<int64_t> rows = sim::pixelBuffer<int64_t>(static_cast<std::size_t>(seen.height) * out.width);
    reduceAcross(seen.pixels.data(), seen.width, seen.height, out.width, across.first.data(), across.count.data(),
                 across.start.data(), across.weights.data(), rows.data());
    reduceDown(rows.data(), out.width, out.height, down.first.data(), down.count.data(), down.start.data(),
               down.weights.data(), down.total.data(), across.total.data(), out.pixels.data());
    return out;
}

std::vector<std::string> exceptionsSeen() {
    std::lock_guard<std::mutex> guard(Images::instance().lock);
    return Images::instance().exceptions;
}

class ScannerImages : public ScannerSession {
protected:
    void getReady(const std::string& imageIni) {
        scanner().loadHopper({});
        ASSERT_NO_FATAL_FAILURE(open());
        {
            std::lock_guard<std::mutex> guard(Images::instance().lock);
            Images::instance().clear();
        }
        const ZQCallbackTable table = imageCallbacks();
        ASSERT_EQ(ZQSetCallBacks(handle_, &table), 0);
        ASSERT_NO_FATAL_FAILURE(readyWithImages(imageIni, "1", trackKeys_));
    }
    // Further "Device.ini" [Track] keys of a fixture.
    std::map<std::string, std::string> trackKeys_;
    void scan(const std::vector<sim::HopperDocument>& hopper) {
        EventRecorder::instance().clear();
        scanner().loadHopper(hopper);
        ASSERT_EQ(ZQFlowStart(handle_, 0), 0);
        // Each document's images are drawn, compressed and decoded whole,
        // which under the thread sanitizer on a busy host takes seconds a
        // document: the bound grows with the batch.
        const auto limit = std::max(std::chrono::duration_cast<std::chrono::milliseconds>(kStepLimit),
                                    std::chrono::milliseconds(20000 * static_cast<int64_t>(hopper.size())));
        ASSERT_TRUE(EventRecorder::instance().waitFor("HopperEmpty", 1, limit))
            << ::testing::PrintToString(EventRecorder::instance().events());
        ASSERT_TRUE(EventRecorder::instance().waitFor("DocComplete", hopper.size(), limit))
            << ::testing::PrintToString(EventRecorder::instance().events()) << " exceptions "
            << ::testing::PrintToString(exceptionsSeen());
    }
};

std::vector<sim::HopperDocument> cheques(std::size_t n, const std::vector<double>& skews) {
    std::vector<sim::HopperDocument> out;
    for (std::size_t i = 0; i < n; ++i) {
        auto cheque = docs::makeDocument(docs::DocumentKind::PersonalCheque, 300 + static_cast<uint32_t>(i));
        sim::HopperDocument d{cheque, {}};
        d.faults.pose.skewDegrees = skews[i % skews.size()];
        out.push_back(d);
    }
    return out;
}

TEST_F(ScannerImages, GroupFourTiffsOfEachSideMatchTheirRenders) {
    ASSERT_NO_FATAL_FAILURE(getReady("[GENERAL]\n200DPI=1\n[FRONTIMG1]\nCOMPRESSIONTYPE=2\n[REARIMG1]\nCOMPRESSIONTYPE=2\n"));
    const auto hopper = cheques(10, {0.0, 2.0, 0.0, -5.0, 0.0, 3.5, 0.0, -1.5, 5.0, 0.0});
    ASSERT_NO_FATAL_FAILURE(scan(hopper));
    const auto seen = Images::instance().seen();
    ASSERT_EQ(seen.size(), hopper.size());
    for (std::size_t i = 0; i < seen.size(); ++i) {
        const double skew = hopper[i].faults.pose.skewDegrees;
        for (const auto side : {docs::Side::Front, docs::Side::Rear}) {
            SCOPED_TRACE(::testing::Message() << "document " << i << " skew " << skew << " side "
                                              << (side == docs::Side::Front ? "front" : "rear"));
            const auto& bytes = side == docs::Side::Front ? seen[i].front : seen[i].rear;
            ASSERT_GT(bytes.size(), 512u);
            const DecodedTiff t = decode(write_ / "image.tif", bytes);
            ASSERT_TRUE(t.read);
            EXPECT_EQ(t.compression, COMPRESSION_CCITTFAX4);
            EXPECT_EQ(t.strips, 1u);
            EXPECT_GE(t.stripOffset, 512u);
            EXPECT_FLOAT_EQ(t.xResolution, 200.0f);
            const docs::GreyImage render = scannedRender(hopper[i].spec, side, kDpi);
            const int slack = skew != 0 ? 4 : 2;
            EXPECT_GE(static_cast<int>(t.width), render.width - slack);
            EXPECT_LE(static_cast<int>(t.width), render.width + 7 + slack);
            EXPECT_NEAR(static_cast<int>(t.height), render.height, slack);
            const int w = std::min<int>(t.width, render.width), h = std::min<int>(t.height, render.height);
            // A straightened document's outermost pixels blend paper and track.
            const int edge = skew != 0 ? 4 : 0;
            EXPECT_GE(nearShare(w, h, tiffBlack(t, edge), renderBelow(render, docs::kPaperDarkest), 2), 0.99);
            EXPECT_GE(nearShare(w, h, renderBelow(render, 64), tiffBlack(t), 2), 0.95);
        }
    }
}

// The angle in degrees of a ruled line near row `expected` of an image: the
// middle row of its black pixels, column by column from `from` to the
// width less `from`, fitted by least squares. NaN when the line is missing
// in more than a tenth of the columns.
double ruledLineDegrees(const DecodedTiff& t, int expected, int from) {
    const int to = static_cast<int>(t.width) - from;
    double n = 0, sx = 0, sy = 0, sxx = 0, sxy = 0;
    for (int x = from; x < to; ++x) {
        double rows = 0, count = 0;
        for (int y = std::max(0, expected - 15); y < std::min<int>(t.height, expected + 20); ++y)
            if (t.at(x, y)) {
                rows += y;
                ++count;
            }
        if (count == 0) continue;
        const double y = rows / count;
        n += 1;
        sx += x;
        sy += y;
        sxx += static_cast<double>(x) * x;
        sxy += x * y;
    }
    if (n <= 0.9 * (to - from)) return std::nan("");
    return std::atan((n * sxy - sx * sy) / (n * sxx - sx * sx)) * 180.0 / M_PI;
}

// A line 0.02 inch thick, 1.5 inches below the top, 0.3 inch from either end.
constexpr int32_t kLineTop = 1500, kLineThickness = 20, kLineInset = 300;

std::vector<sim::HopperDocument> ruledCheques(const std::vector<double>& skews, std::vector<docs::Side> sides) {
    std::vector<sim::HopperDocument> hopper;
    for (const double skew : skews) {
        auto cheque = docs::makeDocument(docs::DocumentKind::PersonalCheque, 400 + static_cast<uint32_t>(hopper.size()));
        cheque.fields.clear();
        const int32_t length = cheque.lengthTenths * docs::kMilsPerTenth;
        for (const docs::Side side : sides)
            cheque.fields.push_back({side, {kLineInset, kLineTop, length - 2 * kLineInset, kLineThickness}, {}});
        hopper.push_back({cheque, {}});
        hopper.back().faults.pose.skewDegrees = skew;
    }
    return hopper;
}

// A ruled line across a skewed cheque comes out level: the rows of its black
// pixels, column by column, fit a line within 0.2 degrees of the horizontal.
TEST_F(ScannerImages, ARuledLineOfASkewedChequeComesOutLevel) {
    ASSERT_NO_FATAL_FAILURE(getReady("[GENERAL]\n200DPI=1\n[FRONTIMG1]\nCOMPRESSIONTYPE=2\n"));
    const auto hopper = ruledCheques({0.0, 2.5, -3.0, 4.5, -5.0}, {docs::Side::Front});
    ASSERT_NO_FATAL_FAILURE(scan(hopper));
    const auto seen = Images::instance().seen();
    ASSERT_EQ(seen.size(), hopper.size());
    for (std::size_t i = 0; i < seen.size(); ++i) {
        SCOPED_TRACE(::testing::Message() << "skew " << hopper[i].faults.pose.skewDegrees);
        const DecodedTiff t = decode(write_ / "ruled.tif", seen[i].front);
        ASSERT_TRUE(t.read);
        const double degrees = ruledLineDegrees(t, kLineTop * kDpi / docs::kMilsPerInch,
                                                (kLineInset + 100) * kDpi / docs::kMilsPerInch);
        ASSERT_FALSE(std::isnan(degrees)) << "the line is missing in places";
        EXPECT_LE(std::abs(degrees), 0.2);
    }
}

// Deskew switched on in the cameras' settings with a minimum of half a
// degree: skewed cheques come out straight on both sides, one below the
// minimum is left as it was.
TEST_F(ScannerImages, DeskewFromTheCameraSettingsStraightensBothSides) {
    scanner().loadHopper({});
    ASSERT_NO_FATAL_FAILURE(open());
    // The manager puts its own "Device.ini" in place as it opens.
    const std::string device = (write_ / "bin" / "DEVICE.INI").string();
    for (const char* section : {"Front Image Parameters", "Rear Image Parameters"}) {
        platform::ini::writeString(section, "EnableImageDeskew", "1", device.c_str());
        platform::ini::writeString(section, "MinimumDeskewAngle", "5", device.c_str());
    }
    platform::ini::flush(device.c_str());
    {
        std::lock_guard<std::mutex> guard(Images::instance().lock);
        Images::instance().documents.clear();
    }
    const ZQCallbackTable table = imageCallbacks();
    ASSERT_EQ(ZQSetCallBacks(handle_, &table), 0);
    ASSERT_NO_FATAL_FAILURE(readyWithImages("[GENERAL]\n200DPI=1\n[FRONTIMG1]\nCOMPRESSIONTYPE=2\n"
                                            "[REARIMG1]\nCOMPRESSIONTYPE=2\n"));
    const auto hopper = ruledCheques({-4.0, 1.0, 0.3, 3.5, -1.5}, {docs::Side::Front, docs::Side::Rear});
    ASSERT_NO_FATAL_FAILURE(scan(hopper));
    const auto seen = Images::instance().seen();
    ASSERT_EQ(seen.size(), hopper.size());
    for (std::size_t i = 0; i < seen.size(); ++i)
        for (const auto side : {docs::Side::Front, docs::Side::Rear}) {
            const double skew = hopper[i].faults.pose.skewDegrees;
            SCOPED_TRACE(::testing::Message() << "skew " << skew << (side == docs::Side::Front ? " front" : " rear"));
            const DecodedTiff t = decode(write_ / "deskewed.tif", side == docs::Side::Front ? seen[i].front : seen[i].rear);
            ASSERT_TRUE(t.read);
            const double degrees = ruledLineDegrees(t, kLineTop * kDpi / docs::kMilsPerInch,
                                                    (kLineInset + 100) * kDpi / docs::kMilsPerInch);
            ASSERT_FALSE(std::isnan(degrees)) << "the line is missing in places";
            // Below the minimum the skew stays (0.3 degrees).
            if (std::abs(skew) < 0.5)
                EXPECT_NEAR(std::abs(degrees), std::abs(skew), 0.15);
            else
                EXPECT_LE(std::abs(degrees), 0.2);
        }
    const auto traced = [&](const std::string& text) {
        int n = 0;
        for (const std::string& line : dumpTrace()) n += line.find(text) != std::string::npos;
        return n;
    };
    // Each side of the cheque below the minimum.
    EXPECT_EQ(traced("Deskew not performed - Minimum Skew thresh = 0.50 degrees"), 2);
}

// A second ready with the same image settings leaves the image set-up as it
// was, and the images stay right.
TEST_F(ScannerImages, ASecondIdenticalReadySkipsTheImageSetUp) {
    ASSERT_NO_FATAL_FAILURE(getReady("[GENERAL]\n200DPI=1\n[FRONTIMG1]\nCOMPRESSIONTYPE=2\n"));
    // The first ready restores both cameras' stored calibration: their
    // levels go to the cameras, their tables into the manager's folder.
    EXPECT_EQ(commandsSent(kvmgr::opcode::kSetCameraLevels), 2u);
    for (const char* table : {"front_gray.tbl", "front_gb_gray.tbl", "rear_gray.tbl", "rear_gb_gray.tbl"})
        EXPECT_TRUE(std::filesystem::exists(write_ / "Quindle" / "bin" / table)) << table;
    const auto skipped = [&] {
        int n = 0;
        for (const std::string& line : dumpTrace())
            n += line.find("Application Image/OCR configuration unchanged - Skipping image initialization") !=
                 std::string::npos;
        return n;
    };
    const auto hopper = cheques(2, {0.0, 3.0});
    ASSERT_NO_FATAL_FAILURE(scan({hopper[0]}));
    EXPECT_EQ(skipped(), 0);
    EventRecorder::instance().clear();
    ASSERT_EQ(ZQGoIdle(handle_), 0);
    ASSERT_TRUE(EventRecorder::instance().waitFor("Idle"));
    scanner().clearTransfers();
    ASSERT_EQ(ZQGoReadyToProcess(handle_), 0);
    ASSERT_TRUE(EventRecorder::instance().waitFor("ReadyToProcess"))
        << ::testing::PrintToString(EventRecorder::instance().events());
    EXPECT_EQ(skipped(), 1);
    EXPECT_EQ(commandsSent(kvmgr::opcode::kNvmTableRead), 0u) << "no calibration table read";
    EXPECT_EQ(commandsSent(kvmgr::opcode::kSetCameraLevels), 0u);
    ASSERT_NO_FATAL_FAILURE(scan({hopper[1]}));
    const auto seen = Images::instance().seen();
    ASSERT_EQ(seen.size(), hopper.size());
    for (std::size_t i = 0; i < seen.size(); ++i) {
        const DecodedTiff t = decode(write_ / "again.tif", seen[i].front);
        ASSERT_TRUE(t.read) << i;
        EXPECT_NEAR(static_cast<int>(t.height), docs::renderSide(hopper[i].spec, docs::Side::Front, kDpi).height, 4)
            << i;
    }
}

// Share of a TIFF's inner black pixels near the dark features of a render.
double matchShare(const DecodedTiff& t, const docs::GreyImage& render) {
    const int w = std::min<int>(t.width, render.width), h = std::min<int>(t.height, render.height);
    constexpr int kEdge = 4;
    return nearShare(w, h, tiffBlack(t, kEdge), renderBelow(render, docs::kPaperDarkest), 2);
}

// A cheque fed turned, or face down, has its code line along the top of a
// side: the completion rebuilds both sides so that the application gets each
// side upright and in its place; one fed the right way is left alone.
TEST_F(ScannerImages, ACodeLineAtTheTopTurnsOrExchangesTheSides) {
    ASSERT_NO_FATAL_FAILURE(getReady("[GENERAL]\n200DPI=1\nAutoRotate=1\nAutoFlip=1\n"
                                     "[FRONTIMG1]\nCOMPRESSIONTYPE=2\n[REARIMG1]\nCOMPRESSIONTYPE=2\n"));
    const std::pair<const char*, sim::DocumentPose> poses[] = {
        {"fed the right way", {}},
        {"turned", {0, true, false}},
        {"face down", {0, false, true}},
    };
    auto hopper = cheques(std::size(poses), {0.0});
    for (std::size_t i = 0; i < hopper.size(); ++i) hopper[i].faults.pose = poses[i].second;
    ASSERT_NO_FATAL_FAILURE(scan(hopper));
    const auto seen = Images::instance().seen();
    ASSERT_EQ(seen.size(), hopper.size());
    for (std::size_t i = 0; i < hopper.size(); ++i)
        for (const auto side : {docs::Side::Front, docs::Side::Rear}) {
            SCOPED_TRACE(::testing::Message() << poses[i].first << (side == docs::Side::Front ? " front" : " rear"));
            const DecodedTiff t = decode(write_ / "flip.tif", side == docs::Side::Front ? seen[i].front : seen[i].rear);
            ASSERT_TRUE(t.read);
            const docs::GreyImage upright = docs::renderSide(hopper[i].spec, side, kDpi);
            EXPECT_NEAR(static_cast<int>(t.width), upright.width, 8);
            EXPECT_NEAR(static_cast<int>(t.height), upright.height, 2);
            EXPECT_GE(matchShare(t, upright), 0.98);
            EXPECT_LT(matchShare(t, sim::turnedRender(upright)), 0.9);
        }
}

// A scanner whose camera lines come at the track's pace, as a real
// transport's do, gives the same images as one that has them at once.
TEST_F(ScannerImages, CameraLinesAtTheTracksPaceGiveTheSameImages) {
    ASSERT_NO_FATAL_FAILURE(getReady("[GENERAL]\n200DPI=1\n[FRONTIMG1]\nCOMPRESSIONTYPE=2\n[REARIMG1]\nCOMPRESSIONTYPE=2\n"));
    const auto hopper = cheques(3, {0.0, 2.0});
    ASSERT_NO_FATAL_FAILURE(scan(hopper));
    const auto atOnce = Images::instance().seen();
    {
        std::lock_guard<std::mutex> guard(Images::instance().lock);
        Images::instance().documents.clear();
    }
    scanner().withTrackController([](sim::TrackControllerState& s) { s.paceCameraLines = true; });
    ASSERT_NO_FATAL_FAILURE(scan(hopper));
    const auto paced = Images::instance().seen();
    ASSERT_EQ(atOnce.size(), hopper.size());
    ASSERT_EQ(paced.size(), hopper.size());
    for (std::size_t i = 0; i < hopper.size(); ++i)
        for (const auto side : {&Images::Seen::front, &Images::Seen::rear}) {
            SCOPED_TRACE(::testing::Message() << "document " << i << (side == &Images::Seen::front ? " front" : " rear"));
            const DecodedTiff a = decode(write_ / "at-once.tif", atOnce[i].*side);
            const DecodedTiff b = decode(write_ / "paced.tif", paced[i].*side);
            ASSERT_TRUE(a.read && b.read);
            EXPECT_EQ(b.width, a.width);
            EXPECT_EQ(b.height, a.height);
            EXPECT_TRUE(b.black == a.black) << "the same pixels";
        }
}

// A document of a fault scenario: its scenario keys, which of its sides'
// images reach the application, and the exception its failure raises.
struct FaultCase {
    const char* name;
    const char* faults;
    bool front, rear;
    const char* exception;  // empty: none
};

const FaultCase kFaultCases[] = {
    {"good", "", true, true, ""},
    {"front camera sends one line: empty raw item", "FrontLines=1\n", false, true, "0001620002"},
    {"rear camera sends nothing: empty raw item", "RearLines=0\n", true, false, "0001620002"},
    {"12 inches measured as 6: longer than a raw item holds", "Length=120\nMeasuredLength=60\n", false, false,
     "0001600004"},
};
// The front's last transfer never comes: the next document's front flushes
// the unfinished raw item as a partial transfer, which the image thread tosses
// without a failure item, so the document's front never comes and its image
// wait raises the missing front image.
const FaultCase kPartialTransfer{"front transfer never finished: partial transfer tossed", "UnfinishedStream=Front\n",
                                 false, true, "0000800403"};
constexpr const char* kPartialTransferTrace = "Bad partial Image Data - Dequeue and toss";
// A document taller than the line, its lowest point on the line's start: on
// a long-line sensor it fills the line, and both sides fail.
const FaultCase kFillingTheLine{"document filling the line", "Width=50\nTrackMargin=0\n", false, false, "0001620001"};

class ScannerImageFaults : public ScannerImages {
protected:
    // The default 5.5 s settle a failure made the fifty-document run last
    // minutes. The settle still has to outlast the images of the documents
    // the exception flushes on a slow host: at 300 ms a failed document's
    // other side came late and was lost with the exception, and under
    // ThreadSanitizer on two busy cores 2 s lost the good sides of the first
    // documents of a flow, while the image threads were still starting up.
    //
    // A partially transferred front never comes, and its document waits until
    // the image wait runs out: the scenarios' own wait keeps that short. It
    // still has to outlast a good document's images, which on a loaded host
    // under a sanitizer trail their document by seconds.
    ScannerImageFaults() {
#if defined(__SANITIZE_THREAD__)
        const char* const settle = "5000";
#else
        const char* const settle = "2000";
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
        const char* const imageWait = "15000";
#else
        const char* const imageWait = "6000";
#endif
        trackKeys_ = {{"ExceptionDefaultBaseSettle", settle}, {"OutstandingDocsBaseSettle", settle},
                      {"StoppedDocBaseSettle", settle}, {"NoImageTimeout", imageWait}};
    }
    // The documents of a scenario file of one group a case, the faults the
    // simulator injects.
    std::vector<sim::HopperDocument> scenarioHopper(const std::vector<FaultCase>& cases) {
        std::string groups;
        for (std::size_t i = 0; i < cases.size(); ++i)
            groups += "[Documents " + std::to_string(i) + "]\nCount=1\nSeed=" + std::to_string(700 + i) + "\n" +
                      cases[i].faults;
        const auto file = write_ / "faults.ini";
        std::ofstream(file) << groups;
        const sim::ScenarioLoad load = sim::loadScenario(file.string());
        EXPECT_TRUE(load.ok()) << load.error;
        EXPECT_EQ(load.scenario.hopper.size(), cases.size());
        return load.scenario.hopper;
    }
    // Each case's document in a flow of its own: a failed one raises its
    // exception, and every one is shown, gets one front and one rear image
    // event (a failed side's without its image) and completes, image-incomplete
    // when it failed.
    void scanEachAlone(const std::vector<FaultCase>& cases) {
        const auto hopper = scenarioHopper(cases);
        ASSERT_EQ(hopper.size(), cases.size());
        EventRecorder& events = EventRecorder::instance();
        for (std::size_t i = 0; i < cases.size(); ++i) {
            SCOPED_TRACE(cases[i].name);
            clearSeen();
            events.clear();
            scanner().loadHopper({hopper[i]});
            ASSERT_EQ(ZQFlowStart(handle_, 0), 0);
            const bool failed = *cases[i].exception != 0;
            ASSERT_TRUE(events.waitFor("HopperEmpty")) << ::testing::PrintToString(events.events());
            // A document whose image never comes raises its exception only
            // when the fixture's image wait runs out.
            if (failed) {
                ASSERT_TRUE(events.waitFor("ExceptionComplete", 1, 3 * kStepLimit))
                    << ::testing::PrintToString(events.events());
            }
            ASSERT_EQ(events.count("DocReadComplete"), 1u) << ::testing::PrintToString(events.events());
            ASSERT_TRUE(events.waitFor("DocComplete")) << ::testing::PrintToString(events.events());
            const auto seen = Images::instance().seen();
            ASSERT_EQ(seen.size(), 1u);
            EXPECT_EQ(seen[0].events, 2) << "one front and one rear image event";
            EXPECT_EQ(seen[0].front.size() > 512, cases[i].front);
            EXPECT_EQ(seen[0].rear.size() > 512, cases[i].rear);
            for (const auto* bytes : {&seen[0].front, &seen[0].rear}) {
                if (!bytes->empty()) {
                    EXPECT_TRUE(decode(write_ / "faults.tif", *bytes).read);
                }
            }
            std::lock_guard<std::mutex> guard(Images::instance().lock);
            ASSERT_EQ(Images::instance().completions.size(), 1u);
            EXPECT_EQ((Images::instance().completions[0] & 0x40) != 0, failed) << "image incomplete";
            EXPECT_EQ(Images::instance().exceptions,
                      failed ? std::vector<std::string>{cases[i].exception} : std::vector<std::string>{});
        }
    }
    static void clearSeen() {
        std::lock_guard<std::mutex> guard(Images::instance().lock);
        Images::instance().clear();
    }
};

// Each failure of a side's image pipeline raises the exception its codes
// give, once the document's read complete has gone out however early the
// failure came: the failed document is always shown, gets that side's image
// event without the image and completes marked image-incomplete. The next
// flow scans as before. One document a flow: the exception flushes the
// documents behind it.
TEST_F(ScannerImageFaults, EachImageFailureRaisesItsExceptionAndLeavesItsSideEmpty) {
    ASSERT_NO_FATAL_FAILURE(getReady("[GENERAL]\n200DPI=1\n[FRONTIMG1]\nCOMPRESSIONTYPE=2\n[REARIMG1]\nCOMPRESSIONTYPE=2\n"));
    // The partial transfer is seen once the next document's front begins.
    std::vector<FaultCase> cases(std::begin(kFaultCases) + 1, std::end(kFaultCases));
    cases.push_back(kPartialTransfer);
    cases.push_back(kFaultCases[0]);
    ASSERT_NO_FATAL_FAILURE(scanEachAlone(cases));
    const auto trace = dumpTrace();
    EXPECT_TRUE(std::any_of(trace.begin(), trace.end(),
                            [](const std::string& line) { return line.find(kPartialTransferTrace) != std::string::npos; }));
}

// A scanner whose sensor is of the long-line kind (hardware level 160 with
// the sensor bit): a document taller than the line, its lowest point on the
// line's start, fills the line on both sides, and both sides fail. A
// calibrated camera's line ends, outside its calibration reference, read
// black: the cameras here deliver the render's levels (their levels taken
// back after the set-up), so the paper reaches both ends of the line.
TEST_F(ScannerImageFaults, ADocumentFillingTheLineOfALongLineSensorFailsItsImages) {
    scanner().withTrackController([](sim::TrackControllerState& s) { sim::setHardwareLevel(s, 160); });
    ASSERT_NO_FATAL_FAILURE(getReady("[GENERAL]\n200DPI=1\n[FRONTIMG1]\nCOMPRESSIONTYPE=2\n[REARIMG1]\nCOMPRESSIONTYPE=2\n"));
    scanner().withTrackController([](sim::TrackControllerState& s) { s.cameraLevels = {}; });
    const std::vector<FaultCase> cases{kFillingTheLine, kFaultCases[0]};
    ASSERT_NO_FATAL_FAILURE(scanEachAlone(cases));
}

// Fifty documents in one flow mixing good ones and every failure: each
// failure raises its exception and the flow goes on; every document shown to
// the application gets one front and one rear image event and completes, in
// feeding order, its failed sides empty. The sensor is of the long-line kind
// and the cameras deliver the render's levels, so that a document can fill
// the line (see above).
TEST_F(ScannerImageFaults, FiftyDocumentsMixingFailuresComeOutInOrder) {
    // A partially transferred front holds the documents behind it until the
    // fixture's image wait runs out.
    scanner().withTrackController([](sim::TrackControllerState& s) { sim::setHardwareLevel(s, 160); });
    ASSERT_NO_FATAL_FAILURE(getReady("[GENERAL]\n200DPI=1\n[FRONTIMG1]\nCOMPRESSIONTYPE=2\n[REARIMG1]\nCOMPRESSIONTYPE=2\n"));
    scanner().withTrackController([](sim::TrackControllerState& s) { s.cameraLevels = {}; });
    // Every failure; a partial transfer shows once the next front begins, so
    // the last document is none.
    std::vector<FaultCase> failures(std::begin(kFaultCases) + 1, std::end(kFaultCases));
    failures.push_back(kPartialTransfer);
    failures.push_back(kFillingTheLine);
    std::vector<FaultCase> cases;
    for (std::size_t i = 0; i < 50; ++i)
        cases.push_back(i % 3 == 0 ? kFaultCases[0] : failures[(i / 3) % failures.size()]);
    ASSERT_STRNE(cases.back().faults, kPartialTransfer.faults);
    const auto hopper = scenarioHopper(cases);
    ASSERT_EQ(hopper.size(), cases.size());
    clearSeen();
    EventRecorder& events = EventRecorder::instance();
    events.clear();
    scanner().loadHopper(hopper);
    ASSERT_EQ(ZQFlowStart(handle_, 0), 0);
    const auto limit = std::chrono::milliseconds(20000 * static_cast<int64_t>(hopper.size()));
    ASSERT_TRUE(events.waitFor("HopperEmpty", 1, limit)) << ::testing::PrintToString(events.events());
    // A document whose front never came raises its exception after the
    // hopper ran empty, once its image wait is out.
    const std::size_t shown = events.count("DocReadComplete");
    ASSERT_TRUE(events.waitFor("DocComplete", shown, 3 * kStepLimit)) << ::testing::PrintToString(events.events());
    const std::size_t raised = events.count("ExceptionInProgress");
    ASSERT_TRUE(events.waitFor("ExceptionComplete", raised)) << ::testing::PrintToString(events.events());
    const auto seen = Images::instance().seen();
    ASSERT_EQ(seen.size(), shown);
    ASSERT_FALSE(seen.empty());
    // The first document is good and has nothing before it to be flushed by.
    const int32_t first = seen[0].docId;
    std::size_t failedShown = 0;
    std::set<std::string> shownCases;
    for (std::size_t k = 0; k < seen.size(); ++k) {
        const auto i = static_cast<std::size_t>(seen[k].docId - first);
        ASSERT_LT(i, cases.size());
        SCOPED_TRACE(::testing::Message() << "document " << i << ": " << cases[i].name);
        if (k > 0) {
            EXPECT_GT(seen[k].docId, seen[k - 1].docId) << "in feeding order";
        }
        EXPECT_EQ(seen[k].events, 2) << "one front and one rear image event";
        EXPECT_EQ(seen[k].front.size() > 512, cases[i].front);
        EXPECT_EQ(seen[k].rear.size() > 512, cases[i].rear);
        failedShown += *cases[i].exception != 0;
        shownCases.insert(cases[i].name);
    }
    std::lock_guard<std::mutex> guard(Images::instance().lock);
    const Images& images = Images::instance();
    // The documents complete in feeding order too: the k-th completion is the
    // k-th document shown.
    ASSERT_EQ(images.completions.size(), seen.size());
    // A failed document's image events wait for an exception, whose flush
    // ends it, deleted and image-incomplete. A failure that comes while an
    // earlier failure's exception is in hand is tossed (the first exception
    // wins) and that exception's flush ends both documents: on a slow host a
    // document is shown before the failure ahead of it is known, so two
    // failed documents may end in one flush. Every failed document shown
    // ends in the flush of an exception, and every exception was raised by a
    // failure that its flush ended.
    std::map<std::size_t, std::set<std::string>> endedCodes;  // by exception: the codes of the failures it ended
    for (std::size_t k = 0; k < seen.size(); ++k) {
        const FaultCase& c = cases[static_cast<std::size_t>(seen[k].docId - first)];
        if (*c.exception == 0) continue;
        const std::size_t e = images.completionExceptions[k];
        EXPECT_NE(e, 0u) << "failed document " << seen[k].docId << " (" << c.name << ") ends in an exception's flush";
        EXPECT_EQ(images.completions[k] & 0x44, 0x44) << "failed document " << seen[k].docId << " deleted, image-incomplete";
        if (e != 0) endedCodes[e].insert(c.exception);
    }
    EXPECT_EQ(endedCodes.size(), raised) << "every exception ended a failed document shown";
    for (const auto& [e, codes] : endedCodes)
        EXPECT_TRUE(codes.count(images.exceptions[e - 1])) << "exception " << e << " (" << images.exceptions[e - 1]
                                                           << ") was raised by a failure its flush ended";
    const auto incomplete = std::count_if(images.completions.begin(), images.completions.end(),
                                          [](long devInfo) { return (devInfo & 0x40) != 0; });
    EXPECT_GE(static_cast<std::size_t>(incomplete), failedShown) << "every failed document completes image-incomplete";
    std::set<std::string> expected;
    for (const FaultCase& c : failures) expected.insert(c.exception);
    for (const std::string& code : images.exceptions) EXPECT_TRUE(expected.count(code)) << code;
    // The flushes behind each failure still leave every kind of document shown.
    for (const FaultCase& c : failures) EXPECT_TRUE(shownCases.count(c.name)) << c.name;
}

}  // namespace bitonal
}  // namespace e2e
