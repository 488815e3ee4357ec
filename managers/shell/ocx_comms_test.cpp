/*
 * Runs the manager's end of the shared-memory link with its threads and named objects, while the
 * test body plays the application. Methods written into the method ring pass through the link and
 * the method handler to a test controller, which records them and can answer with prepared events.
 * Events travel back into the event ring, where tests read the raw slots. Many tests power up
 * first, because events are discarded until M_POWERUP has arrived. Results are judged by record
 * bytes, ring indices, trace text and debug text, and a later method reaching the controller often
 * serves as proof that earlier ones were handled.
 */
#include "managers/shell/ocx_comms.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "interface/common/thread_manager.h"
#include "interface/link/link_objects.h"
#include "interface/link/link_ring.h"
#include "managers/shell/rq_manager.h"
#include "managers/shell/testing/hexwick_standin.h"
#include "managers/shell/testing/test_controller.h"
#include "managers/shell/wc_trace.h"
#include "platform/debug_output.h"
#include "platform/timing.h"

namespace kvmgr {
namespace {

using namespace zqlink;
using testing::TestController;
using testing::eventRecord;
using Record = std::vector<uint8_t>;

// The manager end of the link with its method handling, a test controller,
// and the application's side of the rings.
class LinkTest : public ::testing::Test {
protected:
    // The link and the method handler need each other: the handler takes link.get(), while the
    // link's callback looks rq up only when a method arrives. So init_ocxComms, which starts the
    // link, must come after rq exists and the controller is attached.
    void SetUp() override {
        // The sink can be called from the link's threads while a test reads the text, so both
        // sides take debugLock.
        platform::setDebugSink([this](std::string_view text) {
            std::lock_guard guard(debugLock);
            debugTexts.append(text);
        });
        trace.setStopped(false);
        controllers.push_back(std::make_unique<TestController>());
        controller = static_cast<TestController*>(controllers[0].get());
        controller->m_bConnected = true;
        config.trace = &trace;

        OcxCommsOptions options;
        options.trace = &trace;
        options.threads = &threads;
        options.controllers = &controllers;
        options.statistics = &statistics;
        // Bounds the wait for a free event slot; FullEventRingLosesTheEventAfterItsBoundWithATrace
        // sits through it once.
        options.eventRoomWaitMs = 200;
        options.rqManager = [this](ApplicationSettings& s, const MethodRecord& m) { rq->handle(s, m); };
        link = std::make_unique<COcxComms>(std::move(options));

        RqManagerOptions rqOptions;
        rqOptions.trace = &trace;
        rqOptions.controllers = &controllers;
        rqOptions.storage = &storage;
        rqOptions.link = link.get();
        rqOptions.config = &config;
        rq = std::make_unique<RQManager>(std::move(rqOptions));
        controller->attach(link.get());

        ASSERT_TRUE(link->init_ocxComms());
        // Gives the link up to about 100 x 10 ms = 1 s to start running. The named memory and
        // event are then opened by name, as a separate process would do.
        for (int i = 0; i < 100 && !link->running(); ++i) platform::sleepMs(10);
        mapping = platform::openFileMapping(kZqMemoryName);
        view = platform::MappedView::map(mapping);
        trackOut = platform::openEvent(kZqTrackOutName);
        ASSERT_TRUE(view && trackOut);
    }

    // Threads are stopped and waited for before shutdown_ocxComms takes the link's objects away. A
    // test may already have shut the link down itself, so these calls must also work a second
    // time. The debug sink goes last because it captures this fixture.
    void TearDown() override {
        registry.BroadcastShutdown();
        link->requestShutdown();
        link->waitStopped(platform::kInfinite);
        registry.WaitAll();
        link->shutdown_ocxComms();
        platform::setDebugSink({});
    }

    // The debug texts since the last call.
    std::string takeDebugText() {
        std::lock_guard guard(debugLock);
        return std::exchange(debugTexts, {});
    }

    ZqLinkBlock* block() { return static_cast<ZqLinkBlock*>(view.data()); }

