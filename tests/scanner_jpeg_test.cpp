// The grey and high-resolution JPEG images and the grey bitmap through ZQ
// against the simulated scanner: each decodes at the document's size for its
// resolution and follows the render the scanner imaged, and with
// IMAGECOMPLETE_JPEG_WITHOUT_TIFF the JPEG images come as bare streams.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <mutex>

#include "platform/ini_file.h"
#include "sim/documents/document_render.h"
#include "sim/documents/pixel_loops.h"
#include "sim/usb_scanner/scanner_models.h"
#include "tests/scanner_session.h"
#include "tests/support/image_decoding.h"

namespace e2e {
namespace jpeg {

namespace docs = sim::documents;

struct Seen {
    int32_t docId = 0;
    std::vector<uint8_t> front1, front2, snippet, rear1, rear2, frontColour;
};

struct Images {
    std::mutex lock;
    std::vector<Seen> documents;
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

// A bitmap's length is in its file header.
std::vector<uint8_t> bitmapAt(const void* address) {
    if (address == nullptr) return {};
    const auto* bytes = static_cast<const uint8_t*>(address);
    if (bytes[0] != 'B' || bytes[1] != 'M') return {};
    uint32_t size;
    std::memcpy(&size, bytes + 2, 4);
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
        std::lock_guard<std::mutex> guard(Images::instance().lock);
        auto& documents = Images::instance().documents;
        const int32_t docId = getZQimgDocId(h);
        auto d = std::find_if(documents.begin(), documents.end(), [&](const auto& s) { return s.docId == docId; });
        if (d == documents.end()) d = documents.insert(documents.end(), Seen{docId, {}, {}, {}, {}, {}, {}});
        const auto keep = [](std::vector<uint8_t>& to, std::vector<uint8_t> bytes) {
            if (!bytes.empty()) to = std::move(bytes);
        };
        keep(d->front1, copyOf(getZQimg1FrontPtr(h), getZQimg1FrontSize(h)));
        keep(d->front2, copyOf(getZQimg2FrontPtr(h), getZQimg2FrontSize(h)));
        keep(d->snippet, copyOf(getZQimgSnippetPtr(h), getZQimgSnippetSize(h)));
        keep(d->rear1, copyOf(getZQimg1RearPtr(h), getZQimg1RearSize(h)));
        keep(d->rear2, copyOf(getZQimg2RearPtr(h), getZQimg2RearSize(h)));
        keep(d->frontColour, bitmapAt(getZQimgFrontColorPtr(h)));
    }
    EventRecorder::instance().note("DocImageComplete");
}

// The code goes into the events a failing scan prints.
void onException(PrandekHandle* h) {
    char code[32] = {};
    getZQepExceptionCode(h, code, sizeof code);
    EventRecorder::instance().note((std::string("ExceptionInProgress ") + code).c_str());
}

#define JPEG_NOTE(name) [](PrandekHandle*) { EventRecorder::instance().note(name); }
ZQCallbackTable callbacks() {
    ZQCallbackTable t{};
    t.size = ZQ_CALLBACK_TABLE_SIZE;
    t.DocComplete = JPEG_NOTE("DocComplete");
    t.DocImageComplete = onImage;
    t.DocReadComplete = onRead;
    t.ExceptionComplete = JPEG_NOTE("ExceptionComplete");
    t.ExceptionInProgress = onException;
    t.FlowStopped = JPEG_NOTE("FlowStopped");
    t.HopperEmpty = JPEG_NOTE("HopperEmpty");
    t.Idle = JPEG_NOTE("Idle");
    t.PoweredUp = JPEG_NOTE("PoweredUp");
    t.ReadyToProcess = JPEG_NOTE("ReadyToProcess");
    t.Warning = JPEG_NOTE("Warning");
    return t;
}
#undef JPEG_NOTE

using zqtest::Picture;

Picture decodeBmp(const std::vector<uint8_t>& b) { return zqtest::decodeBmp(b.data(), b.size()); }
Picture decodeRendition(const std::vector<uint8_t>& bytes, bool bare) {
    return zqtest::decodeJpegRendition(bytes.data(), bytes.size(), bare);
}

// How often each pair of levels (render, picture) meets inside a margin, the
// render shifted by (dx, dy): the pixels of a fit in 256 x 256 counts.
using LevelPairs = std::vector<uint32_t>;
SIM_PIXEL_LOOP void countPairs(const uint8_t* render, int renderWidth, const uint8_t* picture, int pictureWidth,
                               int components, int x0, int x1, int y0, int y1, int dx, int dy, uint32_t* pairs) {
    for (std::size_t i = 0; i < 256 * 256; ++i) pairs[i] = 0;
    for (int y = y0; y < y1; ++y) {
        const uint8_t* a = render + static_cast<std::size_t>(y + dy) * renderWidth;
        const uint8_t* b = picture + static_cast<std::size_t>(y) * pictureWidth * components;
        for (int x = x0; x < x1; ++x) ++pairs[a[x + dx] * 256u + b[static_cast<std::size_t>(x) * components]];
    }
}

// Mean absolute residual of a straight-line fit of the pictures' levels (b)
// against the render's (a), from the counts of their pairs.
SIM_PIXEL_LOOP double pairsResidual(const uint32_t* pairs) {
    double n = 0, sx = 0, sy = 0, sxx = 0, sxy = 0;
    for (int a = 0; a < 256; ++a)
        for (int b = 0; b < 256; ++b) {
            const double count = pairs[a * 256u + b];
            n += count;
            sx += count * a;
            sy += count * b;
            sxx += count * a * a;
            sxy += count * a * b;
        }
    if (n < 2) return 1e9;
    const double slope = (n * sxy - sx * sy) / (n * sxx - sx * sx);
    const double offset = (sy - slope * sx) / n;
    double residual = 0;
    for (int a = 0; a < 256; ++a)
        for (int b = 0; b < 256; ++b)
            if (const uint32_t count = pairs[a * 256u + b]) {
                const double off = b - (slope * a + offset);
                residual += count * (off < 0 ? -off : off);
            }
    return residual / n;
}

// The fit's residual inside a margin, the render shifted by (dx, dy); pairs
// is room for the counts.
double fitResidualAt(const Picture& p, const docs::GreyImage& render, int margin, int dx, int dy, LevelPairs& pairs) {
    const int w = std::min(p.width, render.width), h = std::min(p.height, render.height);
    countPairs(render.pixels.data(), render.width, p.pixels.data(), p.width, p.components,
               std::max(margin, -dx), std::min(w - margin, render.width - dx), std::max(margin, -dy),
               std::min(h - margin, render.height - dy), dx, dy, pairs.data());
    return pairsResidual(pairs.data());
}

// The best fit over shifts of up to three pixels each way: the framing may
// place the document a few pixels from where the render starts.
double fitResidual(const Picture& p, const docs::GreyImage& render, int margin) {
    LevelPairs pairs(256 * 256);
    double best = 1e9;
    for (int dy = -3; dy <= 3; ++dy)
        for (int dx = -3; dx <= 3; ++dx) {
            const double r = fitResidualAt(p, render, margin, dx, dy, pairs);
            best = std::min(best, r);
        }
    return best;
}

// A render at half its resolution, each pixel the mean of four.
docs::GreyImage halved(const docs::GreyImage& r) {
    docs::GreyImage out = r;
    out.width = r.width / 2;
    out.height = r.height / 2;
    out.dpi = r.dpi / 2;
    out.pixels.assign(static_cast<std::size_t>(out.width) * out.height, 0);
    for (int y = 0; y < out.height; ++y)
        for (int x = 0; x < out.width; ++x)
            out.pixels[static_cast<std::size_t>(y) * out.width + x] = static_cast<uint8_t>(
                (r.at(2 * x, 2 * y) + r.at(2 * x + 1, 2 * y) + r.at(2 * x, 2 * y + 1) + r.at(2 * x + 1, 2 * y + 1) + 2) / 4);
    return out;
}

// Measured: rear images 4.2 to 4.4 levels, front images 8.3 to 9.5 (the
// front's scaling from the camera's 240 dpi blurs more than the rear's).
constexpr double kResidualLimit = 10.0;

class ScannerJpeg : public ScannerSession {
protected:
    void getReady(const std::string& imageIni, const char* imageModuleType = "1") {
        scanner().loadHopper({});
        ASSERT_NO_FATAL_FAILURE(open());
        {
            std::lock_guard<std::mutex> guard(Images::instance().lock);
            Images::instance().documents.clear();
        }
        const ZQCallbackTable table = callbacks();
        ASSERT_EQ(ZQSetCallBacks(handle_, &table), 0);
        ASSERT_NO_FATAL_FAILURE(readyWithImages(imageIni, imageModuleType));
    }
    void scan(const std::vector<sim::HopperDocument>& hopper) {
        EventRecorder::instance().clear();
        scanner().loadHopper(hopper);
        ASSERT_EQ(ZQFlowStart(handle_, 0), 0);
        ASSERT_TRUE(EventRecorder::instance().waitFor("HopperEmpty"));
        const bool complete = EventRecorder::instance().waitFor("DocComplete", hopper.size());
        std::string events;
        for (const auto& e : EventRecorder::instance().events()) events += e + " ";
        ASSERT_TRUE(complete) << events;
    }
    // A colour scanner as the settings file presents one: the front camera
    // lights red, green and blue for every line, the rear camera green (what
    // a front colour image asks of it), and the hardware word reports the
    // colour image module.
    void colourScanner() {
        scanner().withTrackController([](sim::TrackControllerState& s) { sim::fitColourCameras(s, {7, 2}); });
    }
};

std::vector<sim::HopperDocument> cheques(std::size_t n) {
    std::vector<sim::HopperDocument> out;
    for (std::size_t i = 0; i < n; ++i)
        out.push_back({docs::makeDocument(docs::DocumentKind::PersonalCheque, 500 + static_cast<uint32_t>(i)), {}});
    return out;
}

// The mean of one component over the middle half of a picture.
double componentMean(const Picture& p, int component) {
    double sum = 0;
    int n = 0;
    for (int y = p.height / 4; y < 3 * p.height / 4; ++y)
        for (int x = p.width / 4; x < 3 * p.width / 4; ++x, ++n)
            sum += p.pixels[(static_cast<std::size_t>(y) * p.width + x) * p.components + component];
    return n == 0 ? 0 : sum / n;
}

// A picture at the document's size for its resolution that follows the
// render; in colour, on the simulator's pale blue paper, blue above green
// above red.
void expectDocumentPicture(const Picture& p, int components, int dpi, const docs::GreyImage& render) {
    ASSERT_TRUE(p.read);
    EXPECT_EQ(p.components, components);
    EXPECT_EQ(p.density, dpi);
    EXPECT_NEAR(p.width, render.width, 2);
    EXPECT_NEAR(p.height, render.height, 2);
    EXPECT_LT(fitResidual(p, render, 4), kResidualLimit);
    if (components == 3) {
        EXPECT_GT(componentMean(p, 2), componentMean(p, 1) + 3);
        EXPECT_GT(componentMean(p, 1), componentMean(p, 0) + 3);
    }
}

struct Rendition {
    const char* name;
    std::vector<uint8_t> Seen::*bytes;
    int components;  // 0: Group 4
    int dpi;
    docs::Side side;
};

struct ScannerCase {
    const char* name;
    bool colour;
    const char* imageIni;
    std::vector<Rendition> renditions;
};

// Four scans of decoded and fitted pictures take minutes under the
// sanitizers: they scan fewer documents.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::size_t kJpegDocuments = 2;
#else
constexpr std::size_t kJpegDocuments = 3;
#endif
TEST_F(ScannerJpeg, EveryJpegAndTheGreyBitmapDecodeAtTheDocumentsSize) {
    const ScannerCase cases[] = {
        {"grey scanner",
         false,
         "[FRONTIMG1]\nCOMPRESSIONTYPE=3\n[FRONTIMG2]\nCOMPRESSIONTYPE=2\n[FRONTSNIP1]\nCOMPRESSIONTYPE=5\n"
         "[REARIMG1]\nCOMPRESSIONTYPE=3\n[REARIMG2]\nCOMPRESSIONTYPE=2\n[FRONTCOLORIMAGE]\nCOMPRESSIONTYPE=20\n",
         {{"front 1", &Seen::front1, 1, 100, docs::Side::Front},
          {"front 2", &Seen::front2, 0, 200, docs::Side::Front},
          {"snippet", &Seen::snippet, 1, 200, docs::Side::Front},
          {"rear 1", &Seen::rear1, 1, 100, docs::Side::Rear},
          {"rear 2", &Seen::rear2, 0, 200, docs::Side::Rear}}},
        {"colour scanner",
         true,
         "[FRONTIMG1]\nCOMPRESSIONTYPE=8\n[FRONTIMG2]\nCOMPRESSIONTYPE=3\n[FRONTSNIP1]\nCOMPRESSIONTYPE=5\n"
         "[REARIMG1]\nCOMPRESSIONTYPE=3\n[REARIMG2]\nCOMPRESSIONTYPE=2\n[FRONTCOLORIMAGE]\nCOMPRESSIONTYPE=20\n",
         {{"front 1", &Seen::front1, 3, 200, docs::Side::Front},
          {"front 2", &Seen::front2, 1, 100, docs::Side::Front},
          {"snippet", &Seen::snippet, 1, 200, docs::Side::Front},
          {"rear 1", &Seen::rear1, 1, 100, docs::Side::Rear},
          {"rear 2", &Seen::rear2, 0, 200, docs::Side::Rear}}},
    };
    for (const ScannerCase& c : cases) {
        for (bool bare : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (bare ? ", bare JPEG" : ", JPEG in TIFF"));
            if (c.colour) colourScanner();
            // The colour scanner's own report of its image module decides.
            ASSERT_NO_FATAL_FAILURE(getReady(std::string("[GENERAL]\n200DPI=1\nIMAGECOMPLETE_JPEG_WITHOUT_TIFF=") +
                                                 (bare ? "1" : "0") + "\n" + c.imageIni,
                                             c.colour ? nullptr : "1"));
            const auto hopper = cheques(kJpegDocuments);
            ASSERT_NO_FATAL_FAILURE(scan(hopper));
            const auto seen = Images::instance().seen();
            ASSERT_EQ(seen.size(), hopper.size());
            for (std::size_t i = 0; i < seen.size(); ++i) {
                SCOPED_TRACE(i);
                const Seen& s = seen[i];
                const auto front200 = docs::renderSide(hopper[i].spec, docs::Side::Front, 200);
                const auto rear200 = docs::renderSide(hopper[i].spec, docs::Side::Rear, 200);
                for (const Rendition& r : c.renditions) {
                    SCOPED_TRACE(r.name);
                    const std::vector<uint8_t>& bytes = s.*r.bytes;
                    if (r.components == 0) {
                        ASSERT_GT(bytes.size(), 512u);
                        EXPECT_EQ(std::memcmp(bytes.data(), "II*", 4), 0) << "Group 4 in its TIFF";
                        continue;
                    }
                    const auto& full = r.side == docs::Side::Front ? front200 : rear200;
                    const Picture p = decodeRendition(bytes, bare);
                    ASSERT_TRUE(p.read) << bytes.size() << " bytes";
                    expectDocumentPicture(p, r.components, r.dpi, r.dpi == 200 ? full : halved(full));
                }
                const Picture bmp = decodeBmp(s.frontColour);
                ASSERT_TRUE(bmp.read) << s.frontColour.size() << " bytes";
                EXPECT_EQ(bmp.bits, 8);
                EXPECT_EQ(bmp.paletteEntries, 256u);
                expectDocumentPicture(bmp, 1, 200, front200);
            }
            ASSERT_NO_FATAL_FAILURE(close());
        }
    }
}

// A colour bitmap as front image 1 arrives in the front bitmap's place; asked
// for beside it, the grey bitmap is not made.
TEST_F(ScannerJpeg, AColourBitmapAsFrontImage1ArrivesAsTheFrontColourImage) {
    for (const char* greyBitmapToo : {"", "[FRONTCOLORIMAGE]\nCOMPRESSIONTYPE=20\n"}) {
        SCOPED_TRACE(*greyBitmapToo ? "with the grey bitmap asked for" : "alone");
        colourScanner();
        ASSERT_NO_FATAL_FAILURE(getReady(std::string("[GENERAL]\n200DPI=1\n[FRONTIMG1]\nCOMPRESSIONTYPE=7\n"
                                                     "[REARIMG1]\nCOMPRESSIONTYPE=2\n") +
                                             greyBitmapToo,
                                         nullptr));
        const auto hopper = cheques(2);
        ASSERT_NO_FATAL_FAILURE(scan(hopper));
        const auto seen = Images::instance().seen();
        ASSERT_EQ(seen.size(), hopper.size());
        for (std::size_t i = 0; i < seen.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_TRUE(seen[i].front1.empty());
            const Picture bmp = decodeBmp(seen[i].frontColour);
            ASSERT_TRUE(bmp.read) << seen[i].frontColour.size() << " bytes";
            EXPECT_EQ(bmp.bits, 24);
            EXPECT_EQ(bmp.paletteEntries, 0u);
            // The colour bitmap keeps the camera's resolution.
            expectDocumentPicture(bmp, 3, 300, docs::renderSide(hopper[i].spec, docs::Side::Front, 300));
        }
        ASSERT_NO_FATAL_FAILURE(close());
    }
}

}  // namespace jpeg
}  // namespace e2e
