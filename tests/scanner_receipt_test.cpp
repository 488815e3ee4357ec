// The receipt-print endpoint of a running manager, reached by another
// program's client as the application works the scanner through ZQ: the
// unit's procedures, the print status while the scanner feeds or runs an
// adding-machine tape, and receipts printed on a document the operator puts
// into the simulated hopper, with the outcomes of the ways a print ends.
#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "managers/shell/receipt_client.h"
#include "platform/debug_output.h"
#include "platform/ini_file.h"
#include "sim/documents/document_render.h"
#include "tests/scanner_session.h"

namespace e2e {
namespace {

using namespace kvmgr::receipt;
namespace docs = sim::documents;

constexpr uint32_t kReceiptTooLong = 0x800001;
constexpr int32_t kOutcomeCancelled = 11;

// A 1-bit BMP of the endorser's height (320 rows), palette black then white,
// with a black bar at its left: the receipt picture.
std::vector<uint8_t> receiptPicture(int width = 64) {
    constexpr int kHeight = 320;
    constexpr uint32_t kOffset = 62;
    const int stride = (width + 31) / 32 * 4;
    const uint32_t size = kOffset + static_cast<uint32_t>(stride * kHeight);
    std::vector<uint8_t> bmp(size, 0);
    const auto put = [&](std::size_t at, uint32_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) bmp[at + static_cast<std::size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
    };
    bmp[0] = 'B';
    bmp[1] = 'M';
    put(2, size, 4);
    put(10, kOffset, 4);
    put(14, 40, 4);
    put(18, static_cast<uint32_t>(width), 4);
    put(22, kHeight, 4);
    put(26, 1, 2);
    put(28, 1, 2);
    put(34, static_cast<uint32_t>(stride * kHeight), 4);
    put(46, 2, 4);
    bmp[58] = bmp[59] = bmp[60] = 0xFF;
    for (int y = 0; y < kHeight; ++y)
        for (int x = 8; x < width; ++x)
            bmp[kOffset + static_cast<std::size_t>(y * stride + x / 8)] |= static_cast<uint8_t>(0x80 >> (x % 8));
    return bmp;
}

sim::HopperDocument receiptDocument(uint32_t seed, uint16_t lengthTenths = 60) {
    docs::DocumentSpec document = docs::makeDocument(docs::DocumentKind::PersonalCheque, seed);
    document.lengthTenths = lengthTenths;
    sim::HopperDocument d{document, {}};
    // A long document is narrow enough to pass the cameras.
    if (lengthTenths > 90) d.spec.widthTenths = 25;
    return d;
}

// What a print inside the application's DocReadComplete found.
struct InFlowPrint {
    std::mutex lock;
    ReceiptClient* client = nullptr;
    uint32_t erc = 0;
    int32_t status = -1;
    bool tried = false;
};
InFlowPrint& inFlow() {
    static InFlowPrint p;
    return p;
}

#define RECEIPT_NOTE(name) [](PrandekHandle*) { EventRecorder::instance().note(name); }

ZQCallbackTable receiptCallbacks() {
    ZQCallbackTable t{};
    t.size = ZQ_CALLBACK_TABLE_SIZE;
    t.Connected = RECEIPT_NOTE("Connected");
    t.DocComplete = RECEIPT_NOTE("DocComplete");
    t.DocImageComplete = RECEIPT_NOTE("DocImageComplete");
    t.DocReadComplete = [](PrandekHandle* h) {
        {
            InFlowPrint& p = inFlow();
            std::lock_guard<std::mutex> guard(p.lock);
            if (p.client != nullptr && !p.tried) {
                const uint8_t byte = 0;
                p.erc = p.client->PrintToScanner(kUnitContext, &byte, 1, 0, 0, p.status);
                p.tried = true;
            }
        }
        EventRecorder::instance().note("DocReadComplete");
        ZQDocAccept(h);
        setZQpStkPocket(h, 1);
        ZQDocProcess(h);
    };
    t.ExceptionComplete = RECEIPT_NOTE("ExceptionComplete");
    t.ExceptionInProgress = RECEIPT_NOTE("ExceptionInProgress");
    t.FlowStopped = RECEIPT_NOTE("FlowStopped");
    t.HopperEmpty = RECEIPT_NOTE("HopperEmpty");
    t.PoweredUp = RECEIPT_NOTE("PoweredUp");
    t.ReadyToProcess = RECEIPT_NOTE("ReadyToProcess");
    return t;
}

#undef RECEIPT_NOTE

// The debug texts of the libraries while it lives.
class ReceiptDebugTexts {
public:
    ReceiptDebugTexts() {
        previous_ = platform::setDebugSink([this](std::string_view text) {
            {
                std::lock_guard<std::mutex> guard(lock_);
                texts_.emplace_back(text);
            }
            added_.notify_all();
        });
    }
    ~ReceiptDebugTexts() { platform::setDebugSink(previous_); }
    // How often `text` was sent, once it was at least `least` times or
    // `bound` ran out: the controller answers the client before it says so.
    std::size_t countOnce(const std::string& text, std::size_t least, std::chrono::milliseconds bound) {
        std::unique_lock<std::mutex> guard(lock_);
        const auto sent = [&] { return static_cast<std::size_t>(std::count(texts_.begin(), texts_.end(), text)); };
        added_.wait_for(guard, bound, [&] { return sent() >= least; });
        return sent();
    }

private:
    std::mutex lock_;
    std::condition_variable added_;
    std::vector<std::string> texts_;
    platform::DebugSink previous_;
};

class ScannerReceipt : public ScannerSession {
protected:
    using Keys = std::map<std::string, std::string>;

