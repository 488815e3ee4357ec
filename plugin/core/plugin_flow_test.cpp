// The item flow, feeding, exceptions and pass-through messages against the
// fake manager: the test plays the library's events, the host stand-in
// answers as a host does.
#include <gtest/gtest.h>

#include <cstring>
#include <map>

#include "interface/link/image_slots.h"
#include "interface/link/link_ids.h"
#include "interface/link/link_objects.h"
#include "interface/link/link_records.h"
#include "plugin/core/plugin_fixture.h"
#include "plugin/core/plugin_main.h"
#include "managers/storage/testing/test_images.h"
#include "plugin/core/testing/image_road.h"
#include "platform/kernel_objects.h"

#include <png.h>
#include <tiffio.h>

namespace {

using namespace plugintest;
using namespace std::chrono_literals;
using Plugin = KalvueToPluginScannerInterface;

// Bits for the devicesFitted word that ready() puts into both the connected and the powered-up
// event. The reader constant sets two bits at once, 0x8000 + 0x10000 = 0x18000. A test that passes
// 0 starts a scanner with none of these devices.
constexpr uint32_t kFlowEndorser = 0x20;
constexpr uint32_t kFlowOcrBoth = 0x8000 | 0x10000;
// Default generic options of ready(). They turn imaging off, so the tests that expect pictures
// have to pass kThreeImagesGeneric instead.
constexpr const char* kPlainGeneric = "<GenericOptions><OptionalDevices><NeedImaging>false</NeedImaging>"
                                      "</OptionalDevices></GenericOptions>";


// The record starts zeroed, so a code line shorter than its field ends in zero bytes and a reader
// left out stays empty. The lines travel as std::string, which carries bytes such as 0x96 or 0x1A
// unchanged.
fakemgr::Record readRecord(uint16_t doc, const std::string& code1, const std::string& code2 = {},
                           const std::string& code3 = {}) {
    zqlink::EventDocReadComplete r{};
    r.id = zqlink::E_DOCREADCOMPLETE;
    r.docId = doc;
    const std::string* codes[] = {&code1, &code2, &code3};
    // The length comes from the text, not from the field, so a code line must fit codeLine. An
    // empty string copies nothing.
    for (int i = 0; i < 3; ++i) std::memcpy(r.read.reader[i].codeLine, codes[i]->data(), codes[i]->size());
    return fakemgr::recordOf(r);
}

// The din ties the completion to an item. Callers pass the number they gave to readRecord, and
// post this only once the plug-in has sent M_PROCESSDOC for that document.
fakemgr::Record completeRecord(int32_t din, int32_t devInfo, int16_t pocket) {
    zqlink::EventProcessDocComplete r{};
    r.id = zqlink::E_PROCESSDOCCOMPLETE;
    r.appDocDin = din;
    r.docCompleteDevInfo = devInfo;
    r.stkPocket = pocket;
    return fakemgr::recordOf(r);
}

// The five code bytes are the raw form of the ten hex digits in the ExceptionKindOf table: {0x00,
// 0x00, 0x83, 0x00, 0x00} here is "0000830000" there, and both lead to kind 26 for type 6.
fakemgr::Record exceptionRecord(int32_t type, int32_t bits, std::array<uint8_t, 5> code) {
    zqlink::EventExceptionInProgress r{};
    r.id = zqlink::E_EXCEPTIONINPROGRESS;
    r.exceptionType = type;
    r.exceptionDevice = bits;
    std::memcpy(r.exceptionCode, code.data(), code.size());
    return fakemgr::recordOf(r);
}

// Plays the manager's side of a conversation. A test calls ready(), starts the feeding, posts
// events with post() and looks at the plug-in's answers in two places: the methods the fake
// manager received, and the events recorded by the host. Both lists pile up until they are taken
// or cleared, so a wait can be met by something older unless the test empties them between steps.
class PluginFlow : public PluginFixture {
protected:
    // Start-up over the fake manager with these capabilities, options enabled,
    // the device idle and ready.
    void ready(const std::map<std::string, std::string>& actual, uint32_t fitted,
               const std::string& generic = kPlainGeneric, const std::string& unique = "<UniqueOptions/>") {
        // The configuration is written before load() and initialize(), so that it is in place when
        // the plug-in starts. An empty map leaves an [ACTUAL] section without keys.
        const fs::path hve = apiFiles() / "Quindle" / "HVE";
        fs::create_directories(hve);
        std::ofstream cfg(hve / "QuindleCfg.ini");
        cfg << "[ACTUAL]\n";
        for (const auto& [key, value] : actual) cfg << key << "=" << value << "\n";
        // Closing flushes the text to disk now. The stream would otherwise live until the end of
        // ready(), and the start-up below could meet an empty file.
        cfg.close();
        // The connected and the powered-up event carry the same pocket count and the same fitted
        // devices, so the plug-in gets one picture of the scanner whichever of them it reads.
        zqlink::EventPoweredUp poweredUp{};
        poweredUp.id = zqlink::E_POWEREDUP;
        poweredUp.numPockets = 3;
        poweredUp.devicesFitted = fitted;
        zqlink::EventConnected connected{};
        connected.id = zqlink::E_CONNECTED;
        connected.numPockets = 3;
        connected.devicesFitted = fitted;
        {
            // The replies are changed under the control's lock, and the braces release it before
            // load(). The start-up steps below make the fake manager answer from these lists, so
            // they must not run with the lock held.
            auto& c = fakemgr::control();
            std::lock_guard<std::mutex> guard(c.lock);
            // A power-up is answered with three events in this order: powering up, connected,
            // powered up. The other methods get one event each. A test that wants to time an
            // answer itself erases the entry and posts the event, as the "count reached" case does
            // with M_STOPFLOW.
            c.replies[zqlink::M_POWERUP] = {fakemgr::eventRecord(zqlink::E_POWERINGUP), fakemgr::recordOf(connected),
                                            fakemgr::recordOf(poweredUp)};
            c.replies[zqlink::M_READYTOPROCESS] = {fakemgr::eventRecord(zqlink::E_READYTOPROCESS)};
            c.replies[zqlink::M_IDLE] = {fakemgr::eventRecord(zqlink::E_IDLE)};
            c.replies[zqlink::M_POWERDOWN] = {fakemgr::eventRecord(zqlink::E_POWEREDDOWN)};
            c.replies[zqlink::M_STOPFLOW] = {fakemgr::eventRecord(zqlink::E_FLOWSTOPPED)};
        }
        ASSERT_NE(load(), nullptr);
        ASSERT_TRUE(initialize(Kit::FakeUsb));
        // The calls only start the work, and the events tell when it is done. EnableOptions is
        // called after ReadyToChangeOptions has come, and a test gets control after DeviceIdle.
        ASSERT_TRUE(host_->waitFor("PluginStartupComplete")) << texts(8);
        ASSERT_TRUE(host_->call([](Plugin* p) { return p->InitializeDevices(); }).value_or(false));
        // The configuration is asked for as a step of the start-up, but its text is not examined.
        std::string configuration;
        ASSERT_TRUE(host_->call([&](Plugin* p) { return p->GetDeviceConfiguration("d", configuration); }).value_or(false));
        ASSERT_TRUE(host_->call([](Plugin* p) { return p->PrepareToChangeOptions("d"); }).value_or(false));
        ASSERT_TRUE(host_->waitFor("ReadyToChangeOptions")) << texts(8);
        ASSERT_TRUE(host_->call([&](Plugin* p) { return p->EnableOptions("d", generic, unique); }).value_or(false));
        ASSERT_TRUE(host_->waitFor("DeviceIdle")) << texts(8);
        // Both lists are emptied so that a test sees only what it causes. A DeviceIdle left from
        // the start-up would satisfy a later wait for the device to become idle again, and old
        // methods would turn up in the next waitForMethod.
        host_->recorder().clear();
        fakemgr::control().takeMethods();
    }

