// Image storage through ZQ against the simulated scanner: ready-to-process
// opens the group with its files, the end of file writes the markers, each
// scanned document adds its index record and its parts, and a full disk, an
// uncreatable folder and a damaged index reach the application as the warning
// and exceptions.
#include <tiffio.h>

#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>

#include "managers/storage/storage_layouts.h"
#include "managers/storage/xml_text.h"
#include "platform/file_system_fault.h"
#include "platform/ini_file.h"
#include "platform/paths.h"
#include "sim/documents/document_render.h"
#include "tests/scanner_session.h"

namespace e2e {
namespace {

// What the application saw of the stored documents; the callbacks carry no
// context, so one per process.
struct StoredScan {
    struct Seen {
        int32_t din = 0;
        int32_t readDocId = 0;
        std::vector<uint8_t> front, rear;  // the renditions of the image event
        std::vector<uint8_t> front2, rear2, snippet;
        bool completed = false;
        int32_t devInfo = 0;
    };
    std::mutex lock;
    std::vector<Seen> documents;  // in read order
    int32_t nextDin = 7001;
    std::string appDocData;  // given with the next document read, then cleared

    static StoredScan& instance() {
        static StoredScan scan;
        return scan;
    }
    void reset() {
        std::lock_guard<std::mutex> guard(lock);
        documents.clear();
        nextDin = 7001;
        appDocData.clear();
    }
    std::vector<Seen> seen() {
        std::lock_guard<std::mutex> guard(lock);
        return documents;
    }
};

std::vector<uint8_t> storedCopy(const void* address, int32_t size) {
    if (address == nullptr || size <= 0) return {};
    const auto* bytes = static_cast<const uint8_t*>(address);
    return {bytes, bytes + size};
}

// Every document goes to its pocket with every image selected for storage.
void storedOnRead(PrandekHandle* h) {
    int32_t din;
    std::string appDocData;
    {
        std::lock_guard<std::mutex> guard(StoredScan::instance().lock);
        din = StoredScan::instance().nextDin++;
        StoredScan::Seen seen;
        seen.din = din;
        seen.readDocId = getZQrRdrDocId(h);
        StoredScan::instance().documents.push_back(seen);
        appDocData.swap(StoredScan::instance().appDocData);
    }
    EventRecorder::instance().note("DocReadComplete");
    ZQDocAccept(h);
    setZQpStkPocket(h, 1);
    setZQpAppDocDIN(h, din);
    setZQpImgOptions(h, 0x4F);
    if (!appDocData.empty())
        setZQpAppDocData(h, reinterpret_cast<const uint8_t*>(appDocData.data()), static_cast<uint32_t>(appDocData.size()));
    ZQDocProcess(h);
}

void storedOnImage(PrandekHandle* h) {
    {
        std::lock_guard<std::mutex> guard(StoredScan::instance().lock);
        // A later document of the same id (a new flow) replaces an earlier one's.
        auto& documents = StoredScan::instance().documents;
        const int32_t docId = getZQimgDocId(h);
        for (auto d = documents.rbegin(); d != documents.rend(); ++d) {
            if (d->readDocId != docId) continue;
            // The front and the rear come in events of their own.
            if (getZQimg1FrontSize(h) > 0) d->front = storedCopy(getZQimg1FrontPtr(h), getZQimg1FrontSize(h));
            if (getZQimg1RearSize(h) > 0) d->rear = storedCopy(getZQimg1RearPtr(h), getZQimg1RearSize(h));
            if (getZQimg2FrontSize(h) > 0) d->front2 = storedCopy(getZQimg2FrontPtr(h), getZQimg2FrontSize(h));
            if (getZQimg2RearSize(h) > 0) d->rear2 = storedCopy(getZQimg2RearPtr(h), getZQimg2RearSize(h));
            if (getZQimgSnippetSize(h) > 0) d->snippet = storedCopy(getZQimgSnippetPtr(h), getZQimgSnippetSize(h));
            break;
        }
    }
    EventRecorder::instance().note("DocImageComplete");
}

void storedOnComplete(PrandekHandle* h) {
    {
        std::lock_guard<std::mutex> guard(StoredScan::instance().lock);
        const int32_t din = getZQcAppDocDIN(h);
        for (auto& d : StoredScan::instance().documents)
            if (d.din == din) {
                d.completed = true;
                d.devInfo = getZQcDocCompleteDevInfo(h);
            }
    }
    EventRecorder::instance().note("DocComplete");
}

#define STORED_NOTE(name) [](PrandekHandle*) { EventRecorder::instance().note(name); }

ZQCallbackTable storedCallbacks() {
    ZQCallbackTable t{};
    t.size = ZQ_CALLBACK_TABLE_SIZE;
    t.DocComplete = storedOnComplete;
    t.DocImageComplete = storedOnImage;
    t.DocReadComplete = storedOnRead;
    t.ExceptionComplete = STORED_NOTE("ExceptionComplete");
    t.ExceptionInProgress = STORED_NOTE("ExceptionInProgress");
    t.FlowStopped = STORED_NOTE("FlowStopped");
    t.HopperEmpty = STORED_NOTE("HopperEmpty");
    t.Idle = STORED_NOTE("Idle");
    t.PoweredUp = STORED_NOTE("PoweredUp");
    t.ReadyToProcess = STORED_NOTE("ReadyToProcess");
    t.Warning = STORED_NOTE("Warning");
    return t;
}

#undef STORED_NOTE

std::vector<sim::HopperDocument> storedCheques(std::size_t n, uint32_t firstSeed) {
    std::vector<sim::HopperDocument> out;
    for (std::size_t i = 0; i < n; ++i) {
        auto cheque = sim::documents::makeDocument(sim::documents::DocumentKind::PersonalCheque,
                                                   firstSeed + static_cast<uint32_t>(i));
        cheque.lengthTenths = 60;
        out.push_back({cheque, {}});
    }
    return out;
}

// The pixels of a TIFF as libtiff reads them (RGBA), through a scratch file;
// empty when libtiff refuses it.
std::vector<uint32_t> storedTiffPixels(const std::filesystem::path& scratch, const uint8_t* data, std::size_t size,
                                       uint32_t* width = nullptr, uint32_t* height = nullptr) {
    std::ofstream(scratch, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(data),
                                                                     static_cast<std::streamsize>(size));
    TIFF* tif = TIFFOpen(scratch.c_str(), "r");
    if (tif == nullptr) return {};
    uint32_t w = 0, h = 0;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h);
    std::vector<uint32_t> pixels(static_cast<std::size_t>(w) * h);
    const bool read = w != 0 && h != 0 && TIFFReadRGBAImage(tif, w, h, pixels.data(), 0) == 1;
    TIFFClose(tif);
    if (width) *width = w;
    if (height) *height = h;
    return read ? pixels : std::vector<uint32_t>{};
}

class ScannerStorage : public ScannerSession {
protected:
    void SetUp() override {
        ScannerSession::SetUp();
        drive_ = write_ / "drive";
        std::filesystem::create_directories(drive_);
        previousRoot_ = platform::setDriveRoot(drive_.string());
        imageIni_ = write_ / "image.ini";
        std::ofstream(imageIni_) << "[GENERAL]\nOUTPUTTYPE=2\nRUNFILENAME=Batch7\n200DPI=1\n"
                                    "[FRONTIMG1]\nCOMPRESSIONTYPE=2\n[REARIMG1]\nCOMPRESSIONTYPE=2\n";
        std::memset(annotation_, 0, sizeof annotation_);
        std::memcpy(annotation_, "e2e annotation", 14);
    }
    void TearDown() override {
        ScannerSession::TearDown();
        platform::setFileSystem(nullptr);
        platform::setDriveRoot(previousRoot_);
    }

