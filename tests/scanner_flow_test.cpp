// Documents flowing through ZQ against the simulated scanner: the start of a
// flow and its waits, one DocReadComplete per document answered with
// ZQDocAccept and ZQDocProcess, the image events, pocketing and DocComplete in
// feeding order, and the ways a flow ends (empty hopper, stop, pause,
// exceptions, a detach).
#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>

#include "platform/ini_file.h"
#include "sim/documents/document_render.h"
#include "tests/scanner_session.h"

namespace e2e {
namespace {

using sim::ScannerFunction;
namespace docs = sim::documents;

// What the application saw of one document.
struct SeenDocument {
    int32_t readDocId = 0;
    int32_t din = 0;  // the one the application gave it
    int32_t length = 0;
    int32_t completeDin = 0;
    int32_t devInfo = 0;
    int32_t pocket = 0;
    int32_t sequence = 0;
    std::vector<uint8_t> front, rear;
};

// The application's side of a flow: how it answers each DocReadComplete and
// what it saw. One per process, as the callbacks carry no context.
struct Application {
    std::mutex lock;
    std::vector<int16_t> pockets;  // per document in feeding order; the last one repeats
    std::vector<int32_t> dins;
    std::vector<SeenDocument> documents;  // by read order
    std::vector<std::string> exceptions;
    // The document events as (event, document id), in arrival order.
    std::vector<std::pair<std::string, int32_t>> timeline;
    std::size_t completed = 0;
    bool answer = true;
    bool stopOnFirstRead = false;  // ZQFlowStop inside the first DocReadComplete

    static Application& instance() {
        static Application app;
        return app;
    }
    void reset(std::vector<int16_t> p, std::vector<int32_t> d) {
        std::lock_guard<std::mutex> guard(lock);
        pockets = std::move(p);
        dins = std::move(d);
        documents.clear();
        exceptions.clear();
        timeline.clear();
        completed = 0;
        answer = true;
        stopOnFirstRead = false;
    }
};

std::vector<uint8_t> copyImage(const void* address, int32_t size) {
    if (address == nullptr || size <= 0) return {};
    const auto* bytes = static_cast<const uint8_t*>(address);
    return {bytes, bytes + size};
}

void onRead(PrandekHandle* h) {
    Application& app = Application::instance();
    int16_t pocket = 1;
    int32_t din = 0;
    bool answer;
    {
        std::lock_guard<std::mutex> guard(app.lock);
        const std::size_t n = app.documents.size();
        SeenDocument seen;
        seen.readDocId = getZQrRdrDocId(h);
        seen.length = getZQrRdrDocLength(h);
        app.documents.push_back(seen);
        if (!app.pockets.empty()) pocket = app.pockets[std::min(n, app.pockets.size() - 1)];
        din = n < app.dins.size() ? app.dins[n] : static_cast<int32_t>(1000 + n);
        app.documents.back().din = din;
        app.timeline.emplace_back("read", seen.readDocId);
        answer = app.answer;
        if (app.stopOnFirstRead && n == 0) ZQFlowStop(h);
    }
    EventRecorder::instance().note("DocReadComplete");
    if (!answer) return;
    ZQDocAccept(h);
    setZQpStkPocket(h, pocket);
    setZQpAppDocDIN(h, din);
    ZQDocProcess(h);
}

void onImage(PrandekHandle* h) {
    Application& app = Application::instance();
    {
        std::lock_guard<std::mutex> guard(app.lock);
        const int32_t docId = getZQimgDocId(h);
        for (SeenDocument& d : app.documents) {
            if (d.readDocId != docId) continue;
            d.front = copyImage(getZQimg1FrontPtr(h), getZQimg1FrontSize(h));
            if (getZQimg1RearSize(h) > 0) d.rear = copyImage(getZQimg1RearPtr(h), getZQimg1RearSize(h));
        }
        app.timeline.emplace_back(getZQimg1RearSize(h) > 0 ? "front+rear" : "front", docId);
    }
    EventRecorder::instance().note(getZQimg1RearSize(h) > 0 ? "DocImageComplete(front+rear)" : "DocImageComplete(front)");
}

void onComplete(PrandekHandle* h) {
    Application& app = Application::instance();
    {
        std::lock_guard<std::mutex> guard(app.lock);
        ++app.completed;
        const int32_t din = getZQcAppDocDIN(h);
        // A document deleted before the manager took the application's answer
        // (the scanner went while ZQDocProcess was on its way) completes
        // without the DIN: it is the oldest one not yet complete.
        for (SeenDocument& d : app.documents) {
            if ((din != 0 && d.din != din) || d.completeDin != 0) continue;
            app.timeline.emplace_back("complete", d.readDocId);
            d.completeDin = din != 0 ? din : -1;
            d.devInfo = getZQcDocCompleteDevInfo(h);
            d.pocket = getZQcStkPocket(h);
            d.sequence = getZQcEndRearSequenceNumber(h);
            break;
        }
    }
    EventRecorder::instance().note("DocComplete");
}

void onException(PrandekHandle* h) {
    char code[32] = {};
    getZQepExceptionCode(h, code, sizeof code);
    {
        std::lock_guard<std::mutex> guard(Application::instance().lock);
        Application::instance().exceptions.emplace_back(code);
    }
    EventRecorder::instance().note("ExceptionInProgress");
}

#define FLOW_NOTE(name) [](PrandekHandle*) { EventRecorder::instance().note(name); }

ZQCallbackTable flowCallbacks() {
    ZQCallbackTable t{};
    t.size = ZQ_CALLBACK_TABLE_SIZE;
    t.Connected = FLOW_NOTE("Connected");
    t.Disconnected = FLOW_NOTE("Disconnected");
    t.DocComplete = onComplete;
    t.DocImageComplete = onImage;
    t.DocReadComplete = onRead;
    t.ExceptionComplete = FLOW_NOTE("ExceptionComplete");
    t.ExceptionInProgress = onException;
    t.FlowStopped = FLOW_NOTE("FlowStopped");
    t.HopperEmpty = FLOW_NOTE("HopperEmpty");
    t.Idle = FLOW_NOTE("Idle");
    t.PoweredUp = FLOW_NOTE("PoweredUp");
    t.ReadyToProcess = FLOW_NOTE("ReadyToProcess");
    t.Warning = FLOW_NOTE("Warning");
    t.MakeReadyToFlowComplete = FLOW_NOTE("MakeReadyToFlowComplete");
    return t;
}

#undef FLOW_NOTE


docs::DocumentSpec cheque(uint32_t seed, uint16_t lengthTenths = 60) {
    docs::DocumentSpec document = docs::makeDocument(docs::DocumentKind::PersonalCheque, seed);
    document.lengthTenths = lengthTenths;
    return document;
}

std::vector<sim::HopperDocument> cheques(std::size_t n, uint32_t firstSeed = 1) {
    std::vector<sim::HopperDocument> out;
    for (std::size_t i = 0; i < n; ++i) out.push_back({cheque(firstSeed + static_cast<uint32_t>(i)), {}});
    return out;
}

std::vector<std::string> eventsSeen() { return EventRecorder::instance().events(); }

// Waits until the application status block shows what the simulator's entries
// now hold (bit 0 hopper empty, bit 1 a card present), so that a read start
// finds the controller knowing it too.
void awaitTrackStatus(PrandekHandle* handle, int32_t mask, int32_t value) {
    const auto end = std::chrono::steady_clock::now() + kStepLimit;
    while ((getZQtTrackStatus(handle) & mask) != value) {
        ASSERT_LT(std::chrono::steady_clock::now(), end) << "track status " << getZQtTrackStatus(handle);
        std::this_thread::sleep_for(5ms);
    }
}

class FlowEndToEnd : public ScannerSession {
protected:
    using Keys = std::map<std::string, std::string>;