    // StartFeeding, and unless told otherwise the wait for the flow start to
    // reach the manager: events played before it would find the library in
    // the wrong state.
    bool startFeeding(int32_t source, int32_t count, bool waitForFlowStart = true) {
        // A refused call and a call that gave no answer in time both come back as false.
        if (!host_->call([=](Plugin* p) { return p->StartFeeding("d", source, count); }).value_or(false)) return false;
        // The wait takes the M_STARTFLOW record out of the manager's list and drops it here. A
        // test that wants to read the flow options passes false for waitForFlowStart and waits
        // itself.
        std::vector<fakemgr::Record> starts;
        return !waitForFlowStart || waitForMethod(zqlink::M_STARTFLOW, starts);
    }

    // A failing ASSERT leaves only this function. The test is marked as failed but carries on with
    // its next line.
    static void post(const fakemgr::Record& record) { ASSERT_TRUE(fakemgr::control().postEvent(record)); }

    // The methods the manager received since the last call, by id.
    std::vector<fakemgr::Record> methodsWithId(uint32_t id) {
        // takeMethods empties the manager's whole list, so methods with another id are lost as
        // well. Waiting for M_PROCESSDOC, for instance, throws away an M_STOPFLOW that arrived
        // before it, so a test has to ask for methods in the order in which it needs them.
        std::vector<fakemgr::Record> out;
        for (auto& m : fakemgr::control().takeMethods())
            if (static_cast<uint32_t>(zqlink::recordId(m.data())) == id) out.push_back(m);
        return out;
    }

    // Polls every 10 ms and adds what it finds to out, which may be several records from one look.
    // An out that already holds records makes it return true after the first look, so clear the
    // vector before using it for a second wait.
    bool waitForMethod(uint32_t id, std::vector<fakemgr::Record>& out, std::chrono::milliseconds limit = 10s) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            for (auto& m : methodsWithId(id)) out.push_back(m);
            if (!out.empty()) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

    // Runs a pass-through request; the answer's Return text, or "<none>".
    std::string passThrough(const std::string& method, const std::vector<std::string>& args = {},
                            int32_t count = -1) {
        // A count below 0 stands for the true number of arguments; another value sends a
        // NumberOfArgs that may differ from the arguments that follow. With {"5", "6"} and -1 the
        // request says 2 and holds Arg1 and Arg2. The texts are inserted as they are, so a caller
        // has to escape markup in them.
        std::string request = "<PassThroughCall><Method>" + method + "</Method><NumberOfArgs>" +
                              std::to_string(count < 0 ? static_cast<int32_t>(args.size()) : count) + "</NumberOfArgs>";
        for (size_t i = 0; i < args.size(); ++i)
            request += "<Arg" + std::to_string(i + 1) + ">" + args[i] + "</Arg" + std::to_string(i + 1) + ">";
        request += "</PassThroughCall>";
        return passThroughRaw(request);
    }

    // Clearing first makes sure that the answer found belongs to this request, but it also
    // discards the events recorded so far. There is no wait after the call: the answer counts only
    // if it was recorded by the time the call returns.
    std::string passThroughRaw(const std::string& request) {
        host_->recorder().clear();
        host_->call([&](Plugin* p) {
            p->ReceivePassThroughMessage("d", request);
            return true;
        });
        for (const auto& c : host_->recorder().calls())
            if (c.operation == "PassThroughEvent" && c.xml.find("<PassThroughReturn>") != std::string::npos)
                return elementOf(c.xml, "Return");
        return "<none>";
    }