    // Powers up and asks for ready-to-process with the storage properties set;
    // to scan, the application answers each document. No scenario here is
    // about the document waits: they are a slow host's (under the thread
    // sanitizer on two cores a feed can take more than 1.5 s).
    void getReady(bool scanning = false) {
        if (scanning) scanner().loadHopper({});
        ASSERT_NO_FATAL_FAILURE(open());
        if (scanning) {
            StoredScan::instance().reset();
            const ZQCallbackTable table = storedCallbacks();
            ASSERT_EQ(ZQSetCallBacks(handle_, &table), 0);
            const std::string device = (write_ / "bin" / "DEVICE.INI").string();
            for (const char* key : {"NoFeedTimeoutNolvan", "NoFeedTimeout", "NoReadTimeout"})
                platform::ini::writeString("Track", key, "20000", device.c_str());
            platform::ini::writeString("Model", "ImageModuleType", "1", device.c_str());
            for (const auto& [key, value] : frontImageParameters_)
                platform::ini::writeString("Front Image Parameters", key.c_str(), value.c_str(), device.c_str());
            platform::ini::flush(device.c_str());
            const auto reader = write_ / "reader.ini";
            // The magnetic reader only: an optical one reads from the front image.
            std::ofstream(reader) << "[READER2]\nREADERID=10\n[READER3]\nREADERID=10\n[PAPERHANDLING]\n"
                                     "ENABLEHOPPEREMPTYEVENT=1\nDISABLESTARTBUTTON=1\n";
            setZQiRdrFontLoadPath(handle_, reader.c_str());
        }
        ASSERT_NO_FATAL_FAILURE(powerUp());
        ASSERT_EQ(setZQiOutputXML(handle_, outputXml_), 0);
        ASSERT_EQ(setZQiImageStoragePath(handle_, "D:\\IMAGES"), 0);
        ASSERT_EQ(setZQiImgImageDirectory(handle_, "grp 01"), 0);
        ASSERT_EQ(setZQiImgCarSetupFilePath(handle_, imageIni_.c_str()), 0);
        ASSERT_EQ(setZQiImgAnnotate(handle_, annotation_, sizeof annotation_), 0);
        EventRecorder::instance().clear();
        ASSERT_EQ(ZQGoReadyToProcess(handle_), 0);
        ASSERT_TRUE(EventRecorder::instance().waitFor("ReadyToProcess")) << ::testing::PrintToString(seenEvents());
    }
    // Feeds the documents in one flow and waits for the hopper to empty and
    // for every document's completion, which may follow it on a slow host.
    void scan(std::size_t documents, uint32_t firstSeed) { scan(storedCheques(documents, firstSeed)); }
    void scan(const std::vector<sim::HopperDocument>& hopper) {
        const std::size_t documents = hopper.size();
        EventRecorder::instance().clear();
        scanner().loadHopper(hopper);
        ASSERT_EQ(ZQFlowStart(handle_, 0), 0);
        ASSERT_TRUE(EventRecorder::instance().waitFor("HopperEmpty")) << ::testing::PrintToString(seenEvents());
        ASSERT_TRUE(EventRecorder::instance().waitFor("DocComplete", documents))
            << ::testing::PrintToString(seenEvents());
    }
    // The index record's part of one side cut out of its group file: a Group 4
    // TIFF that libtiff, tiffinfo and tiffcp read, with the pixels and the size
    // of the rendition the application was handed, and the record's width and
    // height.
    void expectStoredPart(const std::vector<uint8_t>& group, uint8_t present, uint32_t offset, uint32_t length,
                          const std::vector<uint8_t>& rendition, const char* side, uint32_t recordWidth = 0,
                          uint32_t recordHeight = 0) {
        SCOPED_TRACE(side);
        ASSERT_GT(rendition.size(), 4u);
        ASSERT_EQ(std::memcmp(rendition.data(), "II*", 4), 0);
        EXPECT_EQ(present, 1);
        ASSERT_GT(length, 0u);
        ASSERT_LE(static_cast<std::size_t>(offset) + length, group.size());
        uint32_t width = 0, height = 0, wantWidth = 0, wantHeight = 0;
        const auto part = write_ / "part.tif";
        const auto stored = storedTiffPixels(part, group.data() + offset, length, &width, &height);
        const auto wanted = storedTiffPixels(write_ / "rendition.tif", rendition.data(), rendition.size(), &wantWidth,
                                             &wantHeight);
        ASSERT_FALSE(stored.empty());
        ASSERT_FALSE(wanted.empty());
        EXPECT_EQ(width, wantWidth);
        EXPECT_EQ(height, wantHeight);
        EXPECT_TRUE(stored == wanted);
        if (recordWidth != 0 || recordHeight != 0) {
            EXPECT_EQ(recordWidth, width);
            EXPECT_EQ(recordHeight, height);
        }
        const std::string quoted = "'" + part.string() + "'";
        const auto run = [](const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); };
        EXPECT_EQ(run("tiffinfo -D " + quoted), 0);
        EXPECT_EQ(run("tiffinfo " + quoted + " | grep -q 'CCITT Group 4'"), 0);
        EXPECT_EQ(run("tiffcp " + quoted + " '" + (write_ / "copy.tif").string() + "'"), 0);
    }
    // The index's records after its header, each checked against its sum.
    std::vector<storage::IdxRecord> records() {
        const auto index = file("BATCH7.IDX");
        EXPECT_EQ(index.size() % 512, 0u);
        std::vector<storage::IdxRecord> out;
        for (std::size_t at = 512; at + 512 <= index.size(); at += 512) {
            storage::IdxRecord record;
            std::memcpy(&record, &index[at], sizeof record);
            EXPECT_EQ(static_cast<uint16_t>(record.check), storage::recordChecksum(&record)) << at;
            out.push_back(record);
        }
        return out;
    }
    // For a count that fails: the index's records (DIN, the manager's clock
    // when each was written, where its front part lies) and the documents the
    // application saw, which tell a record stored twice from one of an older
    // run or a document fed that was never loaded.
    static std::string storedAndSeen(const std::vector<storage::IdxRecord>& stored,
                                     const std::vector<StoredScan::Seen>& seen) {
        std::string out = "index records:";
        for (const storage::IdxRecord& r : stored)
            out += " " + std::to_string(static_cast<uint32_t>(r.din)) + " (clock " +
                   std::to_string(static_cast<uint32_t>(r.clockMs)) + ", front at " +
                   std::to_string(static_cast<uint32_t>(r.front1Offset)) + ")";
        out += "; documents read:";
        for (const StoredScan::Seen& d : seen)
            out += " " + std::to_string(d.din) + (d.completed ? "" : " (not completed)");
        return out;
    }
    void expectRecordsHoldTheirDocuments(std::size_t count) {
        const auto seen = StoredScan::instance().seen();
        const auto stored = records();
        ASSERT_EQ(stored.size(), count) << storedAndSeen(stored, seen);
        ASSERT_GE(seen.size(), count) << storedAndSeen(stored, seen);
        const auto front = file("BATCH7.FIM"), rear = file("BATCH7.RIM");
        for (std::size_t i = 0; i < count; ++i) {
            SCOPED_TRACE(i);
            const storage::IdxRecord& r = stored[i];
            EXPECT_EQ(static_cast<int32_t>(r.din), seen[i].din);
            EXPECT_EQ(static_cast<uint16_t>(r.front1Resolution), 200);
            EXPECT_EQ(static_cast<uint16_t>(r.rear1Resolution), 200);
            expectStoredPart(front, r.front1Present, static_cast<uint32_t>(r.front1Offset),
                             static_cast<uint32_t>(r.front1Length), seen[i].front, "front",
                             static_cast<uint16_t>(r.front1Width), static_cast<uint16_t>(r.front1Height));
            expectStoredPart(rear, r.rear1Present, static_cast<uint32_t>(r.rear1Offset),
                             static_cast<uint32_t>(r.rear1Length), seen[i].rear, "rear",
                             static_cast<uint16_t>(r.rear1Width), static_cast<uint16_t>(r.rear1Height));
        }
    }
    std::vector<std::string> seenEvents() const { return EventRecorder::instance().events(); }
    std::string exceptionCode() {
        char code[16] = {};
        getZQepExceptionCode(handle_, code, sizeof code);
        return code;
    }
    std::vector<uint8_t> file(const char* name) {
        std::ifstream in(drive_ / "IMAGES" / "GRP01" / name, std::ios::binary);
        return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
    }