    // Pads the record to the full size of its id and never shortens it; an id with size 0 keeps
    // the 4 bytes methodRecord gave it. A full ring fails the test instead of waiting.
    void sendMethod(Record record) {
        record.resize(std::max<size_t>(record.size(), methodRecordSize(recordId(record.data()))));
        LinkRing ring = LinkRing::methods(block());
        ASSERT_TRUE(ring.tryWrite(record.data(), record.size()));
        // Set after the write, so that the woken reader finds the record in the ring.
        platform::setEvent(trackOut);
    }
    void sendId(uint16_t id) { sendMethod(methodRecord(id)); }
    // Puts the id in the first two bytes and leaves the rest zero, so text fields filled in later
    // without a terminator still end in a zero byte.
    static Record methodRecord(uint16_t id) {
        Record r(methodRecordSize(id) ? methodRecordSize(id) : 4, 0);
        std::memcpy(r.data(), &id, sizeof id);
        return r;
    }

    // Powers up as the application whose process is pid.
    void powerUp(uint32_t pid) {
        // The process id must be in the block before M_POWERUP is sent, since that method is what
        // makes the manager start watching the application.
        storeAppProcessId(block(), pid);
        sendId(M_POWERUP);
        // waitForMethods counts from the start of the test, not from the last call, so later waits
        // include this M_POWERUP.
        ASSERT_TRUE(controller->waitForMethods(1));
    }

    // Every event waiting in the ring, each as its slot's bytes.
    std::vector<Record> takeEvents() {
        std::vector<Record> out;
        LinkRing ring = LinkRing::events(block());
        while (const uint8_t* slot = ring.consumerSlot()) {
            // Copied before release(), because a released slot may be written again by the link.
            // The copy has the full slot size, so bytes past the event's own size can be left over
            // from earlier use.
            out.emplace_back(slot, slot + kEventSlotSize);
            ring.release();
        }
        return out;
    }

    // Polls for about 5 s (500 x 10 ms). Meant for outcomes that bring no method to the
    // controller, where waitForMethods has nothing to count.
    bool waitForTrace(const std::string& text) {
        for (int i = 0; i < 500; ++i) {
            if (traceText().find(text) != std::string::npos) return true;
            platform::sleepMs(10);
        }
        return false;
    }

    std::string traceText() {
        StringTraceDumpSink sink;
        trace.writeRecords(sink);
        return sink.text;
    }

    // Powers up as pid, starts a flow, lets vanish end the application and
    // expects the manager to stop the flow, go idle and power down, in order.
    void expectBroughtDownWhenItVanishes(uint32_t pid, const std::function<void()>& vanish, const char* traced) {
        // The answers are set up before the first method goes out, so the controller can complete
        // each step the manager asks for, including those it sends after the application is gone.
        controller->reply(M_POWERUP, {eventRecord(E_POWEREDUP, 10)});
        controller->reply(M_READYTOPROCESS, {eventRecord(E_READYTOPROCESS, 4)});
        controller->reply(M_STOPFLOW, {eventRecord(E_FLOWSTOPPED, 4)});
        controller->reply(M_IDLE, {eventRecord(E_IDLE, 4)});
        controller->reply(M_POWERDOWN, {eventRecord(E_POWEREDDOWN, 4)});

        powerUp(pid);
        sendId(M_READYTOPROCESS);
        sendId(M_STARTFLOW);
        ASSERT_TRUE(controller->waitForMethods(3));
        EXPECT_EQ(link->appLinkState(), kLinkFlowing);

        vanish();
        // Three methods came from the application and three must follow from the manager, hence 6.
        // The comparison below skips the first three.
        ASSERT_TRUE(controller->waitForMethods(6, std::chrono::seconds(10)));
        const std::vector<int> ids = controller->methodIds();
        EXPECT_EQ(std::vector<int>(ids.begin() + 3, ids.end()), (std::vector<int>{M_STOPFLOW, M_IDLE, M_POWERDOWN}));
        // The controller sees M_POWERDOWN before the link has dealt with the answer to it, so the
        // link gets up to about 2 s to finish before its state is checked.
        for (int i = 0; i < 200 && link->appGoingIdle(); ++i) platform::sleepMs(10);
        EXPECT_FALSE(link->appGoingIdle());
        EXPECT_EQ(link->appLinkState(), kLinkPoweredDown);
        EXPECT_EQ(loadAppProcessId(block()), 0u);
        const std::string text = traceText();
        // A null traced means the caller expects no particular line for the way the application
        // went.
        if (traced) {
            EXPECT_NE(text.find(traced), std::string::npos);
        }
        EXPECT_NE(text.find("App now in POWERDOWN"), std::string::npos);
    }