    // Gives the first match since the recorder was cleared. A test that runs several items must
    // clear it between them, or it reads the first item's XML again.
    std::string xmlOf(const std::string& operation) const {
        for (const auto& c : host_->recorder().calls())
            if (c.operation == operation) return c.xml;
        return "<none>";
    }
};

// Runs three documents through one feeding, each from the read event over the host's and the
// plug-in's answers to the completion. The devInfo of the completion decides the item state: 0
// gives KalvueItemInPocket, 0x0018 gives KalvueItemRejected, and 0x0004 leaves the item
// unfinished.
TEST_F(PluginFlow, CodeLinesOcrLinesAndTheStatusOfTheCompletion) {
    ASSERT_NO_FATAL_FAILURE(ready({{"FullHeightOCRFitted", "1"}}, kFlowOcrBoth));
    ASSERT_TRUE(startFeeding(0, 0));
    struct Case {
        std::string micr, ocr1, ocr2;
        const char* text;
        const char* font;
        int32_t devInfo;
        const char* state;  // null: not finished at once
    };
    // The literal "\x96" "123\x9A" is split because a hex escape takes in every hex digit that
    // follows it; written as one piece, the 123 would become part of the first escape. The
    // unfinished item stands last, so no further document runs behind it.
    const Case cases[] = {
        {"\x96" "123\x9A", "", "", "b123 ", "E13B", 0, "KalvueItemInPocket"},
        {"\x91", "A<1>", "", "c", "CMC7", 0x0018, "KalvueItemRejected"},
        {"\x1A", "", "Z", "!", "", 0x0004, nullptr},
    };
    uint16_t doc = 0;
    for (const Case& c : cases) {
        ++doc;
        SCOPED_TRACE(doc);
        // xmlOf returns the first match, so without this the second document would be compared
        // with the data of the first.
        host_->recorder().clear();
        post(readRecord(doc, c.micr, c.ocr1, c.ocr2));
        ASSERT_TRUE(host_->waitFor("UpstreamDataAvailable")) << texts(8);
        const std::string upstream = xmlOf("UpstreamDataAvailable");
        EXPECT_EQ(elementOf(upstream, "MICR1"), c.text);
        EXPECT_EQ(elementOf(upstream, "MICR1FONT"), c.font);
        // The expected text is the escaped form of the one OCR1 line in the table, since elementOf
        // does not undo the escaping. A new row with another OCR1 text needs this line changed. A
        // reader without a line has no element at all.
        EXPECT_EQ(elementOf(upstream, "OCR1"), c.ocr1.empty() ? "<none>" : "A&lt;1&gt;");
        EXPECT_EQ(elementOf(upstream, "OCR2"), c.ocr2.empty() ? "<none>" : c.ocr2);
        std::vector<fakemgr::Record> processed;
        ASSERT_TRUE(waitForMethod(zqlink::M_PROCESSDOC, processed));
        post(completeRecord(doc, c.devInfo, 1));
        if (c.state) {
            ASSERT_TRUE(host_->waitFor("ItemFinished")) << texts(7);
            EXPECT_EQ(elementOf(xmlOf("ItemFinished"), "ItemState"), c.state);
        } else {
            // No event says that an item stays open, so the plug-in gets 300 ms in which a wrong
            // ItemFinished would show up.
            std::this_thread::sleep_for(300ms);
            EXPECT_EQ(host_->count("ItemFinished"), 0u);
        }
    }
    // No endorser: the host cannot set endorsement text.
    EXPECT_EQ(host_->call([](Plugin* p) { return p->SetEndorseText("d", 1, "<EndorseText/>"); }), false);
}

// The endorsement lines and the stamp come in by two separate calls, SetEndorseText and
// ProcessItem, and the test checks that both end up in the single M_PROCESSDOC record for the
// document.
TEST_F(PluginFlow, RearEndorsementAndRearStampReachTheDocument) {
    ASSERT_NO_FATAL_FAILURE(ready({{"EndorserType", "5"}, {"CheckCurrentDocDynamicEndorsement", "1"}}, kFlowEndorser,
                                  "<GenericOptions><OptionalDevices><NeedRearEndorser>True</NeedRearEndorser>"
                                  "</OptionalDevices></GenericOptions>"));
    ASSERT_TRUE(startFeeding(0, 0));
    // The endorsement is given for the item while the host holds it, before
    // it processes the item.
    host_->setScript({.processItems = false});
    post(readRecord(1, "1"));
    ASSERT_TRUE(host_->waitFor("UpstreamDataAvailable"));
    ASSERT_TRUE(host_->call([](Plugin* p) {
        return p->SetEndorseText("d", 1,
                                 "<EndorseText><Position>508</Position><Mode>CurrentItem</Mode><ItemNumber>1</ItemNumber>"
                                 "<Line1>PAID</Line1><Line2>BANK</Line2></EndorseText>");
    }).value_or(false));
    ASSERT_TRUE(host_->call([](Plugin* p) {
        return p->ProcessItem("d", "<ItemProcessInstructions><ItemNumber>1</ItemNumber><TargetLogicalPocket>2"
                                   "</TargetLogicalPocket><RearStampNumber>3</RearStampNumber><RearStampPosition>254"
                                   "</RearStampPosition></ItemProcessInstructions>");
    }).value_or(false));
    std::vector<fakemgr::Record> processed;
    ASSERT_TRUE(waitForMethod(zqlink::M_PROCESSDOC, processed)) << texts(8);
    zqlink::MethodProcessDoc m{};
    // Copies no more than the shorter of the record and the struct. Fields beyond the end of a
    // short record keep the zeros of m.
    std::memcpy(&m, processed[0].data(), std::min(processed[0].size(), sizeof m));
    // Only the first four characters are compared, so the check does not depend on how the rest of
    // the line is padded or whether it is terminated.
    EXPECT_STREQ(std::string(m.rear.line[0], 4).c_str(), "PAID");
    EXPECT_STREQ(std::string(m.rear.line[1], 4).c_str(), "BANK");
    EXPECT_EQ(static_cast<int32_t>(m.rear.logoNumber), 3);
    // 200 is the text position 508 divided by 2.54. The stamp position 254 would give 100 on the
    // same scale, so the expected value tells the two positions apart.
    EXPECT_EQ(static_cast<int32_t>(m.rear.position), 200);
    EXPECT_EQ(static_cast<int32_t>(m.stkPocket), 2);
}

}  // namespace