    std::filesystem::path drive_, imageIni_;
    std::map<std::string, std::string> frontImageParameters_;  // set in "Device.ini" before power-up
    std::string previousRoot_;
    uint8_t annotation_[128];
    int16_t outputXml_ = 0;
};

TEST_F(ScannerStorage, ReadyOpensTheGroupAndTheEndOfFileClosesIt) {
    ASSERT_NO_FATAL_FAILURE(getReady());
    for (const char* name : {"BATCH7.FIM", "BATCH7.RIM", "BATCH7.IDX"}) {
        const auto bytes = file(name);
        ASSERT_EQ(bytes.size(), 512u) << name;
        EXPECT_EQ(std::memcmp(bytes.data(), annotation_, 128), 0) << name;
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(&bytes[128]), 6), "Batch7") << name;
        EXPECT_EQ(bytes[508], 2) << name;
        uint16_t check;
        std::memcpy(&check, &bytes[510], 2);
        EXPECT_EQ(check, storage::recordChecksum(bytes.data())) << name;
    }
    EXPECT_EQ(EventRecorder::instance().count("ExceptionInProgress"), 0u);

    ASSERT_EQ(setZQtImgEOFName(handle_, "Batch7"), 0);
    ASSERT_EQ(setZQtImgEOFAnnotation(handle_, "closing the batch"), 0);
    ASSERT_EQ(setZQtImgEOFMode(handle_, 1), 0);
    ASSERT_EQ(ZQImageEndOfFile(handle_), 0);
    // An unknown name comes back as an exception; its arrival also tells the first was handled.
    ASSERT_EQ(setZQtImgEOFName(handle_, "nothere"), 0);
    ASSERT_EQ(ZQImageEndOfFile(handle_), 0);
    ASSERT_TRUE(EventRecorder::instance().waitFor("ExceptionInProgress")) << ::testing::PrintToString(seenEvents());
    EXPECT_EQ(getZQepExceptionType(handle_), 1);
    EXPECT_EQ(exceptionCode(), "0202020202");
    const auto eof = file("BATCH7.EOF");
    ASSERT_EQ(eof.size(), 128u);
    EXPECT_STREQ(reinterpret_cast<const char*>(eof.data()), "closing the batch");

    // Unnamed: every group of the folder gets its marker.
    std::ofstream(drive_ / "IMAGES" / "GRP01" / "OTHER.IDX") << std::string(512, '\0');
    ASSERT_EQ(setZQtImgEOFMode(handle_, 0), 0);
    ASSERT_EQ(ZQImageEndOfFile(handle_), 0);
    const auto marker = drive_ / "IMAGES" / "GRP01" / "OTHER.EOF";
    for (int i = 0; i < 3000 && !std::filesystem::exists(marker); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(std::filesystem::exists(marker));
    EXPECT_EQ(EventRecorder::instance().count("ExceptionInProgress"), 1u);
}

