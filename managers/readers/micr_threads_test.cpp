// The reader workers over real queues and semaphores: the splitter, the
// magnetic reader, the double-document detector and the OCR thread, the
// reader set-up, and the files the workers write.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include "managers/controller/buf_que_mgr.h"
#include "managers/controller/buffer_item_header.h"
#include "managers/controller/flow_queue_plan.h"
#include "managers/controller/inter_thread_semaphores.h"
#include "managers/controller/reader_services.h"
#include "managers/readers/reader_workers.h"
#include "managers/shell/application_settings.h"
#include "platform/kernel_objects.h"
#include "sim/documents/document.h"
#include "sim/usb_scanner/read_head.h"

namespace kvmgr::readers {
namespace {

namespace fs = std::filesystem;
constexpr uint32_t kWaitMs = 10000;

std::vector<uint8_t> readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::string> lines(const fs::path& path) {
    std::ifstream in(path);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// A raw reader record of pairs (sample, two detector bytes).
std::vector<uint8_t> record(const std::vector<int>& samples) {
    std::vector<uint8_t> r;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const auto v = static_cast<uint16_t>(samples[i]);
        r.insert(r.end(), {static_cast<uint8_t>(v & 0xFF), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(i),
                           static_cast<uint8_t>(i + 1)});
    }
    return r;
}

std::vector<uint8_t> simulatedRecord(const std::string& line, sim::documents::CodeLineFont font, bool doubled = false,
                                     uint32_t seed = 1) {
    const auto first = sim::documents::makeDocument(sim::documents::DocumentKind::PersonalCheque, seed, line, font);
    const auto second = sim::documents::makeDocument(sim::documents::DocumentKind::PersonalCheque, seed + 7, line, font);
    std::vector<const sim::documents::DocumentSpec*> sheets{&first};
    if (doubled) sheets.push_back(&second);
    return sim::readerRecord(sheets, {}, seed);
}

// A valid OCR font of one sub-font whose fonts 0 to 7 have ordered rows.
std::vector<uint8_t> ocrFixtureFont(uint8_t mode, int subFonts = 1) {
    std::vector<uint8_t> f(kOcrFontTemplatesAt + static_cast<std::size_t>(std::max(subFonts, 1)) * kOcrFontSubFontBytes);
    f[kOcrFontSubFontsAt] = static_cast<uint8_t>(subFonts);
    f[kOcrFontMarkerAt] = kOcrFontMarker;
    for (int n = 0; n < kOcrFonts; ++n) {
        f[kOcrFontInfoAt + static_cast<std::size_t>(n) * kOcrFontInfoBytes] = 10;
        f[kOcrFontInfoAt + static_cast<std::size_t>(n) * kOcrFontInfoBytes + 1] = 40;
    }
    f[kOcrFontReaderModeAt] = mode;
    return f;
}

class ReaderWorkersTest : public ::testing::Test {
protected:
    ReaderWorkersTest() : queues_(BufQueMgrOptions{false}) {
        root_ = fs::temp_directory_path() / ("readers_" + std::to_string(::getpid()) + "_" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root_);
        fs::create_directories(root_ / "bin");
        fs::create_directories(root_ / "Quindle" / "traces");
        fs::copy_file(RESOURCES_DIR "/MICRFONT.FON", root_ / "bin" / "MICRFONT.FON");
        fs::copy_file(RESOURCES_DIR "/DDOC.INI", root_ / "bin" / "DDOC.ini");
        EXPECT_TRUE(semaphores_.create());
        FlowQueueSettings settings;
        settings.requestedDevices = requested::kOcrReader;
        EXPECT_TRUE(queues_.setupImageQueues(settings));
        workers_ = std::make_unique<ReaderWorkers>(
            ReaderWorkerContext{&queues_, &semaphores_, &shutdown_, nullptr, root_.string()});
        workers_->setFlipRotateEnabled(false);
        SensorKind() = 1;
        settings_ = std::make_unique<ApplicationSettings>();
        std::memset(settings_.get(), 0, sizeof(ApplicationSettings));
        setReaders(9, 4, 6);
        settings_->FlipRotateMinMicrCodelineLength = 11;
    }
    ~ReaderWorkersTest() override {
        platform::setEvent(shutdown_);
        for (std::thread& t : threads_) t.join();
        OcrReaderSetupEntries()[0] = 0;
        OcrReaderSetupEntries()[1] = 0;
        fs::remove_all(root_);
    }
    void setReaders(int a, int b, int c) {
        const int types[3] = {a, b, c};
        const char* fonts[3] = {"MICRFONT.FON", "OCRA.FON", "OCRB.FON"};
        for (int i = 0; i < 3; ++i) {
            settings_->readers[i].type = types[i];
            std::strcpy(settings_->readers[i].FONTNAME, fonts[i]);
            settings_->readers[i].NUMBEROFCHARS = 96;
        }
    }
    void start(std::initializer_list<int> rows) {
        for (int row : rows) threads_.emplace_back([this, row] { workers_->runRow(row); });
    }
    void post(BufQueId id, InterThreadSem wake, uint32_t docId, const std::vector<uint8_t>& data,
              BufferItemHeader h = {}, uint32_t length = UINT32_MAX) {
        uint8_t* item = queues_.openNewBufQue(id);
        ASSERT_NE(item, nullptr);
        h.documentId = docId;
        h.dataLength = length == UINT32_MAX ? static_cast<uint32_t>(data.size()) : length;
        std::memcpy(item, &h, sizeof h);
        if (!data.empty()) std::memcpy(item + kBufferItemHeaderSize, data.data(), data.size());
        ASSERT_TRUE(publishBufQue(queues_, id, semaphores_.get(wake)));
    }
    void postRecord(uint32_t docId, const std::vector<uint8_t>& data, BufferItemHeader h = {},
                    uint32_t length = UINT32_MAX) {
        post(BufQueId::MicrDblDocRaw, InterThreadSem::Sem1RawMicrDblDocAvail, docId, data, h, length);
    }
    // The whole next item of a queue after its semaphore.
    std::vector<uint8_t> take(BufQueId id, InterThreadSem wake, uint32_t waitMs = kWaitMs) {
        if (platform::waitOne(semaphores_.get(wake), waitMs) != platform::kWaitObject0) return {};
        const uint8_t* item = queues_.openOldestBufQue(id);
        if (item == nullptr) return {};
        std::vector<uint8_t> whole(item, item + queues_.getBufSize(id));
        queues_.closeOldestBufQue(id);
        queues_.freeOldestBufQue(id);
        return whole;
    }
    static uint32_t u32(const std::vector<uint8_t>& b, std::size_t at) {
        uint32_t v;
        std::memcpy(&v, b.data() + at, 4);
        return v;
    }
    static int16_t sample(const std::vector<uint8_t>& item, std::size_t i) {
        int16_t v;
        std::memcpy(&v, item.data() + kBufferItemHeaderSize + 2 * i, 2);
        return v;
    }
    static std::string text(const std::vector<uint8_t>& item) {
        return std::string(reinterpret_cast<const char*>(item.data() + kResultTextAt));
    }