namespace {

// A fresh plug-in for each case of a table.
class PluginFeeding : public PluginFlow {
protected:
    // The shutdown runs while the scripted replies, the one to M_POWERDOWN among them, are still
    // in place; the control is reset only after the host is gone. For the first case of a table
    // there is no host yet and only the reset happens.
    void restart() {
        if (host_) {
            shutdown();
            host_.reset();
        }
        fakemgr::control().reset();
    }
    // Keeps the order in which the stops were reported. An expected list therefore fixes the
    // number of stops as well as the source and reason of each.
    std::vector<std::vector<int64_t>> feedingStops() const {
        std::vector<std::vector<int64_t>> out;
        for (const auto& c : host_->recorder().calls())
            if (c.operation == "FeedingStopped") out.push_back(c.numbers);
        return out;
    }
};

// Each row starts its own plug-in, plays one way for a feeding to end and compares the complete
// list of FeedingStopped events. Both an empty hopper and the timeout of a single-item hopper give
// reason 1, StopFeeding gives 4, a reached count 0 and an exception 8.
TEST_F(PluginFeeding, StopReasons) {
    struct Case {
        const char* name;
        std::map<std::string, std::string> actual;
        const char* unique;
        // An ASSERT that fails in one of these functions leaves only that function; the loop still
        // goes on to its own checks for the row.
        std::function<void()> run;
        std::vector<std::vector<int64_t>> stops;  // FeedingStopped (source, reason)
    };
    const Case cases[] = {
        {"count reached", {}, "<UniqueOptions/>",
         [this]() {
             // A library reports the flow stopped once the document in the
             // track is done.
             {
                 // Without its scripted reply, the stop of the flow is not confirmed at once. The
                 // case posts E_FLOWSTOPPED itself, after the completion of the document.
                 std::lock_guard<std::mutex> guard(fakemgr::control().lock);
                 fakemgr::control().replies.erase(zqlink::M_STOPFLOW);
             }
             ASSERT_TRUE(startFeeding(0, 1));
             post(readRecord(1, "1"));
             std::vector<fakemgr::Record> processed;
             ASSERT_TRUE(waitForMethod(zqlink::M_PROCESSDOC, processed));
             post(completeRecord(1, 0, 1));
             post(fakemgr::eventRecord(zqlink::E_FLOWSTOPPED));
         },
         {{0, 0}}},
        {"empty hopper, feed source 0", {}, "<UniqueOptions/>",
         [this]() {
             ASSERT_TRUE(startFeeding(0, 0));
             post(fakemgr::eventRecord(zqlink::E_HOPPEREMPTY));
         },
         {{0, 1}}},
        {"empty hopper, feed source 1: only the next flow mode goes", {}, "<UniqueOptions/>",
         [this]() {
             // The override must be used up by one flow. The first M_STARTFLOW carries flow option
             // 7, and the second, after StopFeeding and a new start, is back at 0.
             EXPECT_EQ(passThrough("trivoOverrideFeedMode", {"7"}), "0");
             // No wait inside startFeeding, because that would swallow the M_STARTFLOW record
             // whose options are read below.
             ASSERT_TRUE(startFeeding(1, 0, false));
             std::vector<fakemgr::Record> starts;
             ASSERT_TRUE(waitForMethod(zqlink::M_STARTFLOW, starts));
             zqlink::MethodStartFlow first{};
             std::memcpy(&first, starts[0].data(), sizeof first);
             EXPECT_EQ(static_cast<int32_t>(first.flowOptions), 7);
             post(fakemgr::eventRecord(zqlink::E_HOPPEREMPTY));
             ASSERT_TRUE(host_->waitFor("PassThroughEvent"));
             // With feed source 1 an empty hopper does not end the feeding. The pause gives a
             // wrong stop time to appear; the one stop expected for this row, {1, 4}, comes from
             // the StopFeeding that follows.
             std::this_thread::sleep_for(300ms);
             EXPECT_EQ(host_->count("FeedingStopped"), 0u);
             ASSERT_TRUE(host_->call([](Plugin* p) { return p->StopFeeding("d"); }).value_or(false));
             ASSERT_TRUE(host_->waitFor("DeviceIdle"));
             ASSERT_TRUE(startFeeding(1, 0, false));
             // waitForMethod would accept the old record still in the vector, and starts[0] would
             // then be the first flow again.
             starts.clear();
             ASSERT_TRUE(waitForMethod(zqlink::M_STARTFLOW, starts));
             zqlink::MethodStartFlow second{};
             std::memcpy(&second, starts[0].data(), sizeof second);
             EXPECT_EQ(static_cast<int32_t>(second.flowOptions), 0);
         },
         {{1, 4}}},
        {"StopFeeding with the track idle", {}, "<UniqueOptions/>",
         [this]() {
             ASSERT_TRUE(startFeeding(0, 0));
             ASSERT_TRUE(host_->call([](Plugin* p) { return p->StopFeeding("d"); }).value_or(false));
         },
         {{0, 4}}},
        {"single-item hopper idle for the period", {{"HopperCapacity", "1"}},
         "<UniqueOptions><Feeding><MainHopperTimeout>1</MainHopperTimeout></Feeding></UniqueOptions>",
         [this]() { ASSERT_TRUE(startFeeding(0, 0)); }, {{0, 1}}},
        {"exception", {}, "<UniqueOptions/>",
         [this]() {
             // The host keeps the item without processing it, so the document is still open when
             // the exception arrives. That is why the item is finished as deleted, state number 4,
             // and not in a pocket.
             host_->setScript({.processItems = false});
             ASSERT_TRUE(startFeeding(0, 0));
             post(readRecord(1, "1"));
             ASSERT_TRUE(host_->waitFor("UpstreamDataAvailable"));
             post(exceptionRecord(6, 0x8000, {0x00, 0x00, 0x83, 0x00, 0x00}));
             ASSERT_TRUE(host_->waitFor("TransportException"));
             EXPECT_EQ(elementOf(xmlOf("TransportException"), "Type#"), "26");
             EXPECT_EQ(elementOf(xmlOf("TransportException"), "Device#"), "6");
             post(fakemgr::eventRecord(zqlink::E_EXCEPTIONCOMPLETE));
             ASSERT_TRUE(host_->waitFor("ItemFinished"));
             EXPECT_EQ(elementOf(xmlOf("ItemFinished"), "ItemState"), "KalvueItemDeleted");
             EXPECT_EQ(elementOf(xmlOf("ItemFinished"), "ItemState#"), "4");
         },
         {{0, 8}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        restart();
        ASSERT_NO_FATAL_FAILURE(ready(c.actual, 0, kPlainGeneric, c.unique));
        c.run();
        if (!c.stops.empty()) {
            // Waits for as many stops as the row expects. The comparison of the whole list after
            // DeviceIdle then catches one stop too many or a wrong reason.
            ASSERT_TRUE(host_->waitFor("FeedingStopped", c.stops.size())) << texts(8) << texts(7);
        }
        EXPECT_TRUE(host_->waitFor("DeviceIdle"));
        EXPECT_EQ(feedingStops(), c.stops) << texts(8);
    }
}

// Checks the choice of the flow mode as a plain function, with no plug-in loaded. Inputs that a
// row does not name keep their defaults. For source 3, count 1 gives mode 9 and count 5 gives mode
// 8, but a needed OCR reader brings count 5 back to mode 9 with single-item flow.
TEST(PluginFlowModes, ChosenByTheFeedingAndTheScanner) {
    using In = PluginMain::FlowModeInputs;
    struct Case {
        const char* name;
        In in;
        int16_t mode;
        bool single;
    };
    const Case cases[] = {
        {"source 3, count 1", {.feedSource = 3, .countArgument = 1, .feedCount = 1}, 9, true},
        {"source 3, count 5", {.feedSource = 3, .countArgument = 5, .feedCount = 5}, 8, false},
        {"source 3, count 5, OCR", {.feedSource = 3, .countArgument = 5, .feedCount = 5, .ocrReaderNeeded = true}, 9, true},
        {"product line 23, count 2", {.countArgument = 2, .feedCount = 2, .productLine = 23, .zentorLine = true}, 1, false},
        {"feed-any Auto, product line 3", {.countArgument = 0, .feedAnyMode = 12, .productLine = 3, .zentorLine = true}, 12, false},
        {"feed-any Single, product line 3", {.countArgument = 0, .feedAnyMode = 13, .productLine = 3, .zentorLine = true}, 13, true},
        {"override", {.countArgument = 0, .nextFlowMode = 7}, 7, false},
        {"Zentor, count 1", {.countArgument = 1, .feedCount = 1, .productLine = 21, .zentorLine = true}, 1, true},
        {"otherwise", {.countArgument = 3, .feedCount = 3}, 0, false},
    };
    for (const Case& c : cases) {
        const auto choice = PluginMain::ChooseFlowMode(c.in);
        EXPECT_EQ(choice.mode, c.mode) << c.name;
        EXPECT_EQ(choice.singleItemFlow, c.single) << c.name;
    }
}

TEST(PluginItems, CodeLinesAndTaggedTexts) {
    // The font follows from the symbols in the line. Both 0x91 and 0x9E become the letter c, the
    // first as CMC7 and the second as E13B, while a line with only 0x1A becomes "!" and has no
    // font. A tab comes out as a space.
    const std::tuple<std::string, const char*, const char*> lines[] = {
        {"\x96" "123\x9A", "b123 ", "E13B"}, {"\x91", "c", "CMC7"}, {"\x1A", "!", ""},
        {"\x95\x9C", "df", "CMC7"}, {"\x99\x9E\t", "-c ", "E13B"},
    };
    for (const auto& [line, text, font] : lines) {
        std::string out, outFont;
        PluginMain::TranslateDriverToKalvueCodeLine(line, out, outFont);
        EXPECT_EQ(out, text);
        EXPECT_EQ(outFont, font);
    }
    std::string tagged;
    taggedtext::Store(tagged, 3, "a<b>c");
    // The same tag opens and closes an entry, so angle brackets in the text must not survive: "<"
    // is stored as ";lt" and ">" as ";gt". Read turns them back.
    EXPECT_EQ(tagged, "<3>a;ltb;gtc<3>");
    EXPECT_EQ(taggedtext::Read(tagged, 3), "a<b>c");
    taggedtext::Store(tagged, 21, "x");
    // Storing under a number that is already there replaces the text in its place. Entry 3 stays
    // ahead of entry 21 and does not appear twice.
    taggedtext::Store(tagged, 3, "d");
    EXPECT_EQ(tagged, "<3>d<3><21>x<21>");
    // A number that was never stored reads as an empty text.
    EXPECT_EQ(taggedtext::Read(tagged, 4), "");
}

// The kind depends on more than the type. For type 6 the code alone separates 26, 10 and 0; for
// type 5 with the same device bits and flow state, a last byte of 02 gives 5 and 99 gives 1. Type
// 1 needs no code for kind 9, and type 11 has no kind, shown as -1.
TEST(PluginExceptionKinds, ByTypeCodeAndDevice) {
    using In = PluginMain::ExceptionInputs;
    const std::pair<In, int32_t> cases[] = {
        {{.type = 6, .code = "0000830000"}, 26},
        {{.type = 6, .code = "0000800344"}, 10},
        {{.type = 6, .code = "0000800600"}, 0},
        {{.type = 5, .deviceBits = 0x20000, .code = "0001600002", .flowState = 4}, 5},
        {{.type = 5, .deviceBits = 0x20000, .code = "0001600099", .flowState = 4}, 1},
        {{.type = 5, .code = "0000960000"}, 21},
        {{.type = 3, .code = "000163001B"}, 31},
        {{.type = 1}, 9},
        {{.type = 11}, -1},
    };
    for (const auto& [in, kind] : cases) EXPECT_EQ(PluginMain::ExceptionKindOf(in), kind) << in.type << " " << in.code;
    EXPECT_STREQ(PluginMain::TransportExceptionKindName(26), "TransportExceptionDoubleFeed");
    // Kind 31 is a result of ExceptionKindOf, from the type 3 row above, but its name is the one
    // for unknown exceptions.
    EXPECT_STREQ(PluginMain::TransportExceptionKindName(31), "TransportExceptionUnknown");
    EXPECT_STREQ(PluginMain::TransportExceptionDeviceName(22), "TransportExceptionDevicePocket");
}

// A 0x or 0X prefix or a trailing h marks a hexadecimal number; digits alone are decimal, so "26"
// and "1Ah" are equal. A number that is too long keeps its low 32 bits: 0x123456789A becomes
// 0x3456789A.
TEST(PluginPassThroughNumbers, ParseNumber) {
    const std::pair<const char*, uint32_t> cases[] = {
        {"0x1A", 26}, {"1Ah", 26}, {"26", 26}, {"FFh", 255}, {"0x123456789A", 0x3456789A}, {"0X0", 0},
    };
    for (const auto& [text, value] : cases) EXPECT_EQ(PluginMain::ParseNumber(text), value) << text;
}

}  // namespace

namespace {

// Plays exceptions with and without a running feeding. The last two rows post the same type, bits
// and code, and only the feed source differs: source 0 is reported as device 2 and source 1 as
// device 3.
TEST_F(PluginFeeding, ScriptedExceptions) {
    struct Case {
        const char* name;
        int32_t feedSource;  // -1: not feeding
        int32_t type, bits;
        std::array<uint8_t, 5> code;
        const char* device;  // Device# of the report; null: no report
    };
    const Case cases[] = {
        {"not an exception to the host", -1, 6, 0, {0x00, 0x00, 0x80, 0x06, 0x00}, nullptr},
        {"invalid endorser font with the font option off", -1, 5, 0, {0x00, 0x01, 0x61, 0x00, 0x05}, nullptr},
        {"hopper and optical reader bits, main hopper", 0, 1, 0x8001, {0x00, 0x00, 0x10, 0x00, 0x00}, "2"},
        {"hopper and optical reader bits, merge hopper", 1, 1, 0x8001, {0x00, 0x00, 0x10, 0x00, 0x00}, "3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        restart();
        ASSERT_NO_FATAL_FAILURE(ready({}, 0));
        if (c.feedSource >= 0) {
            ASSERT_TRUE(startFeeding(c.feedSource, 0));
        }
        post(exceptionRecord(c.type, c.bits, c.code));
        if (c.device) {
            ASSERT_TRUE(host_->waitFor("TransportException"));
            EXPECT_EQ(elementOf(xmlOf("TransportException"), "Device#"), c.device);
            EXPECT_EQ(elementOf(xmlOf("TransportException"), "Type#"), "9");
        } else {
            // The pass-through event shows that the plug-in has taken in the exception. Only after
            // that does a count of no TransportException mean something, and the pause covers a
            // report that comes late.
            ASSERT_TRUE(host_->waitFor("PassThroughEvent"));
            std::this_thread::sleep_for(300ms);
            EXPECT_EQ(host_->count("TransportException"), 0u);
            // The call gives an optional, and an empty one is not equal to the expected state. A
            // call without an answer therefore fails here as well.
            EXPECT_EQ(host_->call([](Plugin* p) { return p->GetDeviceState("d"); }), DeviceState_Idle);
        }
    }
}

// Runs the end of an exception in both orders. RequestDisconnect may come only when the scanner
// has sent E_EXCEPTIONCOMPLETE and the host has called ExceptionProcessed.
// ExceptionHandlingFinished depends on the scanner alone and must be reported once in either
// order.
TEST_F(PluginFeeding, TheCleanUpWaitsForBothTheScannerAndTheHost) {
    for (const bool scannerFirst : {true, false}) {
        SCOPED_TRACE(scannerFirst);
        restart();
        ASSERT_NO_FATAL_FAILURE(ready({}, 0));
        host_->setScript({.handleExceptions = false});
        post(exceptionRecord(5, 0x20000, {0x00, 0x01, 0x60, 0x00, 0x02}));
        ASSERT_TRUE(host_->waitFor("TransportException"));
        EXPECT_EQ(elementOf(xmlOf("TransportException"), "Severity"), "9");
        // The host's half of the handling: it announces the processing and then reports it as
        // done, both within one call to the host's thread.
        auto processed = [&] {
            host_->call([](Plugin* p) {
                int32_t processing = 0;
                p->ExceptionProcessing("d", processing, "");
                return p->ExceptionProcessed("d");
            });
        };
        if (scannerFirst) {
            post(fakemgr::eventRecord(zqlink::E_EXCEPTIONCOMPLETE));
            ASSERT_TRUE(host_->waitFor("ExceptionHandlingFinished"));
            EXPECT_EQ(host_->count("RequestDisconnect"), 0u);
            processed();
        } else {
            processed();
            // The host is done but the scanner is not. The pause gives a disconnect request that
            // came too early the time to show.
            std::this_thread::sleep_for(200ms);
            EXPECT_EQ(host_->count("RequestDisconnect"), 0u);
            post(fakemgr::eventRecord(zqlink::E_EXCEPTIONCOMPLETE));
            ASSERT_TRUE(host_->waitFor("ExceptionHandlingFinished"));
        }
        ASSERT_TRUE(host_->waitFor("RequestDisconnect"));
        EXPECT_EQ(host_->count("ExceptionHandlingFinished"), 1u);
    }
}

// All requests go to one plug-in and share its stored properties, so the order of the rows
// matters. The two setters before the table supply the pocket that the first rows read and the
// code line that trivoGetRProps returns at the end.
TEST_F(PluginFlow, PassThroughMessages) {
    ASSERT_NO_FATAL_FAILURE(ready({}, 0));
    EXPECT_EQ(passThrough("setZQpStkPocket", {"2"}), "0");
    EXPECT_EQ(passThrough("setZQrRdr1CodeLine", {"12,34"}), "0");
    struct Case {
        std::string method;
        std::vector<std::string> args;
        // Each row leaves this at -1, so NumberOfArgs matches the arguments given.
        int32_t count;  // -1: the number of arguments
        std::string answer;
    };
    // Method names match in any case, but a getter called with an argument is not found. An
    // unknown method gets an answer with no arguments and none with four. The trivoSetPProps row
    // stores values although it is answered as not implemented: the three getters after it read
    // back 5, "a,b" (from a_COMMA_b) and 4242.
    const Case cases[] = {
        {"getZQpStkPocket", {}, -1, "2"},
        {"getZQpStkPocket", {"1"}, -1, "Not implemented in this version."},
        {"GETZQPSTKPOCKET", {}, -1, "2"},
        {"EnableFastShutdown", {}, -1, "<none>"},
        {"noSuchMethod", {"1", "2", "3", "4"}, -1, "<none>"},
        {"noSuchMethod", {}, -1, "Not implemented in this version."},
        {"trivoSetPProps", {"5", "6", "1", "7", "a_COMMA_b", "0", "4242", "0"}, -1, "Not implemented in this version."},
        {"getZQpEndRearFontNumber", {}, -1, "5"},
        {"getZQpImgFilename", {}, -1, "a,b"},
        {"getZQpAppDocDIN", {}, -1, "4242"},
        {"ZQSetCallBacks", {"0x1000"}, -1, "-1022"},
        {"setZQimg1FrontPtr", {"0x1000"}, -1, "-1022"},
        {"getZQpAppDocData", {"0x1000", "10", "0x2000"}, -1, "-1022"},
        {"getZQDevices", {"0x1000", "0x2000"}, -1, "-1022"},
        {"trivoOverrideFeedMode", {"9"}, -1, "0"},
        {"AllowReconnect", {}, -1, "Reconnects allowed"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(passThrough(c.method, c.args, c.count), c.answer) << c.method << " " << c.args.size();
    }
    const std::string rprops = passThrough("trivoGetRProps");
    // The comma inside the code line "12,34" comes back as _COMMA_, since a bare one would look
    // like the end of a field. The commas on both sides show that it is a whole field, neither the
    // first nor the last.
    EXPECT_NE(rprops.find(",12_COMMA_34,"), std::string::npos) << rprops;
    // Eight commas make nine fields. An unescaped comma in the code line would make it nine
    // commas.
    EXPECT_EQ(std::count(rprops.begin(), rprops.end(), ','), 8) << rprops;
    const std::string pointer = passThrough("getZQimg1FrontPtr");
    EXPECT_EQ(pointer.find_first_not_of("0123456789"), std::string::npos) << pointer;

    // Three calls in one: the inner document comes back escaped.
    const std::string multiple = passThroughRaw(
        "<PassThroughCall><Method>CallMultiple</Method><NumberOfArgs>1</NumberOfArgs><Arg1>"
        "&lt;PassThroughCall&gt;&lt;Method&gt;getZQpStkPocket&lt;/Method&gt;&lt;NumberOfArgs&gt;0&lt;/NumberOfArgs&gt;"
        "&lt;/PassThroughCall&gt;&lt;PassThroughCall&gt;&lt;Method&gt;EnableFastShutdown&lt;/Method&gt;"
        "&lt;NumberOfArgs&gt;0&lt;/NumberOfArgs&gt;&lt;/PassThroughCall&gt;&lt;PassThroughCall&gt;&lt;Method&gt;"
        "getSerialNumber&lt;/Method&gt;&lt;NumberOfArgs&gt;0&lt;/NumberOfArgs&gt;&lt;/PassThroughCall&gt;"
        "</Arg1></PassThroughCall>");
    // The answer of CallMultiple is a document inside the Return element. elementOf hands it over
    // still escaped, so the searches use the escaped markup, including the line break and the tabs
    // of its layout.
    EXPECT_NE(multiple.find("&lt;ReturnMultiple&gt;"), std::string::npos) << multiple;
    EXPECT_NE(multiple.find("&lt;getZQpStkPocket&gt;\n\t\t&lt;Return&gt;2&lt;/Return&gt;"), std::string::npos)
        << multiple;
    // Called on its own, EnableFastShutdown gives no answer; inside CallMultiple it still gets an
    // entry, with the value 0.
    EXPECT_NE(multiple.find("&lt;EnableFastShutdown&gt;\n\t\t&lt;Return&gt;0&lt;/Return&gt;"), std::string::npos)
        << multiple;
    EXPECT_NE(multiple.find("&lt;getSerialNumber&gt;"), std::string::npos) << multiple;
    // Not XML: answered as a call without a method.
    EXPECT_EQ(passThroughRaw("<PassThroughCall><Method>"), "Not implemented in this version.");
}

TEST_F(PluginFlow, ASecondStartFeedingIsRefusedAtOnce) {
    ASSERT_NO_FATAL_FAILURE(ready({}, 0));
    // Both calls are made in one go on the host's thread, so the second arrives before the flow
    // start of the first has run. Two separate calls could let it run in between, and the refusal
    // tested here would not occur.
    const auto answers = host_->call([](Plugin* p) {
        const bool first = p->StartFeeding("d", 0, 0);
        const bool second = p->StartFeeding("d", 0, 0);
        return std::make_pair(first, second);
    });
    ASSERT_TRUE(answers.has_value());
    EXPECT_TRUE(answers->first);
    EXPECT_FALSE(answers->second);
    EXPECT_TRUE(logged(7, "StartFeeding refused: the flow start of an earlier StartFeeding has not run yet."))
        << texts(7);
    std::vector<fakemgr::Record> starts;
    ASSERT_TRUE(waitForMethod(zqlink::M_STARTFLOW, starts));
    std::this_thread::sleep_for(200ms);
    // The wait above has already taken the first M_STARTFLOW out of the manager's list. Whatever
    // arrived during the pause is added to it, so the total covers the whole test and must be 1.
    for (auto& m : methodsWithId(zqlink::M_STARTFLOW)) starts.push_back(m);
    EXPECT_EQ(starts.size(), 1u);
}

TEST_F(PluginFlow, AShutdownEndsTheWaitForAHostThatNeverCreatesTheItem) {
    ASSERT_NO_FATAL_FAILURE(ready({}, 0));
    host_->setScript({.createItems = false});
    ASSERT_TRUE(startFeeding(0, 0));
    post(readRecord(1, "1"));
    ASSERT_TRUE(host_->waitFor("CreateNewItem"));
    // Well inside the item wait: the shutdown, not the wait's own bound, ends it.
    const auto answer = host_->call([](Plugin* p) { return p->ShutdownPlugin(); }, 20s);
    ASSERT_TRUE(answer.has_value()) << texts(8);
    EXPECT_TRUE(*answer);
    // The text names the full 30000 ms even though the shutdown, which had to answer within 20
    // seconds, cut the wait short.
    EXPECT_TRUE(logged(7, "The host did not create item 1 within 30000 ms; the document goes to the reject pocket."))
        << texts(7);
}

TEST_F(PluginFlow, AnEmptyImageFileSetNameEndsTheImageFile) {
    ASSERT_NO_FATAL_FAILURE(ready({}, 0));
    EXPECT_EQ(host_->call([](Plugin* p) { return p->PluginHandlesImageFileSets(); }), true);
    ASSERT_TRUE(host_->call([](Plugin* p) { return p->SetImageFileSetName(""); }).value_or(false));
    std::vector<fakemgr::Record> ends;
    EXPECT_TRUE(waitForMethod(zqlink::M_IMAGEENDOFFILE, ends));
}

}  // namespace

namespace {

namespace images = storage::testing;
using plugintest::ImageRings;
using plugintest::greyTiffJpeg;
using plugintest::groupFourTiff;
using plugintest::kThreeImagesGeneric;
using plugintest::kThreeImagesUnique;

// The pixels libtiff decodes from a one-strip bitonal TIFF (black 0, white
// 255); empty when it cannot.
std::vector<uint8_t> tiffPixels(const std::vector<uint8_t>& bytes, const fs::path& scratch, uint32_t& width) {
    // TIFFOpen works on a path, so the bytes go through a scratch file. Callers place it under
    // root_, which TearDown removes.
    images::writeFile(scratch.string(), bytes);
    // The handlers apply to the whole process. With none set, libtiff prints nothing about bad
    // data, and the failure shows only in the return values.
    TIFFSetErrorHandler(nullptr);
    TIFFSetWarningHandler(nullptr);
    TIFF* tif = TIFFOpen(scratch.c_str(), "r");
    if (!tif) return {};
    uint32_t height = 0;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height);
    std::vector<uint32_t> rgba(static_cast<size_t>(width) * height);
    // The orientation asks for the top row first, the order in which the expected pixels are
    // compared. The plain TIFFReadRGBAImage puts the origin at the bottom left and would give the
    // picture upside down.
    const bool read = TIFFReadRGBAImageOriented(tif, width, height, rgba.data(), ORIENTATION_TOPLEFT, 0) == 1;
    TIFFClose(tif);
    if (!read) return {};
    std::vector<uint8_t> grey(rgba.size());
    // Black and white have equal red, green and blue, so the red value alone is the grey value.
    for (size_t i = 0; i < rgba.size(); ++i) grey[i] = static_cast<uint8_t>(TIFFGetR(rgba[i]));
    return grey;
}

// Decodes with libpng's simplified interface, which converts to 8-bit grey whatever the file
// holds. The width is set only on success; an empty result means that the bytes could not be read.
std::vector<uint8_t> pngPixels(const std::vector<uint8_t>& bytes, uint32_t& width) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) return {};
    // The format must be set before PNG_IMAGE_SIZE is used, because the size of the buffer depends
    // on it.
    image.format = PNG_FORMAT_GRAY;
    std::vector<uint8_t> pixels(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) return {};
    width = image.width;
    return pixels;
}

// Puts three images of document 1 into the rings, posts the event that names them and checks what
// the host receives: the front bitonal image with a new header, the front grey image as a bare
// JPEG stream, and the rear image as PNG. The rings are made before ready(), so they exist when
// the plug-in starts.
TEST_F(PluginFlow, ImagesFromTheRingsReachTheHostRebuiltStrippedAndAsPng) {
    ImageRings rings;
    ASSERT_NO_FATAL_FAILURE(ready({}, 0x100 | zqlink::kDevicesFittedImageCapable, kThreeImagesGeneric, kThreeImagesUnique));
    std::vector<uint8_t> frontPixels, rearPixels;
    const std::vector<uint8_t> front = groupFourTiff(root_ / "front.tif", 640, 280, frontPixels);
    const std::vector<uint8_t> rear = groupFourTiff(root_ / "rear.tif", 600, 260, rearPixels);
    const std::vector<uint8_t> jpeg = images::makeJpeg(320, 140);
    zqlink::EventDocImageComplete event{};
    event.id = zqlink::E_DOCIMAGECOMPLETE;
    event.docId = 1;
    rings.put(event, zqlink::kImageFront1, front);
    rings.put(event, zqlink::kImageFront2, images::makeRendition(320, 140, 7, 100, jpeg));
    rings.put(event, zqlink::kImageRear1, rear);

    // Without a count: a flow stop after the first item would race the read.
    ASSERT_TRUE(startFeeding(0, 0));
    post(readRecord(1, "1"));
    std::vector<fakemgr::Record> processed;
    ASSERT_TRUE(waitForMethod(zqlink::M_PROCESSDOC, processed)) << texts(8);
    post(fakemgr::recordOf(event));
    ASSERT_TRUE(host_->waitFor("NewImageAvailable", 3)) << texts(8);
    // Keyed by side and colour type, for example "FrontBitonal", so the order of arrival does not
    // matter. An image that never came reads as an empty vector and fails its comparison.
    std::map<std::string, std::vector<uint8_t>> seen;
    for (const auto& c : host_->recorder().calls())
        if (c.operation == "NewImageAvailable") seen[elementOf(c.xml, "Side") + elementOf(c.xml, "ColorType")] = c.image;

    // The rebuilt header: 256 bytes, then the strip; libtiff reads the pixels.
    const std::vector<uint8_t>& rebuilt = seen["FrontBitonal"];
    ASSERT_GT(rebuilt.size(), 256u);
    uint32_t width = 0;
    EXPECT_EQ(tiffPixels(rebuilt, root_ / "rebuilt.tif", width), frontPixels);
    EXPECT_EQ(width, 640u);
    // The stripped JPEG is the stream inside the TIFF, byte for byte.
    EXPECT_EQ(seen["FrontGrayscale"], jpeg);
    // The PNG holds the pixels of the image delivered.
    EXPECT_EQ(pngPixels(seen["RearBitonal"], width), rearPixels);
    EXPECT_EQ(width, 600u);
    // The library's images, converted or not, are untouched in the rings.
    EXPECT_EQ(std::memcmp(static_cast<uint8_t*>(rings.views[zqlink::kImageRear1].data()) + ImageRings::kSlotSize,
                          rear.data(), rear.size()),
              0);
}

// What a grey image reaches the host as: the JPEG stream the scanner wrapped
// (header stripped), a bare JPEG of a density, or a TIFF of a width.
struct GreyDelivery {
    enum Kind { kStream, kJpegAtDpi, kTiffOfWidth } kind;
    // Read according to kind: dots per inch for a bare JPEG, pixels for a TIFF, and not used for
    // the unchanged stream.
    int value = 0;
};

// One row of the grey image table. The name becomes part of the test's name, so it must be unique
// and made of letters, digits or underscores. A null earlierOptions means that the options are
// enabled once only.
struct GreyCase {
    const char* name;
    const char* earlierOptions;  // enabled first, then replaced by options
    const char* options;         // inside <UniqueOptions>, beside the grey map
    const char* general;         // inside <Image.GENERAL>, beside the strip flags
    GreyDelivery front, rear;
};

// The density libjpeg reads from a bare JPEG; -1 when it is not one.
int jpegDensity(const std::vector<uint8_t>& bytes) {
    // A JPEG stream begins with FF D8. This is checked before libjpeg sees the bytes because its
    // standard error handler ends the process on a fatal error, and a TIFF would take the whole
    // test run down with it.
    if (bytes.size() < 2 || bytes[0] != 0xFF || bytes[1] != 0xD8) return -1;
    jpeg_decompress_struct d{};
    jpeg_error_mgr error{};
    d.err = jpeg_std_error(&error);
    jpeg_create_decompress(&d);
    jpeg_mem_src(&d, bytes.data(), static_cast<unsigned long>(bytes.size()));
    const bool read = jpeg_read_header(&d, TRUE) == JPEG_HEADER_OK;
    // Unit 1 means dots per inch. A density without a unit or per centimetre counts as none, so it
    // cannot match a wanted dpi by chance.
    const int density = read && d.density_unit == 1 ? d.X_density : -1;
    jpeg_destroy_decompress(&d);
    return density;
}

// The width libtiff reads from a TIFF; 0 when it is not one.
uint32_t tiffWidth(const std::vector<uint8_t>& bytes, const fs::path& scratch) {
    // Bytes that are no TIFF, such as a bare JPEG, fail to open and give 0, which matches none of
    // the widths in the table.
    images::writeFile(scratch.string(), bytes);
    TIFFSetErrorHandler(nullptr);
    TIFFSetWarningHandler(nullptr);
    TIFF* tif = TIFFOpen(scratch.c_str(), "r");
    if (!tif) return 0;
    uint32_t width = 0;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width);
    TIFFClose(tif);
    return width;
}

class PluginGreyImages : public PluginFlow, public ::testing::WithParamInterface<GreyCase> {
protected:
    // Both strip flags are on in each set of options, so a side that asks for nothing is expected
    // as the bare stream. The general text lands inside Image.GENERAL and the options text beside
    // it, and neither is escaped.
    static std::string unique(const char* options, const char* general) {
        return std::string("<UniqueOptions><Image.GENERAL><StripFrontGrayScaleTiffHeader>true"
                           "</StripFrontGrayScaleTiffHeader><StripRearGrayScaleTiffHeader>true"
                           "</StripRearGrayScaleTiffHeader>") +
               general +
               "</Image.GENERAL><Image.Override><front2.compression>3</front2.compression><rear2.compression>3"
               "</rear2.compression></Image.Override>" +
               options + "</UniqueOptions>";
    }