TEST_F(ScannerStorage, StorageFailuresAtReadyReachTheApplication) {
    struct Case {
        const char* name;
        std::function<void(platform::FaultInjectingFileSystem&, const std::filesystem::path&)> arrange;
        bool warning;
        int32_t device;
    };
    const Case cases[] = {
        {"enough space", [](auto& f, auto&) { f.setFreeSpace(10485760); }, false, 0},
        {"one byte short", [](auto& f, auto&) { f.setFreeSpace(10485759); }, true, 4},
        {"uncreatable folder",
         [](auto& f, auto&) { f.failOperation(platform::FileOperation::CreateDirectory, 5, 10, 0, "GRP01"); }, false,
         51},
        {"damaged index",
         [](auto&, const std::filesystem::path& drive) {
             std::filesystem::create_directories(drive / "IMAGES" / "GRP01");
             std::vector<char> index(512 * 5, 1);  // a header and four records that fail their checks
             std::ofstream(drive / "IMAGES" / "GRP01" / "BATCH7.IDX", std::ios::binary).write(index.data(), 2560);
         },
         false, 64},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        platform::FaultInjectingFileSystem files;
        c.arrange(files, drive_);
        platform::setFileSystem(&files);
        ASSERT_NO_FATAL_FAILURE(getReady());
        if (c.device != 0) {
            ASSERT_TRUE(EventRecorder::instance().waitFor("ExceptionInProgress"))
                << ::testing::PrintToString(seenEvents());
            EXPECT_EQ(getZQepExceptionDevice(handle_), c.device);
            EXPECT_EQ(exceptionCode(), "0303030303");
        } else {
            EXPECT_EQ(EventRecorder::instance().count("ExceptionInProgress"), 0u);
        }
        EXPECT_EQ(EventRecorder::instance().count("Warning"), c.warning ? 1u : 0u);
        if (c.warning) {
            EXPECT_EQ(getZQwAlert(handle_), 25);
        }
        if (c.device == 64) {
            // Nothing was appended, and the error log names the index.
            EXPECT_EQ(file("BATCH7.IDX").size(), 2560u);
            std::ifstream log(drive_ / "errorstr.log", std::ios::binary);
            const std::string text{std::istreambuf_iterator<char>(log), {}};
            EXPECT_NE(text.find("APPENDING TO BAD IDX FILE "), std::string::npos) << text;
        }
        close();
        platform::setFileSystem(nullptr);
        std::filesystem::remove_all(drive_ / "IMAGES");
    }
}

TEST_F(ScannerStorage, EachScannedDocumentAddsItsRecordAndItsParts) {
    ASSERT_NO_FATAL_FAILURE(getReady(true));
    ASSERT_NO_FATAL_FAILURE(scan(3, 1));
    const auto seen = StoredScan::instance().seen();
    ASSERT_EQ(seen.size(), 3u);
    for (const auto& d : seen) {
        EXPECT_TRUE(d.completed) << d.din;
        EXPECT_EQ(d.devInfo, 0) << d.din;
    }
    EXPECT_EQ(EventRecorder::instance().count("ExceptionInProgress"), 0u);
    expectRecordsHoldTheirDocuments(3);
}

// A cheque "AltTDocs.txt" lists is stored with its alternate Group 4 image,
// the one the application was handed, not the image at the normal level.
TEST_F(ScannerStorage, AListedChequeIsStoredWithItsAlternateImage) {
    std::filesystem::create_directories(write_ / "bin");
    // Region 1 covers the whole cheque; one R/T is listed without accounts.
    std::ofstream(write_ / "bin" / "AltTDocs.txt") << "[ROI1]\nX1=59\nY1=27\nX2=1\nY2=1\n011000015/1\n";
    std::ofstream(imageIni_) << "[GENERAL]\nOUTPUTTYPE=2\nRUNFILENAME=Batch7\n200DPI=1\n"
                                "[FRONTIMG1]\nCOMPRESSIONTYPE=2\nTHRESHOLD=2\n[REARIMG1]\nCOMPRESSIONTYPE=2\n";
    frontImageParameters_ = {{"AlternateThresholdEnabled", "1"}, {"AlternateThresholdLevel", "14"}};
    ASSERT_NO_FATAL_FAILURE(getReady(true));
    // One cheque twice over, listed and not, only the code line changed.
    std::vector<sim::HopperDocument> hopper;
    for (const char* codeLine : {"T011000015T 123456789U 1001", "T031000053T 123456789U 1002"}) {
        auto cheque = sim::documents::makeDocument(sim::documents::DocumentKind::PersonalCheque, 77);
        cheque.lengthTenths = 60;
        cheque.widthTenths = 28;
        cheque.codeLine = codeLine;
        hopper.push_back({cheque, {}});
    }
    ASSERT_NO_FATAL_FAILURE(scan(hopper));
    ASSERT_NO_FATAL_FAILURE(expectRecordsHoldTheirDocuments(2));
    const auto seen = StoredScan::instance().seen();
    uint32_t width = 0, height = 0;
    const auto listed = storedTiffPixels(write_ / "listed.tif", seen[0].front.data(), seen[0].front.size(), &width,
                                         &height);
    const auto plain = storedTiffPixels(write_ / "plain.tif", seen[1].front.data(), seen[1].front.size());
    ASSERT_FALSE(listed.empty());
    ASSERT_EQ(listed.size(), plain.size());
    // Above the code line the two differ by their levels alone: the share of
    // black pixels, which a framing a pixel apart leaves as it is.
    const std::size_t above = static_cast<std::size_t>(width) * (height > 120 ? height - 120 : 0);
    const auto blackShare = [&](const std::vector<uint32_t>& pixels) {
        std::size_t black = 0;
        // libtiff's RGBA rows run bottom up: the code line is in the first rows.
        for (std::size_t i = pixels.size() - above; i < pixels.size(); ++i) black += TIFFGetR(pixels[i]) == 0;
        return static_cast<double>(black) / static_cast<double>(above);
    };
    EXPECT_GT(std::abs(blackShare(listed) - blackShare(plain)), 0.005)
        << blackShare(listed) << " " << blackShare(plain);
}