    // Powers up and gets ready with the reader set-up keys [PAPERHANDLING]
    // and front and rear images at 200 dpi; the flow time-outs are short.
    void ready(const Keys& paperHandling, const Keys& track = {}, const Keys& model = {}, int32_t endorserLines = 0,
               const Keys& outsort = {}) {
        ASSERT_NO_FATAL_FAILURE(open());
        const ZQCallbackTable table = flowCallbacks();
        ASSERT_EQ(ZQSetCallBacks(handle_, &table), 0);
        const std::string device = (write_ / "bin" / "DEVICE.INI").string();
        Keys timeouts{{"NoImageTimeout", "1500"}, {"NoPocketTimeout", "1500"}, {"NoFeedTimeoutNolvan", "1500"},
                      {"NoFeedTimeout", "1500"}, {"NoReadTimeout", "1500"}, {"ExceptionDefaultBaseSettle", "300"},
                      {"OutstandingDocsBaseSettle", "300"}, {"StoppedDocBaseSettle", "300"}};
        for (const auto& [key, value] : track) timeouts[key] = value;
        for (const auto& [key, value] : timeouts)
            platform::ini::writeString("Track", key.c_str(), value.c_str(), device.c_str());
        platform::ini::writeString("Model", "ImageModuleType", "1", device.c_str());
        for (const auto& [key, value] : model)
            platform::ini::writeString("Model", key.c_str(), value.c_str(), device.c_str());
        for (const auto& [key, value] : outsort)
            platform::ini::writeString("OutsortParameters", key.c_str(), value.c_str(), device.c_str());
        platform::ini::flush(device.c_str());
        const std::string reader = (write_ / "reader.ini").string();
        const std::string image = (write_ / "image.ini").string();
        {
            std::ofstream out(reader);
            // The magnetic reader only: an optical one reads from the front image.
            out << "[READER2]\nREADERID=10\n[READER3]\nREADERID=10\n[PAPERHANDLING]\n";
            for (const auto& [key, value] : paperHandling) out << key << "=" << value << "\n";
        }
        {
            std::ofstream out(image);
            out << "[GENERAL]\n200DPI=1\n[OIMFRONTIMG1]\nCOMPRESSIONTYPE=2\n[OIMREARIMG1]\nCOMPRESSIONTYPE=2\n";
        }
        setZQiRdrFontLoadPath(handle_, reader.c_str());
        setZQiImgCarSetupFilePath(handle_, image.c_str());
        setZQiEndRearSequenceNumberStart(handle_, 100);
        setZQiEndRearSequenceNumberIncrement(handle_, 1);
        setZQiEndorserLines(handle_, endorserLines);
        ASSERT_NO_FATAL_FAILURE(powerUp());
        ASSERT_EQ(ZQGoReadyToProcess(handle_), 0);
        ASSERT_TRUE(EventRecorder::instance().waitFor("ReadyToProcess")) << ::testing::PrintToString(eventsSeen());
        EventRecorder::instance().clear();
    }