    // An untouched stream must match byte for byte. A converted image is encoded anew, so only the
    // property that the row is about, its density or its width, is compared.
    void expectDelivered(const GreyDelivery& want, const std::vector<uint8_t>& got, const std::vector<uint8_t>& stream,
                         const char* side) {
        switch (want.kind) {
        case GreyDelivery::kStream: EXPECT_EQ(got, stream) << side; break;
        case GreyDelivery::kJpegAtDpi: EXPECT_EQ(jpegDensity(got), want.value) << side; break;
        case GreyDelivery::kTiffOfWidth:
            EXPECT_EQ(tiffWidth(got, root_ / "delivered.tif"), static_cast<uint32_t>(want.value)) << side;
            break;
        }
    }
};

// A 320-pixel grey image on each side, scanned at 240 dpi unless the options
// say 120; the strip flags are on for both sides.
TEST_P(PluginGreyImages, EachSideIsConvertedOnlyWhenItAsksAndKeepsItsResolution) {
    const GreyCase& c = GetParam();
    ImageRings rings;
    const bool twice = c.earlierOptions != nullptr;
    // With earlier options, ready() enables those first, and the block below replaces them on the
    // running plug-in. This shows whether a setting of the old options outlives the change.
    ASSERT_NO_FATAL_FAILURE(ready({}, 0x100 | zqlink::kDevicesFittedImageCapable, kThreeImagesGeneric,
                                  unique(twice ? c.earlierOptions : c.options, c.general)));
    if (twice) {
        ASSERT_TRUE(host_->call([](Plugin* p) { return p->PrepareToChangeOptions("d"); }).value_or(false));
        ASSERT_TRUE(host_->waitFor("ReadyToChangeOptions")) << texts(8);
        // The first ready's DeviceIdle must not stand for the second's.
        host_->recorder().clear();
        const std::string options = unique(c.options, c.general);
        ASSERT_TRUE(host_->call([&](Plugin* p) { return p->EnableOptions("d", kThreeImagesGeneric, options); })
                        .value_or(false));
        ASSERT_TRUE(host_->waitFor("DeviceIdle")) << texts(8);
        host_->recorder().clear();
    }
    std::vector<uint8_t> jpeg;
    // The same TIFF goes to both sides, so one JPEG stream serves as the reference for the front
    // and the rear.
    const std::vector<uint8_t> grey = greyTiffJpeg(root_ / "grey.tif", 320, 144, jpeg);
    zqlink::EventDocImageComplete event{};
    event.id = zqlink::E_DOCIMAGECOMPLETE;
    event.docId = 1;
    rings.put(event, zqlink::kImageFront2, grey);
    rings.put(event, zqlink::kImageRear2, grey);

    ASSERT_TRUE(startFeeding(0, 0)) << texts(8);
    post(readRecord(1, "1"));
    std::vector<fakemgr::Record> processed;
    ASSERT_TRUE(waitForMethod(zqlink::M_PROCESSDOC, processed)) << texts(8);
    post(fakemgr::recordOf(event));
    ASSERT_TRUE(host_->waitFor("NewImageAvailable", 2)) << texts(8);
    // The side alone is enough as a key because only one image is put in the rings for each side.
    std::map<std::string, std::vector<uint8_t>> seen;
    for (const auto& call : host_->recorder().calls())
        if (call.operation == "NewImageAvailable") seen[elementOf(call.xml, "Side")] = call.image;
    expectDelivered(c.front, seen["Front"], jpeg, "front");
    expectDelivered(c.rear, seen["Rear"], jpeg, "rear");
}

constexpr GreyDelivery kAsScanned{GreyDelivery::kStream};
constexpr GreyDelivery jpegAt(int dpi) { return {GreyDelivery::kJpegAtDpi, dpi}; }
constexpr GreyDelivery tiffOf(int width) { return {GreyDelivery::kTiffOfWidth, width}; }

constexpr const char* kFrontJpeg = "<Image.Front.Grayscale><ImageFormat>JPEG</ImageFormat></Image.Front.Grayscale>";
// The rear side asks for a resolution but names no format, so it stays a TIFF and is only scaled.
constexpr const char* kFrontJpegRearAt120 =
    "<Image.Front.Grayscale><ImageFormat>JPEG</ImageFormat></Image.Front.Grayscale>"
    "<Image.Rear.Grayscale><Resolution>120</Resolution></Image.Rear.Grayscale>";

// At 240 dpi the image is 320 pixels wide, so a rear resolution of 120 gives 320 * 120 / 240 = 160
// pixels. The last row enables the same rear setting first and then drops it, and the rear must
// come as scanned again. The format name is taken in lower case too, as the second row shows.
INSTANTIATE_TEST_SUITE_P(
    Cases, PluginGreyImages,
    ::testing::Values(
        GreyCase{"FrontJpegWithoutResolution", nullptr, kFrontJpeg, "", jpegAt(240), kAsScanned},
        GreyCase{"RearJpegScannedAt120", nullptr,
                 "<Image.Rear.Grayscale><ImageFormat>jpeg</ImageFormat></Image.Rear.Grayscale>",
                 "<200DPI>240</200DPI>", kAsScanned, jpegAt(120)},
        GreyCase{"FrontJpegAt100", nullptr,
                 "<Image.Front.Grayscale><ImageFormat>JPEG</ImageFormat><Resolution>100</Resolution>"
                 "</Image.Front.Grayscale>",
                 "", jpegAt(100), kAsScanned},
        GreyCase{"RearResolutionAlone", nullptr, kFrontJpegRearAt120, "", jpegAt(240), tiffOf(160)},
        GreyCase{"RearResolutionOfEarlierOptions", kFrontJpegRearAt120, kFrontJpeg, "", jpegAt(240), kAsScanned}),
    [](const ::testing::TestParamInfo<GreyCase>& param) { return std::string(param.param.name); });

}  // namespace