    // Opens, powers up and gets ready with front and rear images, the reader
    // keys of [PAPERHANDLING] and feed and read waits a slow host keeps; the hopper is empty.
    void ready(const Keys& paperHandling = {}) {
        scanner().loadHopper({});
        ASSERT_NO_FATAL_FAILURE(open());
        const ZQCallbackTable table = receiptCallbacks();
        ASSERT_EQ(ZQSetCallBacks(handle_, &table), 0);
        const std::string device = (write_ / "bin" / "DEVICE.INI").string();
        for (const auto& [key, value] : Keys{{"NoFeedTimeoutNolvan", "5000"}, {"NoFeedTimeout", "5000"},
                                             {"NoReadTimeout", "5000"}, {"ExceptionDefaultBaseSettle", "300"},
                                             {"OutstandingDocsBaseSettle", "300"}, {"StoppedDocBaseSettle", "300"}})
            platform::ini::writeString("Track", key.c_str(), value.c_str(), device.c_str());
        platform::ini::writeString("Model", "ImageModuleType", "1", device.c_str());
        // The endorser, with a cartridge the manager endorses with, prints the receipt.
        platform::ini::writeString("Model", "EndorserFitted", "1", device.c_str());
        platform::ini::flush(device.c_str());
        scanner().withTrackController([](sim::TrackControllerState& s) { s.cartridge[1] = 0x04; });
        const std::string reader = (write_ / "reader.ini").string();
        const std::string image = (write_ / "image.ini").string();
        {
            std::ofstream out(reader);
            out << "[READER2]\nREADERID=10\n[READER3]\nREADERID=10\n[PAPERHANDLING]\n";
            for (const auto& [key, value] : paperHandling) out << key << "=" << value << "\n";
        }
        std::ofstream(image) << "[GENERAL]\n200DPI=1\n[OIMFRONTIMG1]\nCOMPRESSIONTYPE=2\n[OIMREARIMG1]\nCOMPRESSIONTYPE=2\n";
        setZQiRdrFontLoadPath(handle_, reader.c_str());
        setZQiImgCarSetupFilePath(handle_, image.c_str());
        ASSERT_NO_FATAL_FAILURE(powerUp());
        ASSERT_EQ(ZQGoReadyToProcess(handle_), 0);
        ASSERT_TRUE(EventRecorder::instance().waitFor("ReadyToProcess"));
        EventRecorder::instance().clear();
    }

    // A client with unit 0 open and a job started.
    void startJob(ReceiptClient& client) {
        ASSERT_TRUE(client.connect());
        uint64_t context = 0;
        ASSERT_EQ(client.OpenScannerPrint("0", context), kOk);
        ASSERT_EQ(client.StartPrintJob(context), kOk);
    }

    // Waits until the controller has taken the print: the status leaves "ready".
    void awaitPrintTaken(ReceiptClient& client) {
        const auto end = std::chrono::steady_clock::now() + kStepLimit;
        int32_t status = kReadyToPrint;
        while (status == kReadyToPrint) {
            ASSERT_LT(std::chrono::steady_clock::now(), end) << "the print was not taken";
            ASSERT_EQ(client.GetScannerPrintStatus(kUnitContext, status), kOk);
            std::this_thread::sleep_for(20ms);
        }
        EXPECT_EQ(status, kNotReady) << "the receipt states refuse another print";
    }

    static bool sawDocumentOrExceptionEvent() {
        for (const std::string& e : EventRecorder::instance().events())
            if (e.rfind("Doc", 0) == 0 || e.rfind("Exception", 0) == 0) return true;
        return false;
    }