    // Members are destroyed in reverse order: rq before the link it points to, and both before the
    // controllers, storage, statistics, trace and threads they were given. Keep new members in an
    // order that preserves this.
    ThreadManager registry;
    ThreadManagerThreads<ThreadManager> threads{registry};
    WCTrace trace;
    // The statistics client bound to the stand-in library.
    HexwickProxy statistics{{.enabled = true, .folder = ZQ_HEXWICK_STANDIN_FOLDER, .trace = nullptr}};
    CDownstreamImager storage;
    ConfigReaderContext config;
    std::vector<std::unique_ptr<ControllerInterface>> controllers;
    // Borrowed; controllers[0] owns the object.
    TestController* controller = nullptr;
    std::unique_ptr<COcxComms> link;
    std::unique_ptr<RQManager> rq;
    platform::Handle mapping;
    platform::MappedView view;
    platform::Handle trackOut;
    std::mutex debugLock;
    std::string debugTexts;
};

// There is no powerUp() here, so the event must be dropped before it takes a slot: both indices
// stay 0.
TEST_F(LinkTest, EventsBeforeTheFirstMethodAreNotWritten) {
    Record connected = eventRecord(E_CONNECTED, 154);
    controller->sendEvent(connected.data(), connected.size());
    EXPECT_EQ(block()->eventWriteIndex, 0u);
    EXPECT_EQ(block()->eventReadIndex, 0u);
    EXPECT_NE(traceText().find("discard event #30 from W when App is not up"), std::string::npos);
}

TEST_F(LinkTest, MethodsReachTheControllerOrAreDroppedByTheTable) {
    powerUp(platform::currentProcessId());
    // Dropped with 213, dropped silently, handed on; the order shows that
    // dropped ones do not stall the ring.
    for (uint16_t id : {M_SLEWMICROFILM, M_MTRSEND, M_DOCREJECT, M_RESUME, M_GETCONFIG, M_STOPFLOW, M_END})
        sendId(id);
    Record led = methodRecord(M_SETLED);
    const int16_t ledState = 3;
    // The state follows the id and the sorter at offset 8, so two more bytes make the 10 that the
    // controller must receive.
    std::memcpy(led.data() + 8, &ledState, sizeof ledState);
    sendMethod(led);
    // M_SETLED was sent last, so once it arrives every earlier method has been handled and the
    // absence of a trace for method 20 can be checked.
    ASSERT_TRUE(controller->waitForMethods(4));
    EXPECT_EQ(controller->methodIds(), (std::vector<int>{M_POWERUP, M_RESUME, M_STOPFLOW, M_SETLED}));
    // M_POWERUP goes on as its id alone, M_SETLED as id, sorter and state.
    EXPECT_EQ(controller->methods()[0].size(), 4u);
    EXPECT_EQ(controller->methods()[3].size(), 10u);
    EXPECT_EQ(controller->methods()[3][8], 3);
    const std::string text = traceText();
    EXPECT_NE(text.find("ERROR: Invalid Method 5"), std::string::npos);
    EXPECT_NE(text.find("ERROR: Invalid Method 12"), std::string::npos);
    EXPECT_NE(text.find("ERROR: Invalid Method 51"), std::string::npos);
    EXPECT_EQ(text.find("ERROR: Invalid Method 20"), std::string::npos);
    EXPECT_NE(text.find("OCXCOMMS: FROM APP M_SETLED LEDState=3"), std::string::npos);
}

TEST_F(LinkTest, UnknownMethodIdIsDiscardedWithTrace213AndItsText) {
    powerUp(platform::currentProcessId());
    // Throws away the text from start-up and power-up, so the later search sees what the discarded
    // method caused.
    takeDebugText();
    sendId(60);
    // Marks the end: when M_RESUME reaches the controller, method 60 ahead of it has been dealt
    // with.
    sendId(M_RESUME);
    ASSERT_TRUE(controller->waitForMethods(2));
    const std::string out = takeDebugText();
    EXPECT_EQ(controller->methodIds(), (std::vector<int>{M_POWERUP, M_RESUME}));
    EXPECT_NE(out.find("Discard method for Transport, method ID: 60\n"), std::string::npos);
    EXPECT_NE(traceText().find("ERROR: Invalid Method 60"), std::string::npos);
}

TEST_F(LinkTest, ProcessDocWhileDisconnectedGivesTrace214AndItsText) {
    powerUp(platform::currentProcessId());
    controller->m_bConnected = false;
    takeDebugText();
    sendId(M_PROCESSDOC);
    sendId(M_DOCCOMPLETEACK);
    // Both methods must be discarded before the controller is connected again; otherwise the link
    // could handle them after the flag has changed and pass them on. Method 14 is the later one,
    // so its trace covers both.
    ASSERT_TRUE(waitForTrace("ERROR: W #0 Not Connected, Discard Method 14"));
    controller->m_bConnected = true;
    sendId(M_RESUME);
    ASSERT_TRUE(controller->waitForMethods(2));
    const std::string out = takeDebugText();
    EXPECT_EQ(controller->methodIds(), (std::vector<int>{M_POWERUP, M_RESUME}));
    EXPECT_NE(out.find("W #0 is not connnected, discard method ID 13\n"), std::string::npos);
    EXPECT_NE(out.find("W is not connected, discard method ID 14\n"), std::string::npos);
    EXPECT_NE(traceText().find("ERROR: W #0 Not Connected, Discard Method 13"), std::string::npos);
}

TEST_F(LinkTest, StorageDiskFullGivesOneWarning25AndTheMethodStillReachesTheController) {
    // The process id in the name keeps test runs going on at the same time out of each other's
    // folder.
    const auto folder = std::filesystem::temp_directory_path() / ("ocx_image_" + std::to_string(::getpid()));
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    const std::string imageFile = (folder / "image.ini").string();
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // method naming it is sent.
    std::ofstream(imageFile) << "[GENERAL]\nOUTPUTTYPE=1\n";
    CDownstreamImager::Script script;
    script.readyResult = kStorageDiskFull;
    storage.setScript(script);

    powerUp(platform::currentProcessId());
    Record ready = methodRecord(M_READYTOPROCESS);
    // Copies the path without its terminator; the zero-filled record supplies it.
    std::memcpy(ready.data() + offsetof(MethodReadyToProcess, imgCarSetupFilePath), imageFile.c_str(),
                imageFile.size());
    sendMethod(ready);
    // The folder may go only after the method has reached the controller, as its setup file is
    // named in the record.
    ASSERT_TRUE(controller->waitForMethods(2));
    std::filesystem::remove_all(folder);

    EXPECT_EQ(controller->methodIds(), (std::vector<int>{M_POWERUP, M_READYTOPROCESS}));
    const std::vector<Record> events = takeEvents();
    // No answers were set up for the controller, so the warning must be the single event in the
    // ring.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(recordId(events[0].data()), E_WARNING);
    int16_t code = 0;
    std::memcpy(&code, events[0].data() + offsetof(EventWarning, warningCode), sizeof code);
    EXPECT_EQ(code, kWarningDiskFull);
    EXPECT_TRUE(rq->flags().ready);
}

// Internal event -> application event and the bytes written.
struct Translation {
    // For example, {42, 32, 1102} means internal event 42 goes out under id 32 with 1102 bytes, as
    // internal event 32 does.
    uint32_t internal;
    uint16_t written;  // 0: nothing written
    uint16_t size;
};

// Measures how much of a slot each event overwrites. The slot is filled with 0xEE and the posted
// record is zero apart from its id, so an 0xEE within the expected size means too little was
// written, and a changed byte just after it means too much.
TEST_F(LinkTest, EventTranslationWritesEachIdWithItsSize) {
    powerUp(platform::currentProcessId());
    const Translation table[] = {
        {1, 1, 4},       {2, 2, 10},      {3, 3, 4},       {4, 4, 4},       {5, 5, 4},
        {6, 6, 4},       {8, 8, 4},       {10, 10, 4},     {12, 12, 854},   {13, 13, 1259},
        {14, 14, 21},    {15, 15, 12},    {16, 16, 58},    {21, 21, 8},     {22, 22, 8},
        {23, 23, 269},   {27, 27, 4},     {30, 30, 154},   {31, 31, 148},   {32, 32, 1102},
        {42, 32, 1102},  {33, 33, 12},    {44, 44, 6156},  {47, 47, 4064},  {7, 0, 0},
        {9, 0, 0},       {11, 0, 0},      {17, 0, 0},      {28, 0, 0},      {34, 0, 0},
        {99, 0, 0},
    };
    for (const Translation& t : table) {
        SCOPED_TRACE(t.internal);
        LinkRing ring = LinkRing::events(block());
        const uint32_t before = ring.writeIndex();
        std::memset(block()->eventSlots[before], 0xEE, kEventSlotSize);
        RqEvent event;
        event.id = t.internal;
        Record record(kEventSlotSize, 0);
        std::memcpy(record.data(), &t.internal, 4);
        // True is expected even for events that write nothing, such as 7 or 99; the write index
        // tells the two cases apart.
        EXPECT_TRUE(link->postEventToApp(event, record.data(), record.size()));
        if (t.written == 0) {
            EXPECT_EQ(ring.writeIndex(), before);
            continue;
        }
        ASSERT_EQ(ring.writeIndex(), LinkRing::next(before));
        const uint8_t* slot = block()->eventSlots[before];
        EXPECT_EQ(recordId(slot), t.written);
        EXPECT_EQ(std::count(slot, slot + t.size, 0xEE), 0);
        // An event as large as the slot has no byte after it to look at.
        if (t.size < kEventSlotSize) {
            EXPECT_EQ(slot[t.size], 0xEE);
        }
        // Empties the ring after each event; the table writes 24 of them, more than the ring can
        // hold unread.
        takeEvents();
    }
    EXPECT_NE(traceText().find("Invalid event=99 to app. Discarded"), std::string::npos);
}

// One posted event must become two records, the snippet record first, both carrying document id 7
// from the image record.
TEST_F(LinkTest, FrontImageEventWithSnippetsEarlyWritesTheSnippetRecordFirst) {
    powerUp(platform::currentProcessId());
    link->setImageSwitches(false, true);
    RqEvent event;
    event.id = RQ_E_FRONTIMAGE;
    EventDocImageComplete record{};
    record.docId = 7;
    EXPECT_TRUE(link->postEventToApp(event, &record, sizeof record));
    const std::vector<Record> events = takeEvents();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(recordId(events[0].data()), E_DOCIMAGESNIPPETCOMPLETE);
    EXPECT_EQ(recordId(events[1].data()), E_DOCIMAGECOMPLETE);
    EXPECT_EQ(events[0][offsetof(EventDocImageSnippetComplete, docId)], 7);
    EXPECT_EQ(events[1][offsetof(EventDocImageComplete, docId)], 7);
}

TEST_F(LinkTest, ExceptionsArePushedToStatisticsExceptTheTwoListedCodes) {
    testing::HexwickStandin standin;
    ASSERT_TRUE(standin.open(ZQ_HEXWICK_STANDIN_FOLDER));
    powerUp(platform::currentProcessId());
    controller->m_bStatsClientLoaded = true;
    // Codes ending 06 00 and 08 00 are the two kept from statistics. 07 00 lies between them and
    // must be pushed, which shows that single codes are matched and not a range.
    const uint8_t codes[][5] = {{0, 0, 0x80, 6, 0}, {0, 0, 0x80, 8, 0}, {0, 0, 0x80, 7, 0}, {1, 2, 3, 4, 5}};
    for (const auto& code : codes) {
        RqEvent event;
        event.id = E_EXCEPTIONINPROGRESS;
        event.exceptionType = 9;
        std::memcpy(event.exceptionCode, code, 5);
        EventExceptionInProgress record{};
        EXPECT_TRUE(link->postEventToApp(event, &record, sizeof record));
    }
    EXPECT_EQ(standin.take(), (std::vector<std::string>{"PushExceptionInfoFromCode 00 00 80 07 00",
                                                         "PushExceptionInfoFromCode 01 02 03 04 05"}));
    // The filter concerns statistics alone: the application still gets all four events.
    const std::vector<Record> events = takeEvents();
    ASSERT_EQ(events.size(), 4u);
    // The posted record was all zero, so the 9 and the code bytes in the slot must have been
    // filled in from the RqEvent.
    EXPECT_EQ(events[3][offsetof(EventExceptionInProgress, exceptionType)], 9);
    EXPECT_EQ(events[3][offsetof(EventExceptionInProgress, exceptionCode) + 4], 5);
}

TEST_F(LinkTest, FullEventRingLosesTheEventAfterItsBoundWithATrace) {
    powerUp(platform::currentProcessId());
    Record idle = eventRecord(E_READYING, 4);
    // Nine unread events fill the ring; nothing takes them, so the tenth has to wait for its
    // bound.
    for (int i = 0; i < 9; ++i) EXPECT_TRUE(controller->sendEvent(idle.data(), idle.size()));
    RqEvent event;
    event.id = E_READYING;
    EXPECT_TRUE(link->postEventToApp(event, idle.data(), idle.size()));  // waits 200 ms, then gives up
    // Still nine: the call above returned true although its event was lost, and the event does not
    // turn up later.
    EXPECT_EQ(takeEvents().size(), 9u);
    EXPECT_NE(traceText().find("event ring full, event id = 4 not written"), std::string::npos);
}

// The link's section of the diagnostic report: newest slot first, the slots
// the reader already took after their heading, and the status bits as the
// application's properties read them.
TEST_F(LinkTest, QueueReportWalksBothRingsNewestFirst) {
    powerUp(platform::currentProcessId());
    Record exception = eventRecord(E_EXCEPTIONINPROGRESS, eventWriteSize(E_EXCEPTIONINPROGRESS));
    exception[offsetof(EventExceptionInProgress, exceptionType)] = 9;
    exception[offsetof(EventExceptionInProgress, exceptionCode) + 2] = 0x80;
    Record idle = eventRecord(E_IDLE, 4);
    EXPECT_TRUE(controller->sendEvent(idle.data(), idle.size()));
    takeEvents();  // the application took E_IDLE
    EXPECT_TRUE(controller->sendEvent(exception.data(), exception.size()));
    // Passing 0 sets the id card bit, as StatusBits shows, so the report below must give ID Card
    // Empty as FALSE.
    link->SetTrackStatusIdCardPresent(0);

    StringTraceDumpSink sink;
    link->dumpAppQueue(sink);
    const std::string& text = sink.text;
    const auto at = [&](const char* part) { return text.find(part); };
    EXPECT_EQ(at("\r\n\r\n>>>>>>>>>>>>>>>>>> APPLICATION OCX QUEUE <<<<<<<<<<<<<<<<<<<<<\r\n\r\n"), 0u);
    // Two events were written and one was taken: slot 01 is still new, slot 00 is old.
    EXPECT_NE(at("App Events: Head=2, Tail=1\r\n"), std::string::npos);
    const size_t newest = at("   01: E_EXCEPTIONINPROGRESS event (14), SorterId=0, exceptionType=9, "
                             "error=0x,0x,80x,0x,0x\r\n");
    const size_t oldHeading = at("Old Events that have been processed by the app:\r\n");
    const size_t taken = at("   00: E_IDLE event (6)\r\n");
    ASSERT_NE(newest, std::string::npos) << text;
    EXPECT_LT(at("New Events that the app is yet to process:"), newest);
    EXPECT_LT(newest, oldHeading);
    EXPECT_LT(oldHeading, taken);
    // Equal indices mean M_POWERUP has already been read; the report still lists it from its slot.
    EXPECT_NE(at("App Methods: Head=1, Tail=1\r\n"), std::string::npos);
    EXPECT_NE(at("   00: M_POWERUP method (1)\r\n"), std::string::npos);
    EXPECT_NE(at("\r\nHopper Empty property value = FALSE\r\n"), std::string::npos);
    EXPECT_NE(at("\r\nID Card Empty property value = FALSE\r\n"), std::string::npos);

    // Once the link is shut down the rings are gone, and the report must say so instead of reading
    // them.
    link->requestShutdown();
    ASSERT_TRUE(link->waitStopped(platform::kInfinite));
    link->shutdown_ocxComms();
    StringTraceDumpSink closed;
    link->dumpAppQueue(closed);
    EXPECT_NE(closed.text.find("Track/OCX shared memory not created yet.\r\n"), std::string::npos);
}

// The library writes a method into its slot under the method ring lock; a
// report taken meanwhile leaves the method ring unread instead of racing it.
TEST_F(LinkTest, QueueReportLeavesTheMethodRingWhileAMethodIsBeingWritten) {
    powerUp(platform::currentProcessId());
    const platform::Handle writer = platform::openMutex(kZqMethodRingLockName);
    ASSERT_TRUE(writer);
    // A zero timeout takes the lock at once or fails the test, which proves that nobody else was
    // holding it.
    ASSERT_EQ(platform::waitOne(writer, 0), platform::kWaitObject0);
    std::string text;
    // The report runs on a second thread because a mutex belongs to the thread that took it; for
    // that other thread the lock is plainly held by someone else.
    std::thread report([&] {
        StringTraceDumpSink sink;
        link->dumpAppQueue(sink);
        text = sink.text;
    });
    report.join();
    platform::releaseMutex(writer);
    EXPECT_NE(text.find("App Methods: not read, a method is being written\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find("App Events: Head="), std::string::npos);
    // With the lock released the same report must list the method ring again, so the skipped read
    // left nothing behind.
    StringTraceDumpSink after;
    link->dumpAppQueue(after);
    EXPECT_NE(after.text.find("   00: M_POWERUP method (1)\r\n"), std::string::npos);
}

// The two setters work in opposite senses: hopper empty sets its bit on 1, id card present sets
// its bit on 0. Swapping the arguments clears both.
TEST_F(LinkTest, StatusBits) {
    EXPECT_EQ(link->SetTrackStatusHopperEmpty(1), 1);
    EXPECT_EQ(link->SetTrackStatusIdCardPresent(0), 1);
    EXPECT_EQ(link->link().statusFlags(), kStatusHopperEmpty | kStatusIdCardPresent);
    link->SetTrackStatusHopperEmpty(0);
    link->SetTrackStatusIdCardPresent(1);
    EXPECT_EQ(link->link().statusFlags(), 0u);
}

// The application's process ends while the scanner is flowing: the manager
// stops the flow, goes idle and powers down on its behalf, in that order.
TEST_F(LinkTest, VanishingApplicationIsBroughtDownStopFlowIdlePowerDown) {
    // A real child gives the manager a process whose end it can notice. In the child of a threaded
    // program just the forking thread lives on, so it calls nothing but pause and _exit, which
    // need no locks and skip the fixture's cleanup.
    const pid_t child = ::fork();
    if (child == 0) {
        ::pause();
        ::_exit(0);
    }
    ASSERT_GT(child, 0);
    // waitpid collects the killed child; without it the process id would stay in use by a zombie.
    expectBroughtDownWhenItVanishes(static_cast<uint32_t>(child), [&] {
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
    }, "App Disconnected, LastMethod=9");
}

// The same when the application's control object says it is going away
// ("ZQOCXDESTRUCTORCALLED", which the manager watches from M_POWERUP on).
TEST_F(LinkTest, DestructorEventWhileFlowingBringsTheScannerDownInOrder) {
    // A manual-reset event, created unset before M_POWERUP because the manager watches it from
    // then on. The process id used is the test's own, which stays alive, so the event alone can
    // trigger the shutdown.
    platform::Handle destructor = platform::createEvent(true, false, kZqOcxDestructorCalledName);
    ASSERT_TRUE(destructor);
    expectBroughtDownWhenItVanishes(platform::currentProcessId(), [&] { platform::setEvent(destructor); }, nullptr);
}

}  // namespace
}  // namespace kvmgr