TEST_F(ScannerStorage, AFullDiskWhileStoringADocumentLeavesItWithoutARecord) {
    platform::FaultInjectingFileSystem files;
    platform::setFileSystem(&files);
    ASSERT_NO_FATAL_FAILURE(getReady(true));
    ASSERT_NO_FATAL_FAILURE(scan(1, 1));
    ASSERT_NO_FATAL_FAILURE(expectRecordsHoldTheirDocuments(1));

    // The next write of the document crosses the budget and lands in part.
    files.setWriteBudget(100);
    EventRecorder::instance().clear();
    scanner().loadHopper(storedCheques(1, 2));
    ASSERT_EQ(ZQFlowStart(handle_, 0), 0);
    ASSERT_TRUE(EventRecorder::instance().waitFor("ExceptionInProgress")) << ::testing::PrintToString(seenEvents());
    EXPECT_EQ(getZQepExceptionDevice(handle_), 1);
    EXPECT_EQ(exceptionCode(), "0101010101");
    EXPECT_EQ(EventRecorder::instance().count("Warning"), 1u);
    EXPECT_EQ(getZQwAlert(handle_), 25);
    ASSERT_TRUE(EventRecorder::instance().waitFor("DocComplete")) << ::testing::PrintToString(seenEvents());
    const auto seen = StoredScan::instance().seen();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].devInfo, 0x40);
    files.setWriteBudget(std::nullopt);
    expectRecordsHoldTheirDocuments(1);
    close();
    platform::setFileSystem(nullptr);

    // A new ready-to-process with space appends after the last good record.
    const int32_t firstDin = seen[0].din;
    ASSERT_NO_FATAL_FAILURE(getReady(true));
    EXPECT_EQ(EventRecorder::instance().count("ExceptionInProgress"), 0u);
    {
        std::lock_guard<std::mutex> guard(StoredScan::instance().lock);
        StoredScan::instance().nextDin = 8001;
    }
    ASSERT_NO_FATAL_FAILURE(scan(1, 5));
    const auto stored = records();
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(static_cast<int32_t>(stored[0].din), firstDin);
    EXPECT_EQ(static_cast<int32_t>(stored[1].din), 8001);
}

TEST_F(ScannerStorage, AProcessKilledWhileStoringLeavesEveryCompletedDocumentIndexed) {
    // The child runs the session and ends by SIGKILL at the first write of its
    // third document into the group, its front part; the DINs whose
    // completion it saw go to a file first.
    const auto completedFile = write_ / "completed.txt";
    const auto child = [&] {
        static platform::FaultInjectingFileSystem files;
        platform::setFileSystem(&files);
        getReady(true);
        if (::testing::Test::HasFatalFailure()) std::_Exit(2);
        scan(2, 1);
        if (::testing::Test::HasFatalFailure()) std::_Exit(3);
        {
            std::ofstream out(completedFile);
            for (const auto& d : StoredScan::instance().seen())
                if (d.completed) out << d.din << "\n";
        }
        files.setWriteHook([](const std::string& path, size_t) {
            if (path.find("BATCH7.") != std::string::npos) ::raise(SIGKILL);
        });
        scan(1, 3);
        std::_Exit(4);
    };
    EXPECT_EXIT(child(), ::testing::KilledBySignal(SIGKILL), "");

    std::vector<int32_t> completed;
    {
        std::ifstream in(completedFile);
        for (int32_t din; in >> din;) completed.push_back(din);
    }
    ASSERT_EQ(completed.size(), 2u);
    // The next open finds them all and appends after them.
    ASSERT_NO_FATAL_FAILURE(getReady(true));
    EXPECT_EQ(EventRecorder::instance().count("ExceptionInProgress"), 0u);
    {
        std::lock_guard<std::mutex> guard(StoredScan::instance().lock);
        StoredScan::instance().nextDin = 8001;
    }
    ASSERT_NO_FATAL_FAILURE(scan(1, 4));
    const auto stored = records();
    ASSERT_EQ(stored.size(), 3u);
    for (std::size_t i = 0; i < completed.size(); ++i) EXPECT_EQ(static_cast<int32_t>(stored[i].din), completed[i]);
    const auto seen = StoredScan::instance().seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(static_cast<int32_t>(stored[2].din), seen[0].din);
    expectStoredPart(file("BATCH7.FIM"), stored[2].front1Present, static_cast<uint32_t>(stored[2].front1Offset),
                     static_cast<uint32_t>(stored[2].front1Length), seen[0].front, "front after the restart");
}