    // For scenarios that are not about the document time-outs: long enough
    // for the image threads of a slow host (a sanitizer under load).
    static Keys slowHostTimeouts() {
        return {{"NoImageTimeout", "20000"}, {"NoPocketTimeout", "20000"}, {"NoReadTimeout", "20000"},
                {"NoFeedTimeout", "20000"}, {"NoFeedTimeoutNolvan", "20000"}};
    }

    std::vector<SeenDocument> documents() {
        std::lock_guard<std::mutex> guard(Application::instance().lock);
        return Application::instance().documents;
    }
    std::vector<std::string> exceptions() {
        std::lock_guard<std::mutex> guard(Application::instance().lock);
        return Application::instance().exceptions;
    }
    std::vector<std::pair<std::string, int32_t>> timeline() {
        std::lock_guard<std::mutex> guard(Application::instance().lock);
        return Application::instance().timeline;
    }
    // The events and the exception codes seen so far, for a failure message.
    std::string seen() {
        return ::testing::PrintToString(eventsSeen()) + " exceptions " + ::testing::PrintToString(exceptions());
    }
};

TEST_F(FlowEndToEnd, ThreeChequesFlowInFeedingOrderThenTheHopperEmptiesAndTheFlowStartsAgain) {
    Application::instance().reset({1, 2, 1}, {5001, 5002, 5003});
    scanner().loadHopper({});
    // Feeds and images may lag under load.
    ASSERT_NO_FATAL_FAILURE(ready({{"ENABLEHOPPEREMPTYEVENT", "1"}, {"DISABLESTARTBUTTON", "1"}}, slowHostTimeouts()));
    const std::vector<sim::HopperDocument> hopper = cheques(3);
    scanner().loadHopper(hopper);

    ASSERT_EQ(ZQFlowStart(handle_, 0), 0);
    ASSERT_TRUE(EventRecorder::instance().waitFor("HopperEmpty")) << seen();
    // On a slow host the last cheque's images, and so its completion, may
    // still be on their way when the hopper empties.
    ASSERT_TRUE(EventRecorder::instance().waitFor("DocComplete", 3)) << seen();

    // Each document's events in their order, and the documents completed in
    // feeding order; a later document may be read before an earlier one's
    // images are out.
    std::vector<std::pair<std::string, int32_t>> timeline;
    {
        std::lock_guard<std::mutex> guard(Application::instance().lock);
        timeline = Application::instance().timeline;
    }
    std::vector<int32_t> completeOrder;
    for (int32_t docId = 1; docId <= 3; ++docId) {
        std::vector<std::string> own;
        for (const auto& [event, id] : timeline)
            if (id == docId) own.push_back(event);
        EXPECT_EQ(own, (std::vector<std::string>{"read", "front", "front+rear", "complete"})) << docId;
    }
    for (const auto& [event, id] : timeline)
        if (event == "complete") completeOrder.push_back(id);
    EXPECT_EQ(completeOrder, (std::vector<int32_t>{1, 2, 3}));
    // Nothing is fed after the hopper empties.
    const auto events = eventsSeen();
    const auto empty = std::find(events.begin(), events.end(), "HopperEmpty");
    ASSERT_NE(empty, events.end());
    EXPECT_EQ(std::count(empty, events.end(), "DocReadComplete"), 0) << ::testing::PrintToString(events);
    EXPECT_EQ(std::count(events.begin(), events.end(), "HopperEmpty"), 1) << ::testing::PrintToString(events);
    EXPECT_TRUE(exceptions().empty()) << ::testing::PrintToString(events);
    if (::testing::Test::HasFailure())
        for (const std::string& line : dumpTrace()) std::fprintf(stderr, "%s\n", line.c_str());

    const auto seenDocs = documents();
    ASSERT_EQ(seenDocs.size(), 3u);
    const auto pocketed = scanner().pockets();
    ASSERT_EQ(pocketed.size(), 3u);
    const std::array<uint8_t, 3> pocketBytes{0, 1, 0};
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const SeenDocument& d = seenDocs[i];
        EXPECT_EQ(d.readDocId, static_cast<int32_t>(i + 1));
        EXPECT_EQ(d.completeDin, static_cast<int32_t>(5001 + i));
        EXPECT_EQ(d.sequence, static_cast<int32_t>(100 + i));
        EXPECT_EQ(d.length, 60);
        EXPECT_EQ(d.devInfo, 0);
        EXPECT_EQ(pocketed[i].pocket, pocketBytes[i]);
        EXPECT_EQ(pocketed[i].docId, i + 1);
        // Each side's rendition is a TIFF of its own (the images' content is
        // the image scenarios' business).
        for (const auto* image : {&d.front, &d.rear}) {
            ASSERT_GT(image->size(), 4u);
            EXPECT_EQ(std::memcmp(image->data(), "II*", 4), 0);
        }
    }

