// The grey and high-resolution JPEG images and the grey bitmap through ZQ
// against the simulated scanner: each decodes at the document's size for its
// resolution and follows the render the scanner imaged, and with
// IMAGECOMPLETE_JPEG_WITHOUT_TIFF the JPEG images come as bare streams.
#include <jpeglib.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstring>
#include <fstream>
#include <mutex>

#include "platform/ini_file.h"
#include "sim/documents/document_render.h"
#include "tests/scanner_session.h"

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

#define JPEG_NOTE(name) [](PrandekHandle*) { EventRecorder::instance().note(name); }
ZQCallbackTable callbacks() {
    ZQCallbackTable t{};
    t.size = ZQ_CALLBACK_TABLE_SIZE;
    t.DocComplete = JPEG_NOTE("DocComplete");
    t.DocImageComplete = onImage;
    t.DocReadComplete = onRead;
    t.ExceptionComplete = JPEG_NOTE("ExceptionComplete");
    t.ExceptionInProgress = JPEG_NOTE("ExceptionInProgress");
    t.FlowStopped = JPEG_NOTE("FlowStopped");
    t.HopperEmpty = JPEG_NOTE("HopperEmpty");
    t.Idle = JPEG_NOTE("Idle");
    t.PoweredUp = JPEG_NOTE("PoweredUp");
    t.ReadyToProcess = JPEG_NOTE("ReadyToProcess");
    t.Warning = JPEG_NOTE("Warning");
    return t;
}
#undef JPEG_NOTE

// An image read back: JPEG through libjpeg, BMP by its headers. Rows top
// first; `at` gives the first component.
struct Picture {
    bool read = false;
    int width = 0, height = 0, components = 0, bits = 0, density = 0;
    uint32_t paletteEntries = 0;
    std::vector<uint8_t> pixels;
    int at(int x, int y) const { return pixels[(static_cast<std::size_t>(y) * width + x) * components]; }
};

struct JumpingErrors {
    jpeg_error_mgr pub;
    std::jmp_buf jump;
};

Picture decodeJpeg(const uint8_t* data, std::size_t length) {
    Picture out;
    jpeg_decompress_struct d{};
    JumpingErrors errors{};
    d.err = jpeg_std_error(&errors.pub);
    errors.pub.error_exit = [](j_common_ptr info) { std::longjmp(reinterpret_cast<JumpingErrors*>(info->err)->jump, 1); };
    errors.pub.output_message = [](j_common_ptr) {};
    if (setjmp(errors.jump)) {
        jpeg_destroy_decompress(&d);
        return Picture{};
    }
    jpeg_create_decompress(&d);
    jpeg_mem_src(&d, data, static_cast<unsigned long>(length));
    jpeg_read_header(&d, TRUE);
    out.density = d.X_density;
    jpeg_start_decompress(&d);
    out.width = static_cast<int>(d.output_width);
    out.height = static_cast<int>(d.output_height);
    out.components = d.output_components;
    out.bits = 8 * out.components;
    out.pixels.resize(static_cast<std::size_t>(out.width) * out.height * out.components);
    while (d.output_scanline < d.output_height) {
        JSAMPROW row = out.pixels.data() + static_cast<std::size_t>(d.output_scanline) * out.width * out.components;
        jpeg_read_scanlines(&d, &row, 1);
    }
    jpeg_finish_decompress(&d);
    jpeg_destroy_decompress(&d);
    out.read = true;
    return out;
}

uint32_t le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }

Picture decodeBmp(const std::vector<uint8_t>& b) {
    Picture out;
    if (b.size() < 54 || b[0] != 'B' || b[1] != 'M') return out;
    const uint32_t offset = le32(&b[10]);
    out.width = static_cast<int>(le32(&b[18]));
    out.height = static_cast<int>(le32(&b[22]));
    out.bits = b[28];
    out.components = out.bits / 8;
    out.density = static_cast<int>(std::lround(static_cast<int32_t>(le32(&b[38])) / 39.37));
    out.paletteEntries = (offset - 54) / 4;
    const std::size_t row = (static_cast<std::size_t>(out.width) * out.components + 3) & ~std::size_t{3};
    if (out.components == 0 || offset + row * out.height > b.size()) return out;
    out.pixels.resize(static_cast<std::size_t>(out.width) * out.height * out.components);
    for (int y = 0; y < out.height; ++y)  // bottom-up
        std::memcpy(&out.pixels[static_cast<std::size_t>(y) * out.width * out.components],
                    &b[offset + row * (out.height - 1 - y)], static_cast<std::size_t>(out.width) * out.components);
    out.read = true;
    return out;
}

// A rendition TIFF's JPEG stream lies behind its 512-byte header area; a bare
// stream starts FF D8.
Picture decodeRendition(const std::vector<uint8_t>& bytes, bool bare) {
    if (bare) {
        if (bytes.size() < 2 || bytes[0] != 0xFF || bytes[1] != 0xD8) return {};
        return decodeJpeg(bytes.data(), bytes.size());
    }
    if (bytes.size() <= 512 || std::memcmp(bytes.data(), "II*", 4) != 0) return {};
    return decodeJpeg(bytes.data() + 512, bytes.size() - 512);
}