// The XML index of a scanned run: valid against its inline document type
// after every document and after the end of file, beside its page and style
// sheet, one item per stored document.
TEST_F(ScannerStorage, TheXmlIndexIsValidAfterEveryDocumentAndHoldsTheStoredOnes) {
    outputXml_ = 2;
    ASSERT_NO_FATAL_FAILURE(getReady(true));
    const auto xml = drive_ / "IMAGES" / "GRP01" / "BATCH7.XML";
    const auto valid = [&] {
        return std::system(("xmllint --noout --valid '" + xml.string() + "' >/dev/null 2>&1").c_str()) == 0;
    };
    EXPECT_TRUE(valid());
    for (uint32_t n = 0; n < 3; ++n) {
        if (n == 0) {
            std::lock_guard<std::mutex> guard(StoredScan::instance().lock);
            StoredScan::instance().appDocData = "ABC";
        }
        ASSERT_NO_FATAL_FAILURE(scan(1, 1 + n));
        EXPECT_TRUE(valid()) << "after document " << n + 1;
    }
    ASSERT_EQ(setZQtImgEOFName(handle_, "Batch7"), 0);
    ASSERT_EQ(setZQtImgEOFMode(handle_, 1), 0);
    ASSERT_EQ(ZQImageEndOfFile(handle_), 0);
    const auto eof = drive_ / "IMAGES" / "GRP01" / "BATCH7.EOF";
    for (int i = 0; i < 3000 && !std::filesystem::exists(eof); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(std::filesystem::exists(eof));
    EXPECT_TRUE(valid());
    const auto bytes = file("BATCH7.XML");
    const std::string text(bytes.begin(), bytes.end());
    ASSERT_GE(text.size(), storage::kXmlClosing.size());
    EXPECT_EQ(text.substr(text.size() - storage::kXmlClosing.size()), storage::kXmlClosing);
    const auto page = file("BATCH7.html");
    EXPECT_NE(std::string(page.begin(), page.end()).find("\"BATCH7.XML\""), std::string::npos);
    EXPECT_FALSE(file("idx.xsl").empty());

    // One item per document, in order, numbered from 1, each side pointing
    // where its record points, with the record's width and height.
    const auto seen = StoredScan::instance().seen();
    const auto stored = records();
    ASSERT_EQ(stored.size(), 3u) << storedAndSeen(stored, seen);
    ASSERT_EQ(seen.size(), 3u) << storedAndSeen(stored, seen);
    std::size_t at = 0;
    for (std::size_t i = 0; i < stored.size(); ++i) {
        SCOPED_TRACE(i);
        const storage::IdxRecord& r = stored[i];
        EXPECT_EQ(static_cast<int32_t>(r.din), seen[i].din);
        at = text.find("\t\t<item din=\"" + std::to_string(seen[i].din) + "\"", at);
        ASSERT_NE(at, std::string::npos);
        const std::string one = text.substr(at, text.find("\t\t</item>\n", at) - at);
        EXPECT_NE(one.find("<itemnum num=\"" + std::to_string(i + 1) + "\"/>"), std::string::npos) << one;
        const auto image = [](const char* side, uint32_t offset, uint32_t length, uint32_t width, uint32_t height) {
            return std::string("<image side=\"") + side + "\" offs=\"" + std::to_string(offset) + "\" size=\"" +
                   std::to_string(length) + "\" w=\"" + std::to_string(width) + "\" h=\"" + std::to_string(height) +
                   "\"";
        };
        ASSERT_EQ(r.front1Present, 1);
        ASSERT_EQ(r.rear1Present, 1);
        EXPECT_NE(one.find(image("f1", r.front1Offset, r.front1Length, r.front1Width, r.front1Height)),
                  std::string::npos)
            << one;
        EXPECT_NE(one.find(image("r1", r.rear1Offset, r.rear1Length, r.rear1Width, r.rear1Height)), std::string::npos)
            << one;
        if (i == 0) {
            EXPECT_NE(one.find("<userdata encoding=\"base64\">QUJD</userdata>"), std::string::npos) << one;
        } else {
            EXPECT_EQ(one.find("<userdata"), std::string::npos) << one;
        }
    }
    expectRecordsHoldTheirDocuments(3);

    // The style sheet beside the index gives one table row per item.
    const auto html = write_ / "index.html";
    ASSERT_EQ(std::system(("xsltproc -o '" + html.string() + "' '" + (drive_ / "IMAGES" / "GRP01" / "idx.xsl").string() +
                           "' '" + xml.string() + "' 2>/dev/null")
                              .c_str()),
              0);
    std::ifstream in(html);
    const std::string rendered{std::istreambuf_iterator<char>(in), {}};
    std::size_t rows = 0;
    for (auto row = rendered.find("<tr class=\"item\""); row != std::string::npos;
         row = rendered.find("<tr class=\"item\"", row + 1))
        ++rows;
    EXPECT_EQ(rows, 3u);
    EXPECT_EQ(EventRecorder::instance().count("ExceptionInProgress"), 0u);
}

TEST_F(ScannerStorage, AnXmlOnlyIndexHasNoBinaryIndexAndANamedEndOfFileEndsItsGroup) {
    outputXml_ = 1;
    ASSERT_NO_FATAL_FAILURE(getReady(true));
    ASSERT_NO_FATAL_FAILURE(scan(1, 1));
    EXPECT_FALSE(std::filesystem::exists(drive_ / "IMAGES" / "GRP01" / "BATCH7.IDX"));
    EXPECT_TRUE(std::filesystem::exists(drive_ / "IMAGES" / "GRP01" / "BATCH7.XML"));
    EventRecorder::instance().clear();
    ASSERT_EQ(setZQtImgEOFName(handle_, "Batch7"), 0);
    ASSERT_EQ(setZQtImgEOFMode(handle_, 1), 0);
    ASSERT_EQ(ZQImageEndOfFile(handle_), 0);
    const auto eof = drive_ / "IMAGES" / "GRP01" / "BATCH7.EOF";
    for (int i = 0; i < 3000 && !std::filesystem::exists(eof); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(std::filesystem::exists(eof));
    // A second, unknown name is refused: its exception is the only one.
    ASSERT_EQ(setZQtImgEOFName(handle_, "nothere"), 0);
    ASSERT_EQ(ZQImageEndOfFile(handle_), 0);
    ASSERT_TRUE(EventRecorder::instance().waitFor("ExceptionInProgress")) << ::testing::PrintToString(seenEvents());
    EXPECT_EQ(EventRecorder::instance().count("ExceptionInProgress"), 1u);
}

}  // namespace
}  // namespace e2e