    // The hopper is filled again: the next flow runs from the start.
    EventRecorder::instance().clear();
    scanner().loadHopper(cheques(1, 9));
    ASSERT_EQ(ZQFlowStart(handle_, 0), 0);
    ASSERT_TRUE(EventRecorder::instance().waitFor("HopperEmpty")) << seen();
    EXPECT_EQ(EventRecorder::instance().count("DocComplete"), 1u);
}

// The start waits: each case gets ready with its set-up, then acts as the
// application and the operator would, and names the events it must see in
// order (others may come between).
TEST_F(FlowEndToEnd, TheStartWaitsDecideWhenFeedingBegins) {
    struct Case {
        const char* name;
        Keys paperHandling;
        int machineType;  // 0 always has its start button disabled
        void (*act)(PrandekHandle* h);
        std::vector<std::string> expected;
        std::vector<std::string> codes;
    };
    const auto waitFor = [](const char* name, std::size_t times = 1) {
        EXPECT_TRUE(EventRecorder::instance().waitFor(name, times)) << name << " " << ::testing::PrintToString(eventsSeen());
    };
    static decltype(waitFor)* wait = nullptr;
    wait = &waitFor;
    const Case cases[] = {
        {"make ready with documents", {}, 0,
         [](PrandekHandle* h) {
             sim::SimulatedScanner::instance().loadHopper(cheques(1));
             ZQMakeReadyToFlow(h);
             (*wait)("MakeReadyToFlowComplete");
         },
         {"MakeReadyToFlowComplete"}, {}},
        {"make ready with an empty hopper, then documents", {}, 0,
         [](PrandekHandle* h) {
             ZQMakeReadyToFlow(h);
             (*wait)("ExceptionComplete");
             sim::SimulatedScanner::instance().loadHopper(cheques(1));
             (*wait)("MakeReadyToFlowComplete");
         },
         {"ExceptionInProgress", "ExceptionComplete", "MakeReadyToFlowComplete"}, {"0000800602"}},
        {"empty hopper at the start with the event and an auto-feed time-out",
         {{"ENABLEHOPPEREMPTYEVENT", "1"}, {"AUTOFEEDTIMEOUT", "500"}}, 0,
         [](PrandekHandle* h) {
             ZQFlowStart(h, 0);
             (*wait)("HopperEmpty");
         },
         {"HopperEmpty"}, {}},
        {"a disabled start button feeds by itself", {{"DISABLESTARTBUTTON", "1"}, {"ENABLEHOPPEREMPTYEVENT", "1"}}, 1,
         [](PrandekHandle* h) {
             sim::SimulatedScanner::instance().loadHopper(cheques(1));
             ZQFlowStart(h, 0);
             (*wait)("HopperEmpty");
         },
         {"DocReadComplete", "DocComplete", "HopperEmpty"}, {}},
        {"the start button starts the flow", {{"ENABLEHOPPEREMPTYEVENT", "1"}}, 1,
         [](PrandekHandle* h) {
             sim::SimulatedScanner::instance().loadHopper(cheques(1));
             ZQFlowStart(h, 0);
             std::this_thread::sleep_for(300ms);
             EXPECT_EQ(EventRecorder::instance().count("DocReadComplete"), 0u);
             sim::SimulatedScanner::instance().pressStartStopButton();
             (*wait)("DocComplete");
         },
         {"DocReadComplete", "DocComplete"}, {}},
        {"read start on an empty hopper, then with documents", {}, 1,
         [](PrandekHandle* h) {
             ZQFlowStart(h, 0);
             std::this_thread::sleep_for(200ms);
             ZQReadStart(h);
             (*wait)("ExceptionComplete");
             sim::SimulatedScanner::instance().loadHopper(cheques(1));
             awaitTrackStatus(h, 0x1, 0x0);
             ZQReadStart(h);
             (*wait)("DocComplete");
         },
         {"ExceptionInProgress", "ExceptionComplete", "DocReadComplete", "DocComplete"}, {"0000800600"}},
        {"flow type 10 without a card, then with one", {}, 0,
         [](PrandekHandle* h) {
             ZQFlowStart(h, 10);
             std::this_thread::sleep_for(200ms);
             ZQReadStart(h);
             (*wait)("ExceptionComplete");
             sim::SimulatedScanner::instance().insertIdCard({docs::makeDocument(docs::DocumentKind::IdCard, 3), {}});
             awaitTrackStatus(h, 0x2, 0x2);
             ZQReadStart(h);
             (*wait)("DocComplete");
         },
         {"ExceptionInProgress", "ExceptionComplete", "DocReadComplete", "DocComplete"}, {"0000800800"}},
        {"read start while waiting for documents", {{"DISABLEFEEDEREMPTYDETECT", "1"}, {"DISABLESTARTBUTTON", "1"}}, 0,
         [](PrandekHandle* h) {
             ZQFlowStart(h, 0);
             std::this_thread::sleep_for(1500ms);
             sim::SimulatedScanner::instance().loadHopper(cheques(1));
             awaitTrackStatus(h, 0x1, 0x0);
             ZQReadStart(h);
             (*wait)("DocComplete");
         },
         {"DocReadComplete", "DocComplete"}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Application::instance().reset({1}, {});
        scanner().reset();
        scanner().attach(ScannerFunction::TrackController);
        scanner().loadHopper({});
        // The time-outs are not what this table is about.
        ASSERT_NO_FATAL_FAILURE(
            ready(c.paperHandling, slowHostTimeouts(), {{"MachineType", std::to_string(c.machineType)}}));
        c.act(handle_);
        std::vector<std::string> order;
        for (const std::string& e : eventsSeen())
            if (std::find(c.expected.begin(), c.expected.end(), e) != c.expected.end()) order.push_back(e);
        EXPECT_EQ(order, c.expected) << ::testing::PrintToString(eventsSeen());
        EXPECT_EQ(exceptions(), c.codes);
        close();
    }
}

// Pockets and flow types: what the application asks for in ZQDocProcess and
// ZQFlowStart, and what the simulator and the application get.
TEST_F(FlowEndToEnd, PocketsAndFlowTypesSteerTheDisposalAndTheEndOfTheFlow) {
    struct Case {
        const char* name;
        uint8_t stackerPockets;
        std::vector<int16_t> pockets;
        int32_t flowType;
        std::size_t documents;
        bool stopOnFirstRead;
        bool resume;                       // ZQResumeFeeding once the first document is complete
        std::size_t completed;             // DocComplete callbacks at the end
        std::vector<uint8_t> pocketBytes;  // as the simulator received them
        int32_t firstDevInfo;
        bool flowStopped;
        std::vector<std::string> codes;
    };
    const Case cases[] = {
        {"pocket 3 on a two-pocket scanner", 2, {3}, 0, 1, false, false, 1, {0}, 0x400, false, {}},
        {"pocket 2 on a one-pocket scanner", 1, {2}, 0, 1, false, false, 1, {0}, 0x400, false, {}},
        {"pocket 129 pauses until resumed", 2, {129, 1}, 0, 2, false, true, 2, {0, 0}, 0, false, {}},
        {"pocket 255 ends feeding after the document", 2, {255, 1}, 0, 2, false, false, 1, {0}, 0, false, {}},
        // Held in the track: the exception path deletes it.
        {"pocket 0 is refused", 2, {0}, 0, 1, false, false, 1, {}, 0x4, false, {"00008605ff"}},
        {"flow type 1 processes one document", 2, {1}, 1, 2, false, false, 1, {0}, 0, true, {}},
        {"a stop mid-flow", 2, {1}, 0, 3, true, false, 1, {0}, 0, true, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Application::instance().reset(c.pockets, {});
        Application::instance().stopOnFirstRead = c.stopOnFirstRead;
        scanner().reset();
        scanner().attach(ScannerFunction::TrackController);
        scanner().withTrackController([&](sim::TrackControllerState& s) { s.features[0] = c.stackerPockets; });
        scanner().loadHopper({});
        // The time-outs are not what this table is about: a slow host keeps
        // its images and pocket reports within them.
        ASSERT_NO_FATAL_FAILURE(
            ready({{"DISABLESTARTBUTTON", "1"}, {"ENABLEHOPPEREMPTYEVENT", "1"}}, slowHostTimeouts()));
        scanner().loadHopper(cheques(c.documents));
        ASSERT_EQ(ZQFlowStart(handle_, c.flowType), 0);
        if (c.resume) {
            EXPECT_TRUE(EventRecorder::instance().waitFor("DocComplete"));
            std::this_thread::sleep_for(700ms);
            EXPECT_EQ(EventRecorder::instance().count("DocReadComplete"), 1u) << "the flow pauses";
            ZQResumeFeeding(handle_);
        }
        if (!c.codes.empty()) {
            EXPECT_TRUE(EventRecorder::instance().waitFor("ExceptionComplete"));
        }
        if (c.flowStopped) {
            EXPECT_TRUE(EventRecorder::instance().waitFor("FlowStopped"));
        }
        if (c.completed > 0) {
            EXPECT_TRUE(EventRecorder::instance().waitFor("DocComplete", c.completed));
        }
        // Time for a feed that must not come.
        std::this_thread::sleep_for(1500ms);
        EXPECT_EQ(EventRecorder::instance().count("DocComplete"), c.completed) << ::testing::PrintToString(eventsSeen());
        std::vector<uint8_t> bytes;
        for (const sim::PocketedDocument& d : scanner().pockets()) bytes.push_back(d.pocket);
        EXPECT_EQ(bytes, c.pocketBytes);
        const auto seenDocs = documents();
        if (c.completed > 0 && !seenDocs.empty()) {
            // A document held in the track may also miss its pocket time-out
            // before the exception path deletes it: only "Deleted" is sure.
            const int32_t mask = c.codes.empty() ? -1 : 0x4;
            EXPECT_EQ(seenDocs[0].devInfo & mask, c.firstDevInfo);
        }
        EXPECT_EQ(exceptions(), c.codes);
        close();
    }
}

// Faults of one document: the exception the application sees and that the
// exception path completes.
TEST_F(FlowEndToEnd, FaultsOfADocumentEndInTheirException) {
    struct Case {
        const char* name;
        int machineType;
        Keys paperHandling;
        uint16_t lengthTenths;
        sim::DocumentFaults faults;
        std::string code;     // empty: the document passes
        const char* timeout;  // the time-out that ends the case, kept short; the others are a slow host's
        bool noLength = false;  // the scanner answers the length request naming no document
    };
    sim::DocumentFaults doubleFeed, notConfirmed, noRear, noFront, notPocketed, readerRestarted;
    doubleFeed.doubleFeed = true;
    notConfirmed.feedNotConfirmed = true;
    noRear.missingRear = true;
    noFront.missingFront = true;
    notPocketed.pocketNotReported = true;
    readerRestarted.readerRestarted = true;
    const Case cases[] = {
        {"9.8 inches on machine type 0", 0, {}, 98, {}, "0000800001", nullptr},
        {"9.8 inches on machine type 2", 2, {}, 98, {}, "", nullptr},
        {"2.2 inches", 0, {}, 22, {}, "0000800003", nullptr},
        {"a double feed reported by its length", 0, {{"REPORTDOUBLEDOCBASEDONLEN", "70"}}, 40, doubleFeed, "0000800002", nullptr},
        {"a feed never confirmed", 0, {}, 60, notConfirmed, "0000800500", "NoFeedTimeout"},
        // The cut reader data confirms the feed but gives the readers nothing.
        {"reader results held back", 0, {}, 60, readerRestarted, "0000800401", "NoReadTimeout"},
        {"rear data missing", 0, {}, 60, noRear, "0000800404", "NoImageTimeout"},
        {"front data missing", 0, {}, 60, noFront, "0000800403", "NoImageTimeout"},
        {"a pocket never reported", 0, {}, 60, notPocketed, "0000800000", "NoPocketTimeout"},
        // As after an operator took the sheet out before its length was asked:
        // no length is no measurement, not a document too short.
        {"no length for the document", 0, {}, 60, {}, "", nullptr, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Application::instance().reset({1}, {});
        scanner().reset();
        scanner().attach(ScannerFunction::TrackController);
        scanner().loadHopper({});
        Keys paper = c.paperHandling;
        paper["ENABLEHOPPEREMPTYEVENT"] = "1";
        paper["DISABLESTARTBUTTON"] = "1";
        // The short time-out still has to let the document's other parts in:
        // with the rear side missing, the code says "rear" only once the front
        // image is through its pipeline, which under a sanitizer on a loaded
        // host takes seconds.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
        constexpr const char* kShortMs = "8000";
#else
        constexpr const char* kShortMs = "1500";
#endif
        // Machine types 0 and 4 wait for a feed by "NoFeedTimeoutNolvan", the
        // others by "NoFeedTimeout": the case's wait is short under both names.
        Keys timeouts;
        for (const char* key : {"NoFeedTimeout", "NoReadTimeout", "NoImageTimeout", "NoPocketTimeout"}) {
            const char* ms = c.timeout != nullptr && std::string(key) == c.timeout ? kShortMs : "20000";
            timeouts[key] = ms;
            timeouts[std::string(key) + "Page"] = ms;
            if (std::string(key) == "NoFeedTimeout") timeouts["NoFeedTimeoutNolvan"] = ms;
        }
        ASSERT_NO_FATAL_FAILURE(ready(paper, timeouts, {{"MachineType", std::to_string(c.machineType)}}));
        std::vector<sim::HopperDocument> hopper{{cheque(1, c.lengthTenths), c.faults}};
        // A long cheque is a narrow one, so its raw image still fits a
        // rendition of the pass-through image workers.
        if (c.lengthTenths > 90) hopper.front().spec.widthTenths = 25;
        if (c.faults.doubleFeed) hopper.push_back({cheque(2, c.lengthTenths), {}});
        scanner().loadHopper(hopper);
        if (c.noLength)
            scanner().withTrackController(
                [](sim::TrackControllerState& s) { s.documentLengthAnswers.push_back({0, 0, 0, 0, 0, 0, 0}); });
        ASSERT_EQ(ZQFlowStart(handle_, 1), 0);
        if (c.code.empty()) {
            EXPECT_TRUE(EventRecorder::instance().waitFor("DocComplete")) << ::testing::PrintToString(eventsSeen());
            EXPECT_TRUE(exceptions().empty()) << ::testing::PrintToString(exceptions());

        } else {
            EXPECT_TRUE(EventRecorder::instance().waitFor("ExceptionComplete")) << ::testing::PrintToString(eventsSeen());
            const auto codes = exceptions();
            ASSERT_FALSE(codes.empty());
            EXPECT_EQ(codes.front(), c.code);
        }
        close();
    }
}

// A double feed while an outsort pocket is set: the doubled document is never
// shown to the application; the scanner puts it in the outsort pocket and the
// flow goes on with the next one.
TEST_F(FlowEndToEnd, ADoubleDocumentIsOutsortedWithoutEventsAndTheFlowGoesOn) {
    Application::instance().reset({1}, {7001, 7002, 7003});
    scanner().loadHopper({});
    // Machine type 2 takes the doubled document's length; every sheet is
    // imaged as camera lines across the whole track, so the two sheets
    // together must stay within a raw image item (2667 lines, 11.1 inches at
    // 240 dpi): a longer pair overflows it and ends in a USB error exception,
    // as it would on a real scanner. The detector sees the two sheets over a
    // stretch of the magnetic record long enough only when the second sheet
    // reaches well past the first.
    ASSERT_NO_FATAL_FAILURE(ready({{"ENABLEHOPPEREMPTYEVENT", "1"}, {"DISABLESTARTBUTTON", "1"}}, slowHostTimeouts(),
                                  {{"MachineType", "2"}}, 0,
                                  {{"DoubleDocOutsortPocket", "2"}, {"DisplayDoubleDocExceptionWhenOutsorting", "0"}}));
    std::vector<sim::HopperDocument> hopper = cheques(4);
    hopper[1].spec.lengthTenths = 30;
    hopper[2].spec.lengthTenths = 78;
    hopper[1].faults.doubleFeed = true;  // carries the third sheet with it
    scanner().loadHopper(hopper);
    ASSERT_EQ(ZQFlowStart(handle_, 0), 0);
    ASSERT_TRUE(EventRecorder::instance().waitFor("HopperEmpty")) << seen();
    // The last cheque's images may still be on their way when the hopper
    // empties.
    EXPECT_TRUE(EventRecorder::instance().waitFor("DocComplete", 2)) << seen();

    std::vector<std::pair<std::string, int32_t>> timeline;
    {
        std::lock_guard<std::mutex> guard(Application::instance().lock);
        timeline = Application::instance().timeline;
    }
    for (const auto& [event, id] : timeline) EXPECT_NE(id, 2) << event;
    EXPECT_EQ(EventRecorder::instance().count("DocReadComplete"), 2u);
    EXPECT_EQ(EventRecorder::instance().count("DocComplete"), 2u);
    EXPECT_TRUE(exceptions().empty()) << ::testing::PrintToString(exceptions());
    if (::testing::Test::HasFailure())
        for (const std::string& line : dumpTrace()) std::fprintf(stderr, "%s\n", line.c_str());
    // Both sheets of the doubled document in the outsort pocket (byte 1).
    const auto pocketed = scanner().pockets();
    ASSERT_EQ(pocketed.size(), 4u);
    const std::array<std::pair<uint32_t, uint8_t>, 4> expected{{{1, 0}, {2, 1}, {2, 1}, {3, 0}}};
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(pocketed[i].docId, expected[i].first) << i;
        EXPECT_EQ(pocketed[i].pocket, expected[i].second) << i;
    }
}

TEST_F(FlowEndToEnd, AKindFourCartridgeIsPrimedOnTheFirstEndorsingFlowAndNotAgainSoonAfter) {
    Application::instance().reset({1}, {});
    scanner().withTrackController([](sim::TrackControllerState& s) { s.cartridge[1] = 0x04; });
    scanner().loadHopper({});
    // Lines 1 and 3 in use.
    ASSERT_NO_FATAL_FAILURE(ready({{"DISABLESTARTBUTTON", "1"}, {"ENABLEHOPPEREMPTYEVENT", "1"}}, slowHostTimeouts(),
                                  {{"MachineType", "1"}, {"EndorserFitted", "1"}}, 0x5));
    const auto primed = [&] {
        std::pair<std::size_t, std::size_t> patternsAndBlows;
        scanner().withTrackController([&](sim::TrackControllerState& s) {
            patternsAndBlows = {s.primePatterns.size(), s.noseBlows.size()};
        });
        return patternsAndBlows;
    };
    using Clock = std::chrono::steady_clock;
    // The first flow primes at its start, between these two times.
    const Clock::time_point firstStart = Clock::now();
    scanner().loadHopper(cheques(1, 1));
    ASSERT_EQ(ZQFlowStart(handle_, 0), 0);
    ASSERT_TRUE(EventRecorder::instance().waitFor("HopperEmpty")) << seen();
    const Clock::time_point firstEnd = Clock::now();
    EXPECT_EQ(primed(), (std::pair<std::size_t, std::size_t>{2, 2}));

    // The second flow decides at its start, before its document is read.
    const Clock::time_point secondStart = Clock::now();
    scanner().loadHopper(cheques(1, 2));
    ASSERT_EQ(ZQFlowStart(handle_, 0), 0);
    ASSERT_TRUE(EventRecorder::instance().waitFor("DocReadComplete", 2)) << seen();
    const Clock::time_point secondRead = Clock::now();
    ASSERT_TRUE(EventRecorder::instance().waitFor("HopperEmpty", 2)) << seen();
    // Normally the second flow starts well within 5000 ms of the first one's
    // priming and primes nothing; a host slow enough to take longer sees the
    // lines primed again, and no test can tell in between.
    const auto gapAtMost = secondRead - firstStart, gapAtLeast = secondStart - firstEnd;
    const auto [patterns, blows] = primed();
    if (gapAtMost < 5000ms) {
        EXPECT_EQ(patterns, 2u);
    } else if (gapAtLeast >= 5000ms) {
        EXPECT_EQ(patterns, 4u);
    } else {
        EXPECT_GE(patterns, 2u);
        EXPECT_LE(patterns, 4u);
    }
    EXPECT_EQ(blows, patterns);
    EXPECT_TRUE(exceptions().empty()) << ::testing::PrintToString(exceptions());
}

TEST_F(FlowEndToEnd, ADetachMidFlowDeletesTheDocumentsInTheTrackAndTheReattachShowsOnlyConnected) {
    Application::instance().reset({1}, {});
    scanner().loadHopper({});
    // The scenario is about the detach, not the document time-outs: a slow
    // host's feed or images must not raise one first.
    ASSERT_NO_FATAL_FAILURE(ready({{"DISABLESTARTBUTTON", "1"}, {"ENABLEHOPPEREMPTYEVENT", "1"}}, slowHostTimeouts()));
    std::vector<sim::HopperDocument> hopper = cheques(3);
    // The first cheque is processed but its pocketing not yet reported when
    // the scanner goes, with the second cheque's data.
    hopper[0].faults.pocketNotReported = true;
    hopper[1].faults.detach = sim::DetachFault{sim::DataStream::Rear, 0};
    scanner().loadHopper(hopper);
    ASSERT_EQ(ZQFlowStart(handle_, 0), 0);
    ASSERT_TRUE(EventRecorder::instance().waitFor("Disconnected")) << ::testing::PrintToString(eventsSeen());
    EXPECT_EQ(exceptions(), std::vector<std::string>{"0001600002"});
    const auto events = eventsSeen();
    const auto at = [&](const char* name) { return std::find(events.begin(), events.end(), name) - events.begin(); };
    EXPECT_LT(at("ExceptionInProgress"), at("ExceptionComplete"));
    EXPECT_LT(at("ExceptionComplete"), at("Disconnected"));
    // Every document the application processed is reported complete; the one
    // in the track when the scanner went, as deleted. Whether the second
    // cheque's code line reached the application before its rear data broke
    // off depends on timing: one or both documents are processed.
    const auto seenDocs = documents();
    ASSERT_GE(seenDocs.size(), 1u) << ::testing::PrintToString(events);
    ASSERT_LE(seenDocs.size(), 2u) << ::testing::PrintToString(events);
    EXPECT_EQ(EventRecorder::instance().count("DocComplete"), seenDocs.size());
    EXPECT_EQ(seenDocs.back().devInfo & 0x4, 0x4)
        << ::testing::PrintToString(timeline()) << " " << seenDocs.back().readDocId << "\n"
        << ::testing::PrintToString(events);

    EventRecorder::instance().clear();
    scanner().attach(ScannerFunction::TrackController);
    ASSERT_TRUE(EventRecorder::instance().waitFor("Connected")) << ::testing::PrintToString(eventsSeen());
    std::this_thread::sleep_for(500ms);
    // The replay withholds every event of its own, Connected closing it. The
    // flow it resumed then waits its second for the start button and, its
    // hopper empty, may report so: a slow host can see that within the wait.
    const auto after = eventsSeen();
    ASSERT_FALSE(after.empty());
    EXPECT_EQ(after.front(), "Connected") << ::testing::PrintToString(after);
    EXPECT_LE(after.size(), 2u) << ::testing::PrintToString(after);
    if (after.size() == 2) {
        EXPECT_EQ(after[1], "HopperEmpty");
    }
}

}  // namespace
}  // namespace e2e