// Mean absolute residual of a straight-line fit of the picture's levels
// against the render's, inside a margin, the render shifted by (dx, dy).
double fitResidualAt(const Picture& p, const docs::GreyImage& render, int margin, int dx, int dy) {
    const int w = std::min(p.width, render.width), h = std::min(p.height, render.height);
    const auto inside = [&](int x, int y) {
        return x + dx >= 0 && y + dy >= 0 && x + dx < render.width && y + dy < render.height;
    };
    double n = 0, sx = 0, sy = 0, sxx = 0, sxy = 0;
    for (int y = margin; y < h - margin; ++y)
        for (int x = margin; x < w - margin; ++x) {
            if (!inside(x, y)) continue;
            const double a = render.at(x + dx, y + dy), b = p.at(x, y);
            n += 1;
            sx += a;
            sy += b;
            sxx += a * a;
            sxy += a * b;
        }
    if (n < 2) return 1e9;
    const double slope = (n * sxy - sx * sy) / (n * sxx - sx * sx);
    const double offset = (sy - slope * sx) / n;
    double residual = 0;
    for (int y = margin; y < h - margin; ++y)
        for (int x = margin; x < w - margin; ++x)
            if (inside(x, y)) residual += std::abs(p.at(x, y) - (slope * render.at(x + dx, y + dy) + offset));
    return residual / n;
}

// The best fit over shifts of up to three pixels each way: the framing may
// place the document a few pixels from where the render starts.
double fitResidual(const Picture& p, const docs::GreyImage& render, int margin) {
    double best = 1e9;
    for (int dy = -3; dy <= 3; ++dy)
        for (int dx = -3; dx <= 3; ++dx) {
            const double r = fitResidualAt(p, render, margin, dx, dy);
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
    void getReady(const std::string& imageIni) {
        scanner().loadHopper({});
        ASSERT_NO_FATAL_FAILURE(open());
        {
            std::lock_guard<std::mutex> guard(Images::instance().lock);
            Images::instance().documents.clear();
        }
        const ZQCallbackTable table = callbacks();
        ASSERT_EQ(ZQSetCallBacks(handle_, &table), 0);
        ASSERT_NO_FATAL_FAILURE(readyWithImages(imageIni));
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
};

std::vector<sim::HopperDocument> cheques(std::size_t n) {
    std::vector<sim::HopperDocument> out;
    for (std::size_t i = 0; i < n; ++i)
        out.push_back({docs::makeDocument(docs::DocumentKind::PersonalCheque, 500 + static_cast<uint32_t>(i)), {}});
    return out;
}

constexpr const char* kEveryJpeg =
    "[FRONTIMG1]\nCOMPRESSIONTYPE=3\n[FRONTIMG2]\nCOMPRESSIONTYPE=2\n[FRONTSNIP1]\nCOMPRESSIONTYPE=5\n"
    "[REARIMG1]\nCOMPRESSIONTYPE=3\n[REARIMG2]\nCOMPRESSIONTYPE=2\n[FRONTCOLORIMAGE]\nCOMPRESSIONTYPE=20\n";

TEST_F(ScannerJpeg, EveryJpegAndTheGreyBitmapDecodeAtTheDocumentsSize) {
    for (bool bare : {false, true}) {
        SCOPED_TRACE(bare ? "bare JPEG" : "JPEG in TIFF");
        ASSERT_NO_FATAL_FAILURE(getReady(std::string("[GENERAL]\n200DPI=1\nIMAGECOMPLETE_JPEG_WITHOUT_TIFF=") +
                                         (bare ? "1" : "0") + "\n" + kEveryJpeg));
        const auto hopper = cheques(3);
        ASSERT_NO_FATAL_FAILURE(scan(hopper));
        const auto seen = Images::instance().seen();
        ASSERT_EQ(seen.size(), hopper.size());
        for (std::size_t i = 0; i < seen.size(); ++i) {
            SCOPED_TRACE(i);
            const Seen& s = seen[i];
            const auto front200 = docs::renderSide(hopper[i].spec, docs::Side::Front, 200);
            const auto front100 = halved(front200);
            const auto rear100 = halved(docs::renderSide(hopper[i].spec, docs::Side::Rear, 200));
            struct Expect {
                const char* name;
                const std::vector<uint8_t>* bytes;
                int components;
                const docs::GreyImage* render;
                int dpi;
            };
            for (const Expect& e : {Expect{"front 1", &s.front1, 1, &front100, 100},
                                    Expect{"snippet", &s.snippet, 1, &front200, 200},
                                    Expect{"rear 1", &s.rear1, 1, &rear100, 100}}) {
                SCOPED_TRACE(e.name);
                const Picture p = decodeRendition(*e.bytes, bare);
                ASSERT_TRUE(p.read) << e.bytes->size() << " bytes";
                EXPECT_EQ(p.components, e.components);
                EXPECT_EQ(p.density, e.dpi);
                EXPECT_NEAR(p.width, e.render->width, 2);
                EXPECT_NEAR(p.height, e.render->height, 2);
                EXPECT_LT(fitResidual(p, *e.render, 4), kResidualLimit);
            }
            for (const auto* g4 : {&s.front2, &s.rear2}) {
                ASSERT_GT(g4->size(), 512u);
                EXPECT_EQ(std::memcmp(g4->data(), "II*", 4), 0) << "Group 4 in its TIFF";
            }
            const Picture bmp = decodeBmp(s.frontColour);
            ASSERT_TRUE(bmp.read) << s.frontColour.size() << " bytes";
            EXPECT_EQ(bmp.bits, 8);
            EXPECT_EQ(bmp.paletteEntries, 256u);
            EXPECT_EQ(bmp.density, 200);
            EXPECT_NEAR(bmp.width, front200.width, 2);
            EXPECT_NEAR(bmp.height, front200.height, 2);
            EXPECT_LT(fitResidual(bmp, front200, 4), kResidualLimit);
        }
        ASSERT_NO_FATAL_FAILURE(close());
    }
}

}  // namespace jpeg
}  // namespace e2e