    std::string lastStateChange() {
        const std::vector<std::string> changes = stateChanges(dumpTrace());
        return changes.empty() ? std::string() : changes.back();
    }
};

TEST_F(ScannerReceipt, TheEndpointServesItsUnitWhileTheManagerRuns) {
    ASSERT_NO_FATAL_FAILURE(open());
    ReceiptClient client;
    ASSERT_TRUE(client.connect());
    EXPECT_EQ(client.PingRPC(), kOk);
    uint64_t context = 0;
    int32_t status = -1;
    EXPECT_EQ(client.OpenScannerPrint("1", context), kWrongScannerName);
    EXPECT_EQ(client.GetScannerPrintStatus(kUnitContext, status), kUnknownContext);
    ASSERT_EQ(client.OpenScannerPrint("0", context), kOk);
    EXPECT_EQ(context, kUnitContext);
    EXPECT_EQ(client.CloseScannerPrint(77), kUnknownContext);
    EXPECT_EQ(client.GetScannerPrintStatus(context, status), kOk) << "unit 0 stays open";
    EXPECT_EQ(status, kNotReady) << "not ready before ready-to-process";

    ASSERT_NO_FATAL_FAILURE(powerUp());
    ASSERT_EQ(ZQGoReadyToProcess(handle_), 0);
    ASSERT_TRUE(EventRecorder::instance().waitFor("ReadyToProcess"));
    const std::vector<uint8_t> image(64, 0xFF);
    EXPECT_EQ(client.PrintToScanner(context, image.data(), 64, 0, 0, status), kCannotPrintNow);
    EXPECT_EQ(status, 0) << "no job started";
    EXPECT_EQ(client.StartPrintJob(context), kOk);
    EXPECT_EQ(client.EndPrintJob(context), kOk);
    EXPECT_EQ(client.CloseScannerPrint(context), kOk);

    ASSERT_NO_FATAL_FAILURE(close());
    ReceiptClient late;
    EXPECT_FALSE(late.connect()) << "the endpoint ends with the manager";
}

TEST_F(ScannerReceipt, APrintIsBusyWhileDocumentsFlowAndNotReadyForAnAddingMachineTape) {
    struct Case {
        const char* name;
        Keys paperHandling;
        int32_t flowStatus;  // in DocReadComplete
    };
    for (const Case& c : {Case{"cheques", {{"ENABLEHOPPEREMPTYEVENT", "1"}, {"DISABLESTARTBUTTON", "1"}}, kBusy},
                          Case{"adding-machine tape",
                               {{"ENABLEHOPPEREMPTYEVENT", "1"}, {"DISABLESTARTBUTTON", "1"}, {"AddingMachineTape", "1"}},
                               kNotReady}}) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(ready(c.paperHandling));
        ReceiptClient client;
        ASSERT_NO_FATAL_FAILURE(startJob(client));
        int32_t status = -1;
        ASSERT_EQ(client.GetScannerPrintStatus(kUnitContext, status), kOk);
        EXPECT_EQ(status, c.flowStatus == kBusy ? kReadyToPrint : kNotReady) << "in READY";
        {
            InFlowPrint& p = inFlow();
            std::lock_guard<std::mutex> guard(p.lock);
            p.client = &client;
            p.erc = 0;
            p.status = -1;
            p.tried = false;
        }
        scanner().loadHopper({receiptDocument(1)});
        ASSERT_EQ(ZQFlowStart(handle_, 0), 0);
        ASSERT_TRUE(EventRecorder::instance().waitFor("HopperEmpty")) << ::testing::PrintToString(
            EventRecorder::instance().events());
        {
            std::lock_guard<std::mutex> guard(inFlow().lock);
            EXPECT_TRUE(inFlow().tried);
            EXPECT_EQ(inFlow().erc, kCannotPrintNow);
            EXPECT_EQ(inFlow().status, c.flowStatus);
            inFlow().client = nullptr;
        }
        EXPECT_EQ(scanner().pockets().size(), 1u) << "nothing but the cheque went through";
        ASSERT_NO_FATAL_FAILURE(close());
        scanner().reset();
        scanner().attach(sim::ScannerFunction::TrackController);
    }
}

TEST_F(ScannerReceipt, AReceiptIsPrintedOnTheDocumentTheOperatorPutsIn) {
    ReceiptDebugTexts texts;
    ASSERT_NO_FATAL_FAILURE(ready());
    ReceiptClient client, watcher;
    ASSERT_NO_FATAL_FAILURE(startJob(client));
    ASSERT_TRUE(watcher.connect());
    const std::vector<uint8_t> picture = receiptPicture();
    auto printing = std::async(std::launch::async, [&] {
        int32_t status = -1;
        const uint32_t erc = client.PrintToScanner(kUnitContext, picture.data(), static_cast<int32_t>(picture.size()),
                                                   0, 30, status);
        return std::make_pair(erc, status);
    });
    ASSERT_NO_FATAL_FAILURE(awaitPrintTaken(watcher));
    EXPECT_EQ(printing.wait_for(300ms), std::future_status::timeout) << "the print waits for the receipt";
    scanner().loadHopper({receiptDocument(7)});
    ASSERT_EQ(printing.wait_for(kStepLimit), std::future_status::ready);
    const auto [erc, status] = printing.get();
    EXPECT_EQ(erc, kOk);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(texts.countOnce("Print Scanner response sent OK\n", 1, kStepLimit), 1u);

    const auto pocketed = scanner().pockets();
    ASSERT_EQ(pocketed.size(), 1u);
    EXPECT_EQ(pocketed[0].pocket, 0);
    EXPECT_EQ(pocketed[0].endorse, 1);
    ASSERT_TRUE(pocketed[0].endorsement.has_value()) << "the receipt was sent to the endorser";
    // The picture's black bar, 8 dots by the 320 nozzle rows, is what prints.
    uint32_t ink = 0;
    for (uint8_t b : pocketed[0].endorsement->printed.rows)
        ink += static_cast<uint32_t>(std::popcount(static_cast<uint8_t>(~b)));
    EXPECT_EQ(ink, 8u * 320u);
    std::ifstream in(write_ / "Quindle" / "bin" / "Receipt.bmp", std::ios::binary);
    EXPECT_EQ(std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()), picture);
    EXPECT_TRUE(std::filesystem::exists(write_ / "Quindle" / "bin" / "ReceiptConv.bmp"));