    fs::path root_;
    CBufQueMgr queues_;
    InterThreadSemaphores semaphores_;
    platform::Handle shutdown_ = platform::createEvent(true, false);
    std::unique_ptr<ReaderWorkers> workers_;
    std::unique_ptr<ApplicationSettings> settings_;
    std::vector<std::thread> threads_;
};

// ---- The splitter -----------------------------------------------------------------------------

TEST_F(ReaderWorkersTest, SplitterClampsRemovesTheBaselineAndKeepsTheDetectorBytes) {
    workers_->SetupReaders(*settings_);
    start({5});
    // Under 256 pairs every sample is relative to 2048; out-of-range samples clamp.
    postRecord(3, record({2048, 2100, 5000, -5, 2000}));
    const auto micr = take(BufQueId::MicrRaw, InterThreadSem::Sem1MicrRawAvail);
    ASSERT_FALSE(micr.empty());
    EXPECT_EQ(u32(micr, offsetof(BufferItemHeader, dataLength)), 10u);
    EXPECT_EQ(sample(micr, 0), 0);
    EXPECT_EQ(sample(micr, 1), 52);
    EXPECT_EQ(sample(micr, 2), 2047);
    EXPECT_EQ(sample(micr, 3), -2048);
    EXPECT_EQ(sample(micr, 4), -48);
    const auto ddoc = take(BufQueId::DoubleDocRaw, InterThreadSem::Sem1DoubleDocRawAvail);
    ASSERT_EQ(u32(ddoc, offsetof(BufferItemHeader, dataLength)), 10u);
    EXPECT_EQ(ddoc[kBufferItemHeaderSize + 2], 1);
    EXPECT_EQ(ddoc[kBufferItemHeaderSize + 3], 2);

    // From the 257th pair on, samples are relative to the mean of the first 256.
    std::vector<int> long_(300, 2148);
    postRecord(4, record(long_));
    const auto shifted = take(BufQueId::MicrRaw, InterThreadSem::Sem1MicrRawAvail);
    EXPECT_EQ(sample(shifted, 255), 100);
    EXPECT_EQ(sample(shifted, 256), 0);
    take(BufQueId::DoubleDocRaw, InterThreadSem::Sem1DoubleDocRawAvail);
}

TEST_F(ReaderWorkersTest, SplitterReadsOnlyInsideTheDataAndTheItem) {
    workers_->SetupReaders(*settings_);
    start({5});
    const auto four = record({2048, 2049, 2050, 2051});
    struct Case {
        uint32_t length;
        uint32_t samples, ddocBytes;
    } cases[] = {{13, 3, 6}, {14, 4, 6}, {15, 4, 6}, {1, 0, 0}, {16, 4, 8}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        postRecord(1, four, {}, c.length);
        const auto micr = take(BufQueId::MicrRaw, InterThreadSem::Sem1MicrRawAvail);
        const auto ddoc = take(BufQueId::DoubleDocRaw, InterThreadSem::Sem1DoubleDocRawAvail);
        EXPECT_EQ(u32(micr, offsetof(BufferItemHeader, dataLength)), 2 * c.samples);
        EXPECT_EQ(u32(ddoc, offsetof(BufferItemHeader, dataLength)), c.ddocBytes);
    }
    // A length past the item is cut to the item.
    postRecord(2, four, {}, static_cast<uint32_t>(kReaderRawItemBytes) * 2);
    const auto micr = take(BufQueId::MicrRaw, InterThreadSem::Sem1MicrRawAvail);
    EXPECT_LE(u32(micr, offsetof(BufferItemHeader, dataLength)), static_cast<uint32_t>(kReaderRawItemBytes));
    take(BufQueId::DoubleDocRaw, InterThreadSem::Sem1DoubleDocRawAvail);
}

TEST_F(ReaderWorkersTest, BadPartialRecordIsTossedAndAFailedOneTravels) {
    workers_->SetupReaders(*settings_);
    start({5});
    BufferItemHeader bad{};
    bad.result = 2;
    bad.exceptionType = 17;
    bad.secondaryCode = 0x80;
    postRecord(5, record({2048}), bad);
    EXPECT_TRUE(take(BufQueId::MicrRaw, InterThreadSem::Sem1MicrRawAvail, 300).empty());
    BufferItemHeader failed{};
    failed.result = 2;
    failed.exceptionType = 16;
    failed.secondaryCode = 3;
    postRecord(6, record({2048}), failed);
    const auto micr = take(BufQueId::MicrRaw, InterThreadSem::Sem1MicrRawAvail);
    ASSERT_FALSE(micr.empty());
    EXPECT_EQ(u32(micr, 0), 6u);
    EXPECT_EQ(micr[4], 2);
    EXPECT_EQ(micr[5], 16);
    EXPECT_EQ(micr[6], 3);
}

// ---- Reading documents through the workers -----------------------------------------------------

TEST_F(ReaderWorkersTest, CodeLinesAndDoubleFeedsOfSimulatedDocuments) {
    settings_->readers[0].type = 0;  // CMC-7
    workers_->SetupReaders(*settings_);
    workers_->setDoubleDocCalibration(kDdocCompensationNone, 0, 0);
    workers_->LoadDdocParameters();
    start({5, 6, 7});
    const std::string line = "A0042B12345678C987654D";
    postRecord(11, simulatedRecord(line, sim::documents::CodeLineFont::CMC7));
    const auto result = take(BufQueId::MicrResult, InterThreadSem::Sem2MicrResultAvail);
    ASSERT_FALSE(result.empty());
    EXPECT_EQ(u32(result, 0), 11u);
    EXPECT_EQ(result[kResultReaderKindAt], kReaderKindMagnetic);
    std::string expected;
    for (char c : line) expected += (c >= 'A' && c <= 'E') ? static_cast<char>(0x91 + (c - 'A')) : c;
    std::string read = text(result);
    while (!read.empty() && read.back() == ' ') read.pop_back();
    EXPECT_EQ(read, expected);
    const auto single = take(BufQueId::DoubleDocResult, InterThreadSem::Sem2DoubleDocResultAvail);
    EXPECT_EQ(u32(single, kDdocStatusAt) & kDdocDouble, 0u);

    postRecord(12, simulatedRecord(line, sim::documents::CodeLineFont::CMC7, true));
    take(BufQueId::MicrResult, InterThreadSem::Sem2MicrResultAvail);
    const auto doubled = take(BufQueId::DoubleDocResult, InterThreadSem::Sem2DoubleDocResultAvail);
    EXPECT_EQ(u32(doubled, 0), 12u);
    EXPECT_EQ(u32(doubled, kDdocStatusAt) & kDdocDouble, kDdocDouble);
}

TEST_F(ReaderWorkersTest, ShortWaveformAndDisabledDecoderGiveAnEmptyLine) {
    setReaders(4, 6, 12);  // no magnetic reader
    workers_->SetupReaders(*settings_);
    EXPECT_FALSE(workers_->micrEnabled());
    start({6});
    post(BufQueId::MicrRaw, InterThreadSem::Sem1MicrRawAvail, 7, std::vector<uint8_t>(400, 0x11));
    const auto r = take(BufQueId::MicrResult, InterThreadSem::Sem2MicrResultAvail);
    ASSERT_FALSE(r.empty());
    EXPECT_EQ(r[kResultReaderKindAt], kReaderKindMagnetic);
    EXPECT_EQ(u32(r, kResultLengthAt), 0u);
    EXPECT_EQ(u32(r, kResultDirectionAt), 1u);
    EXPECT_EQ(r[kResultTextAt], 0);
}

TEST_F(ReaderWorkersTest, CalibrateModeCarriesTheDetailAndTheLevels) {
    workers_->SetupReaders(*settings_);
    workers_->setDoubleDocCalibration(kDdocCompensationPerDocument, 0, 0);
    workers_->LoadDdocParameters();
    start({5, 6, 7});
    postRecord(21, simulatedRecord("A0042B1C", sim::documents::CodeLineFont::CMC7));
    take(BufQueId::MicrResult, InterThreadSem::Sem2MicrResultAvail);
    const auto r = take(BufQueId::DoubleDocResult, InterThreadSem::Sem2DoubleDocResultAvail);
    ASSERT_FALSE(r.empty());
    ASSERT_EQ(u32(r, offsetof(BufferItemHeader, dataLength)), kDdocDetailBytes);
    const uint8_t* detail = r.data() + kBufferItemHeaderSize;
    const int count = detail[0] | (detail[1] << 8);
    EXPECT_GT(count, 0);
    EXPECT_LE(count, kDdocDetailReadings);
    EXPECT_EQ(detail[2], r[kDdocLedUpperAt]);
    EXPECT_EQ(detail[3], r[kDdocLedLowerAt]);
}

TEST_F(ReaderWorkersTest, SensorKindWithoutADetectorReportsNothingButKeepsTheHistory) {
    SensorKind() = 4;
    workers_->SetupReaders(*settings_);
    start({7});
    post(BufQueId::DoubleDocRaw, InterThreadSem::Sem1DoubleDocRawAvail, 9, std::vector<uint8_t>(20 * 8 * 60, 200));
    const auto r = take(BufQueId::DoubleDocResult, InterThreadSem::Sem2DoubleDocResultAvail);
    EXPECT_EQ(u32(r, kDdocStatusAt), 0u);
    EXPECT_EQ(u32(r, offsetof(BufferItemHeader, dataLength)), 0u);
    workers_->DumpMicrDblDocHistory();
    EXPECT_EQ(readFile(root_ / "Quindle" / "traces" / "dbldocAdc0.bin"), std::vector<uint8_t>(kDdocDetailBytes, 0));
}

// ---- Reader set-up ------------------------------------------------------------------------------

TEST_F(ReaderWorkersTest, SetupTableOfReaderTypes) {
    {
        std::ofstream(root_ / "bin" / "OCRA.FON", std::ios::binary).write(
            reinterpret_cast<const char*>(ocrFixtureFont(0).data()), static_cast<std::streamsize>(ocrFixtureFont(0).size()));
    }
    workers_->SetupReaders(*settings_);
    EXPECT_TRUE(workers_->micrEnabled());
    EXPECT_EQ(workers_->micrMode(), kMicrModeE13b);
    EXPECT_EQ(workers_->ocrStates(), (std::array<int, 2>{kOcrStateEnabled, kOcrStateEnabled}));
    EXPECT_TRUE(workers_->ocr().fontLoaded(0));
    EXPECT_FALSE(workers_->ocr().fontLoaded(1)) << "OCRB.FON does not exist";
    settings_->MICRCOMBINED = 1;
    workers_->SetupReaders(*settings_);
    EXPECT_EQ(workers_->micrMode(), kMicrModeE13bStrict);
    // Invalid types are passed over; the magnetic reader is the first valid one.
    setReaders(5, 7, 11);
    workers_->SetupReaders(*settings_);
    EXPECT_EQ(workers_->micrMode(), kMicrModeAuto);
    EXPECT_EQ(workers_->ocrStates(), (std::array<int, 2>{kOcrStateDisabled, kOcrStateDisabled}));
}

TEST_F(ReaderWorkersTest, MicrByOcrForcesTheMagneticReaderAndHoldsTheWaveform) {
    const auto font = ocrFixtureFont(kOcrReaderModeMicrByOcr);
    std::ofstream(root_ / "bin" / "MICROCR.FON", std::ios::binary)
        .write(reinterpret_cast<const char*>(font.data()), static_cast<std::streamsize>(font.size()));
    setReaders(0, 4, 12);
    std::strcpy(settings_->readers[1].FONTNAME, "MICROCR.FON");
    workers_->SetupReaders(*settings_);
    EXPECT_EQ(workers_->micrMode(), kMicrModeE13bStrict) << "the CMC-7 reader became type 9";
    EXPECT_EQ(workers_->ocrStates()[0], kOcrStateMicrByOcr);
    EXPECT_TRUE(workers_->micrByOcr());
    start({5});
    postRecord(8, record({2048, 2048}));
    EXPECT_EQ(platform::waitOne(semaphores_.get(InterThreadSem::Sem2MicrRawAvailForMocr), kWaitMs),
              platform::kWaitObject0);
    EXPECT_NE(platform::waitOne(semaphores_.get(InterThreadSem::Sem1MicrRawAvail), 100), platform::kWaitObject0);

    // Without a magnetic or disabled descriptor the optical reader goes off.
    setReaders(4, 12, 12);
    std::strcpy(settings_->readers[0].FONTNAME, "MICROCR.FON");
    workers_->SetupReaders(*settings_);
    EXPECT_EQ(workers_->ocrStates()[0], kOcrStateDisabled);
    EXPECT_FALSE(workers_->micrEnabled());
}

TEST_F(ReaderWorkersTest, RefusedFontsAreKeptOutAndNeverReadPastTheirEnd) {
    // A truncated template file: every E-13B character reads as a reject.
    auto micr = readFile(root_ / "bin" / "MICRFONT.FON");
    micr.resize(kMicrFontLayoutBytes - 100);
    std::ofstream(root_ / "bin" / "MICRFONT.FON", std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(micr.data()), static_cast<std::streamsize>(micr.size()));
    workers_->SetupReaders(*settings_);
    EXPECT_FALSE(workers_->decoder().fontLoaded());
    // An optical font of five sub-fonts or cut short keeps the previous one.
    auto good = ocrFixtureFont(0);
    std::ofstream(root_ / "bin" / "OCRA.FON", std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(good.data()), static_cast<std::streamsize>(good.size()));
    workers_->SetupReaders(*settings_);
    ASSERT_TRUE(workers_->ocr().fontLoaded(0));
    const int subFonts = workers_->ocr().font(0).subFonts;
    for (auto bad : {ocrFixtureFont(0, 5), std::vector<uint8_t>(good.begin(), good.end() - 1)}) {
        std::ofstream(root_ / "bin" / "OCRA.FON", std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char*>(bad.data()), static_cast<std::streamsize>(bad.size()));
        workers_->SetupReaders(*settings_);
        EXPECT_EQ(workers_->ocr().font(0).subFonts, subFonts);
    }
}

// ---- The OCR thread ---------------------------------------------------------------------------

TEST_F(ReaderWorkersTest, EachBandGetsOneOpticalResultAndTheCompletionEvent) {
    workers_->SetupReaders(*settings_);
    start({4});
    BufferItemHeader band{};
    const int32_t bytesPerLine = 100, lineCount = 20;
    std::memcpy(band.queueFields, &bytesPerLine, 4);
    std::memcpy(band.queueFields + 4, &lineCount, 4);
    post(BufQueId::OcrRaw, InterThreadSem::Sem1OcrRawAvail, 31, std::vector<uint8_t>(2000, 200), band);
    const auto r = take(BufQueId::OcrResult, InterThreadSem::Sem2OcrResultAvail);
    ASSERT_FALSE(r.empty());
    EXPECT_EQ(platform::waitOne(semaphores_.waitOcrCompleteEvent(), kWaitMs), platform::kWaitObject0);
    EXPECT_EQ(u32(r, 0), 31u);
    EXPECT_EQ(r[kResultReaderKindAt], kReaderKindOptical);
    for (std::size_t at : kOcrTextAt) EXPECT_EQ(r[at], 0);
    // A failed band passes its result bytes.
    BufferItemHeader failed{};
    failed.result = 2;
    failed.exceptionType = 19;
    failed.secondaryCode = 4;
    post(BufQueId::OcrRaw, InterThreadSem::Sem1OcrRawAvail, 32, {}, failed);
    const auto f = take(BufQueId::OcrResult, InterThreadSem::Sem2OcrResultAvail);
    EXPECT_EQ(f[4], 2);
    EXPECT_EQ(f[5], 19);
    EXPECT_EQ(f[6], 4);
    // A band that claims more lines than its data holds is read nowhere and
    // fails as a front-image geometry fault; an empty band is no fault.
    const int32_t tooMany = 30, none = 0;
    std::memcpy(band.queueFields + 4, &tooMany, 4);
    post(BufQueId::OcrRaw, InterThreadSem::Sem1OcrRawAvail, 33, std::vector<uint8_t>(2000, 200), band);
    const auto o = take(BufQueId::OcrResult, InterThreadSem::Sem2OcrResultAvail);
    EXPECT_EQ((std::array<int, 3>{o[4], o[5], o[6]}), (std::array<int, 3>{2, 19, 1}));
    std::memcpy(band.queueFields + 4, &none, 4);
    post(BufQueId::OcrRaw, InterThreadSem::Sem1OcrRawAvail, 34, {}, band);
    const auto e = take(BufQueId::OcrResult, InterThreadSem::Sem2OcrResultAvail);
    EXPECT_EQ(e[4], 0);
    for (std::size_t at : kOcrTextAt) EXPECT_EQ(e[at], 0);
}

// ---- Files ------------------------------------------------------------------------------------

TEST_F(ReaderWorkersTest, DumpFilesOnlyWhereTheFoldersWereMade) {
    workers_->SetupReaders(*settings_);
    start({5, 6, 7});
    postRecord(40, record({2048, 2047, 2100}));
    take(BufQueId::MicrResult, InterThreadSem::Sem2MicrResultAvail);
    take(BufQueId::DoubleDocResult, InterThreadSem::Sem2DoubleDocResultAvail);
    EXPECT_FALSE(fs::exists(root_ / "Quindle" / "bin" / "temp")) << "the manager never makes the folder";

    fs::create_directories(root_ / "Quindle" / "bin" / "temp");
    for (uint32_t id = 41; id <= 52; ++id) {
        postRecord(id, record({2048, 2047, 2100}));
        take(BufQueId::MicrResult, InterThreadSem::Sem2MicrResultAvail);
        take(BufQueId::DoubleDocResult, InterThreadSem::Sem2DoubleDocResultAvail);
    }
    bool found = false;
    for (const auto& e : fs::directory_iterator(root_ / "Quindle" / "bin" / "temp")) {
        const std::string name = e.path().filename().string();
        if (name.rfind("micr-", 0) != 0) continue;
        found = true;
        EXPECT_EQ(lines(e.path()), (std::vector<std::string>{"0000", "FFFF", "0034"}));
        break;
    }
    EXPECT_TRUE(found);

    workers_->DumpMicrDblDocHistory();
    const auto ids = lines(root_ / "Quindle" / "traces" / "micr_dbldoc_ids.txt");
    ASSERT_GE(ids.size(), 5u);
    EXPECT_EQ(ids[3], "START-OF-LIST");
    EXPECT_EQ(ids.back(), "END-OF-LIST");
    EXPECT_NE(std::find(ids.begin(), ids.end(),
                        "Filename 0 => DocId 52   First 256 samples: MICR adjustment was 2048. Remaining samples: "
                        "the MICR adjustment was 2048 "),
              ids.end());
    EXPECT_TRUE(fs::exists(root_ / "Quindle" / "traces" / "micr9.txt"));
    EXPECT_FALSE(fs::exists(root_ / "Quindle" / "traces" / "micr10.txt"));
    EXPECT_TRUE(fs::exists(root_ / "Quindle" / "traces" / "dbldoc0.bin"));
    EXPECT_TRUE(fs::exists(root_ / "Quindle" / "traces" / "dbldocAdc0.bin"));
}

}  // namespace
}  // namespace kvmgr::readers