namespace e2e {
namespace {

// One attribute of an element's start tag that begins with `start` in `text`;
// empty when either is missing.
std::string storedAttribute(const std::string& text, const std::string& start, const std::string& name) {
    const size_t at = text.find(start);
    if (at == std::string::npos) return {};
    const size_t end = text.find('>', at);
    const std::string tag = text.substr(at, end - at);
    const size_t value = tag.find(" " + name + "=\"");
    if (value == std::string::npos) return {};
    const size_t from = value + name.size() + 3;
    return tag.substr(from, tag.find('"', from) - from);
}

class ScannerStorageIndex : public ScannerStorage {
protected:
    void SetUp() override {
        ScannerStorage::SetUp();
        outputXml_ = 2;
    }
    std::string xmlText() {
        const auto bytes = file("BATCH7.XML");
        return std::string(bytes.begin(), bytes.end());
    }
    bool xmlValid() {
        const auto xml = drive_ / "IMAGES" / "GRP01" / "BATCH7.XML";
        return std::system(("xmllint --noout --valid '" + xml.string() + "' >/dev/null 2>&1").c_str()) == 0;
    }
    // The item of a DIN, from its start tag to its end.
    std::string item(int32_t din) {
        const std::string text = xmlText();
        const size_t at = text.find("\t\t<item din=\"" + std::to_string(din) + "\"");
        if (at == std::string::npos) return {};
        return text.substr(at, text.find("\t\t</item>\n", at) - at);
    }
    void setNextDin(int32_t din) {
        std::lock_guard<std::mutex> guard(StoredScan::instance().lock);
        StoredScan::instance().nextDin = din;
    }
};

// Grey JPEG renditions are stored as the application got them: the part
// behind its header is a JPEG stream djpeg decodes at the rendition's size,
// the half-resolution kind (front 1) gets half the resolution in its header
// and index, the full-resolution kind (rear 1, type 5) keeps it; the other
// sides' width and height in the XML index are those of their own TIFF
// headers, and only a snippet brings "skew".
TEST_F(ScannerStorageIndex, JpegSidesAndTheOtherSidesSizesInTheIndexes) {
    for (const bool snippet : {false, true}) {
        SCOPED_TRACE(snippet ? "with a snippet" : "without a snippet");
        std::ofstream(imageIni_) << "[GENERAL]\nOUTPUTTYPE=2\nRUNFILENAME=Batch7\n200DPI=1\n"
                                    "[FRONTIMG1]\nCOMPRESSIONTYPE=3\n[FRONTIMG2]\nCOMPRESSIONTYPE=2\n"
                                    "[FRONTSNIP1]\nCOMPRESSIONTYPE="
                                 << (snippet ? 5 : 0)
                                 << "\n[REARIMG1]\nCOMPRESSIONTYPE=5\n[REARIMG2]\nCOMPRESSIONTYPE=2\n";
        ASSERT_NO_FATAL_FAILURE(getReady(true));
        ASSERT_NO_FATAL_FAILURE(scan(2, 11));
        EXPECT_EQ(EventRecorder::instance().count("ExceptionInProgress"), 0u);
        EXPECT_TRUE(xmlValid());
        const std::string text = xmlText();
        EXPECT_EQ(storedAttribute(text, "<image-parameters side=\"f1\"", "comp"), "jpeg");
        EXPECT_EQ(storedAttribute(text, "<image-parameters side=\"f1\"", "resx"), "100");
        EXPECT_EQ(storedAttribute(text, "<image-parameters side=\"f1\"", "resy"), "100");
        EXPECT_EQ(storedAttribute(text, "<image-parameters side=\"r1\"", "comp"), "jpeg");
        EXPECT_EQ(storedAttribute(text, "<image-parameters side=\"r1\"", "resx"), "200");
        EXPECT_EQ(storedAttribute(text, "<image-parameters side=\"r1\"", "resy"), "200");

        const auto seen = StoredScan::instance().seen();
        const auto stored = records();
        ASSERT_EQ(stored.size(), 2u);
        ASSERT_GE(seen.size(), 2u);
        const auto front = file("BATCH7.FIM"), rear = file("BATCH7.RIM");
        for (size_t i = 0; i < stored.size(); ++i) {
            SCOPED_TRACE(i);
            const storage::IdxRecord& r = stored[i];
            EXPECT_EQ(static_cast<uint16_t>(r.front1Resolution), 100);
            EXPECT_EQ(static_cast<uint16_t>(r.rear1Resolution), 200);
            struct Jpeg {
                const char* side;
                const std::vector<uint8_t>& group;
                uint32_t offset, length, header, resolution;
                const std::vector<uint8_t>& rendition;
            };
            for (const Jpeg& j : {Jpeg{"f1", front, r.front1Offset, r.front1Length, r.front1HeaderSize, 100, seen[i].front},
                                  Jpeg{"r1", rear, r.rear1Offset, r.rear1Length, r.rear1HeaderSize, 200, seen[i].rear}}) {
                SCOPED_TRACE(j.side);
                ASSERT_GT(j.length, j.header);
                ASSERT_LE(static_cast<size_t>(j.offset) + j.length, j.group.size());
                // The header: the rendition's size at the kind's resolution.
                uint32_t width = 0, height = 0, wantWidth = 0, wantHeight = 0;
                const auto part = write_ / "part.tif";
                storedTiffPixels(part, j.group.data() + j.offset, j.length, &width, &height);
                storedTiffPixels(write_ / "rendition.tif", j.rendition.data(), j.rendition.size(), &wantWidth,
                                 &wantHeight);
                EXPECT_GT(wantWidth, 0u);
                EXPECT_EQ(width, wantWidth);
                EXPECT_EQ(height, wantHeight);
                TIFF* tif = TIFFOpen(part.c_str(), "r");
                ASSERT_NE(tif, nullptr);
                float xResolution = 0;
                TIFFGetField(tif, TIFFTAG_XRESOLUTION, &xResolution);
                TIFFClose(tif);
                EXPECT_EQ(static_cast<uint32_t>(xResolution), j.resolution);
                // The stream behind it decodes at that size.
                const auto stream = write_ / "part.jpg";
                std::ofstream(stream, std::ios::binary | std::ios::trunc)
                    .write(reinterpret_cast<const char*>(j.group.data() + j.offset + j.header),
                           static_cast<std::streamsize>(j.length - j.header));
                const auto decoded = write_ / "part.pgm";
                ASSERT_EQ(std::system(("djpeg -pnm -outfile '" + decoded.string() + "' '" + stream.string() +
                                       "' 2>/dev/null")
                                          .c_str()),
                          0);
                std::ifstream pgm(decoded);
                std::string magic;
                uint32_t pgmWidth = 0, pgmHeight = 0;
                pgm >> magic >> pgmWidth >> pgmHeight;
                EXPECT_EQ(magic, "P5");
                EXPECT_EQ(pgmWidth, wantWidth);
                EXPECT_EQ(pgmHeight, wantHeight);
            }
            // Width and height: the record's for f1 and r1, the image's own
            // TIFF header for the others.
            const std::string one = item(seen[i].din);
            ASSERT_FALSE(one.empty()) << text;
            EXPECT_EQ(storedAttribute(one, "<image side=\"f1\"", "w"), std::to_string(r.front1Width));
            EXPECT_EQ(storedAttribute(one, "<image side=\"r1\"", "h"), std::to_string(r.rear1Height));
            struct Own {
                const char* side;
                const std::vector<uint8_t>& rendition;
            };
            std::vector<Own> others = {{"f2", seen[i].front2}, {"r2", seen[i].rear2}};
            if (snippet) others.push_back({"fs1", seen[i].snippet});
            for (const Own& o : others) {
                SCOPED_TRACE(o.side);
                ASSERT_FALSE(o.rendition.empty());
                uint32_t width = 0, height = 0;
                storedTiffPixels(write_ / "own.tif", o.rendition.data(), o.rendition.size(), &width, &height);
                EXPECT_GT(width, 0u);
                const std::string start = std::string("<image side=\"") + o.side + "\"";
                EXPECT_EQ(storedAttribute(one, start, "w"), std::to_string(width)) << one;
                EXPECT_EQ(storedAttribute(one, start, "h"), std::to_string(height)) << one;
            }
            EXPECT_EQ(one.find("<image side=\"fs1\"") != std::string::npos, snippet) << one;
            EXPECT_EQ(one.find(" skew=\"") != std::string::npos, snippet) << one;
        }
        close();
        std::filesystem::remove_all(drive_ / "IMAGES");
    }
}

// Item numbers go on from the last one in the file's last 512 bytes, and
// start again at 1 when there is none.
TEST_F(ScannerStorageIndex, AReopenedIndexContinuesItsNumbering) {
    ASSERT_NO_FATAL_FAILURE(getReady(true));
    ASSERT_NO_FATAL_FAILURE(scan(1, 1));
    close();
    const auto xml = drive_ / "IMAGES" / "GRP01" / "BATCH7.XML";
    std::string text = xmlText();
    const size_t at = text.rfind("<itemnum num=\"1\"/>");
    ASSERT_NE(at, std::string::npos);
    text.replace(at, 18, "<itemnum num=\"41\"/>");
    std::ofstream(xml, std::ios::binary | std::ios::trunc) << text;

    struct Step {
        const char* name;
        std::function<void(std::string&)> edit;
        int32_t din;
        const char* number;
    };
    const Step steps[] = {
        {"last item 41", [](std::string&) {}, 8001, "42"},
        {"no number in the last 512 bytes",
         [](std::string& t) { t.insert(t.size() - storage::kXmlClosing.size(), "<!--" + std::string(600, 'x') + "-->\n"); },
         8101, "1"},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name);
        text = xmlText();
        s.edit(text);
        std::ofstream(xml, std::ios::binary | std::ios::trunc) << text;
        ASSERT_NO_FATAL_FAILURE(getReady(true));
        setNextDin(s.din);
        ASSERT_NO_FATAL_FAILURE(scan(1, 2));
        EXPECT_NE(item(s.din).find(std::string("<itemnum num=\"") + s.number + "\"/>"), std::string::npos)
            << item(s.din);
        EXPECT_TRUE(xmlValid());
        close();
    }
}

// A process killed while an item is half written leaves a torn index; the
// next open cuts it back to its last whole item, numbering goes on and the
// file validates.
TEST_F(ScannerStorageIndex, AProcessKilledMidItemLeavesAnIndexTheNextOpenRepairs) {
    const auto child = [&] {
        static platform::FaultInjectingFileSystem files;
        platform::setFileSystem(&files);
        getReady(true);
        if (::testing::Test::HasFatalFailure()) std::_Exit(2);
        scan(2, 1);
        if (::testing::Test::HasFatalFailure()) std::_Exit(3);
        // The third document's item lands in part; the process dies at the
        // next write, or once the document is through.
        files.setWriteHook([](const std::string& path, size_t) {
            if (path.find(".XML") == std::string::npos) return;
            files.setWriteBudget(files.bytesWritten() + 40);
            files.setWriteHook([](const std::string&, size_t) { ::raise(SIGKILL); });
        });
        scan(1, 3);
        ::raise(SIGKILL);
    };
    EXPECT_EXIT(child(), ::testing::KilledBySignal(SIGKILL), "");
    const std::string torn = xmlText();
    ASSERT_GE(torn.size(), storage::kXmlClosing.size());
    EXPECT_NE(torn.substr(torn.size() - storage::kXmlClosing.size()), storage::kXmlClosing);

    ASSERT_NO_FATAL_FAILURE(getReady(true));
    EXPECT_TRUE(xmlValid());
    EXPECT_EQ(EventRecorder::instance().count("ExceptionInProgress"), 0u);
    setNextDin(8001);
    ASSERT_NO_FATAL_FAILURE(scan(1, 4));
    EXPECT_TRUE(xmlValid());
    const std::string text = xmlText();
    size_t items = 0;
    for (size_t at = text.find("\t\t<item "); at != std::string::npos; at = text.find("\t\t<item ", at + 1)) ++items;
    EXPECT_EQ(items, 3u);
    EXPECT_NE(item(8001).find("<itemnum num=\"3\"/>"), std::string::npos) << item(8001);
}

}  // namespace
}  // namespace e2e