    EXPECT_FALSE(sawDocumentOrExceptionEvent()) << ::testing::PrintToString(EventRecorder::instance().events());
    int32_t now = -1;
    ASSERT_EQ(watcher.GetScannerPrintStatus(kUnitContext, now), kOk);
    EXPECT_EQ(now, kReadyToPrint);
    EXPECT_NE(lastStateChange().find("ST_TC_RECEIPT_WAIT_DOC_COMPLETE To ST_TC_READY"), std::string::npos);
}

TEST_F(ScannerReceipt, AReceiptTooLongOrAHopperNeverEmptiedEndsThePrintWithItsOutcome) {
    struct Case {
        const char* name;
        bool documentsFirst;  // the hopper holds documents when the print comes
        uint16_t lengthTenths;
        uint32_t outcome;
    };
    ASSERT_NO_FATAL_FAILURE(ready());
    ReceiptClient client, watcher;
    ASSERT_NO_FATAL_FAILURE(startJob(client));
    ASSERT_TRUE(watcher.connect());
    const std::vector<uint8_t> picture = receiptPicture();
    // The operator has about 15 s to empty the hopper.
    for (const Case& c : {Case{"too long", false, 98, kReceiptTooLong},
                          Case{"hopper never emptied", true, 60, static_cast<uint32_t>(kOutcomeCancelled)}}) {
        SCOPED_TRACE(c.name);
        scanner().loadHopper(c.documentsFirst ? std::vector<sim::HopperDocument>{receiptDocument(1), receiptDocument(2)}
                                              : std::vector<sim::HopperDocument>{});
        const std::size_t pocketedBefore = scanner().pockets().size();
        auto printing = std::async(std::launch::async, [&] {
            int32_t status = -1;
            const uint32_t erc = client.PrintToScanner(kUnitContext, picture.data(),
                                                       static_cast<int32_t>(picture.size()), 0, 0, status);
            return std::make_pair(erc, status);
        });
        ASSERT_NO_FATAL_FAILURE(awaitPrintTaken(watcher));
        if (!c.documentsFirst) scanner().loadHopper({receiptDocument(3, c.lengthTenths)});
        ASSERT_EQ(printing.wait_for(kStepLimit), std::future_status::ready);
        const auto [erc, status] = printing.get();
        EXPECT_EQ(erc, c.outcome);
        EXPECT_EQ(static_cast<uint32_t>(status), c.outcome);
        EXPECT_FALSE(sawDocumentOrExceptionEvent()) << ::testing::PrintToString(EventRecorder::instance().events());
        if (c.documentsFirst) {
            EXPECT_EQ(scanner().pockets().size(), pocketedBefore) << "nothing was fed";
        }
        // Back in READY, which takes the next print.
        const auto end = std::chrono::steady_clock::now() + kStepLimit;
        int32_t now = -1;
        while (now != kReadyToPrint && std::chrono::steady_clock::now() < end) {
            ASSERT_EQ(watcher.GetScannerPrintStatus(kUnitContext, now), kOk);
            std::this_thread::sleep_for(20ms);
        }
        EXPECT_EQ(now, kReadyToPrint);
        EXPECT_NE(lastStateChange().find("To ST_TC_READY"), std::string::npos);
    }
}

}  // namespace
}  // namespace e2e
