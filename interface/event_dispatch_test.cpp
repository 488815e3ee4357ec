// The event dispatch against the fake manager: each event's properties and
// callback, the automatic replies, the image pointers and the order of
// callbacks and replies.
#include <atomic>
#include <chrono>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "interface/link/image_slots.h"
#include "interface/link/link_ids.h"
#include "interface/link/link_records.h"
#include "interface/testing/open_device.h"
#include "platform/kernel_objects.h"
#include "zq/zq.h"

namespace {

using namespace zqlink;
using fakemgr::recordOf;
using prandek_test::callbacks;
using prandek_test::OpenDevice;

// The getter's result is ignored, so a getter that fails without writing shows up as an empty
// string. The text also ends at its first zero byte, which makes this helper unfit for byte data.
std::string textOf(int32_t (*getter)(PrandekHandle*, char*, int32_t), PrandekHandle* handle) {
    char text[1100] = {};
    getter(handle, text, sizeof text);
    return text;
}

// Builds a complete warning record in a zeroed struct. With ownText left empty, the library has
// only the code from which to choose its text.
fakemgr::Record warning(int16_t code, const char* ownText = "") {
    EventWarning r{};
    r.id = E_WARNING;
    r.warningCode = code;
    setText(r.text, ownText);
    return recordOf(r);
}

// Takes the fake manager's lock itself, so a caller must not already hold it. It is also called
// from inside a callback hook, on the event thread.
size_t methodsWithId(int id) {
    std::lock_guard<std::mutex> guard(fakemgr::control().lock);
    size_t n = 0;
    for (const auto& m : fakemgr::control().methods) n += recordId(m.data()) == id ? 1 : 0;
    return n;
}

// The scan runs on after a match, so the latest record with this id wins, and null means none was
// sent. The pointer refers into the manager's own list and the lock is released on return, so wait
// for the expected methods before calling this.
const fakemgr::Record* lastMethod(int id) {
    std::lock_guard<std::mutex> guard(fakemgr::control().lock);
    const fakemgr::Record* found = nullptr;
    for (const auto& m : fakemgr::control().methods)
        if (recordId(m.data()) == id) found = &m;
    return found;
}

using EventDispatch = OpenDevice;

// Covers how the code selects the text: 0 gives five blanks, 3 and 26 give fixed texts, and 300
// passes on the record's own words. Codes 27 and -1 yield "Bad Warning" with the signed number
// even though the record brings a text.
TEST_F(EventDispatch, WarningTexts) {
    struct Case {
        int16_t code;
        const char* ownText;
        const char* expected;
    };
    const Case cases[] = {
        {0, "", "     "},
        {3, "", "HSEM Ribbon Retry"},
        {26, "", "Doc Inserted View 2"},
        {300, "Own words", "Own words"},
        {27, "ignored", "Bad Warning 27"},
        {-1, "ignored", "Bad Warning -1"},
        {512, "", "Bad Warning 512"},
    };
    // Recorded callbacks accumulate over the loop, so each post has to wait for one more "Warning"
    // than the last; a constant count would be met by an earlier case.
    size_t n = 0;
    for (const Case& c : cases) {
        post(warning(c.code, c.ownText), "Warning", ++n);
        EXPECT_EQ(getZQwAlert(handle_), c.code);
        EXPECT_EQ(textOf(getZQwAlertEnglishText, handle_), c.expected) << c.code;
    }
}

// The event thread writes the warning's properties while the application's
// threads read them and install the same callbacks again: every read gives one
// of the posted values, whole (the texts differ in length and letter, so a mix
// of two matches none), and no callback is lost to a table being replaced.
TEST_F(EventDispatch, ReadersSeeWholeWarningsWhileEventsArrive) {
    // Enough events to make reads and writes overlap often; the four posted values repeat in turn,
    // 100 times each.
    constexpr size_t kEvents = 400;
    constexpr int kReaders = 2;
    constexpr int16_t kOwnTextCode = 256;
    std::vector<std::string> posted;
    // Gives lengths 1, 17, 33 and 49, made of 'a', 'b', 'c' and 'd'. For k = 2 the text is 33
    // times 'c'.
    for (size_t k = 0; k < 4; ++k) posted.emplace_back(k * 16 + 1, static_cast<char>('a' + k));
    std::set<std::string> texts(posted.begin(), posted.end());
    // Readers may run before the first event is dispatched, so the initial empty text and the code
    // 0 count as whole values too.
    texts.insert("");
    std::set<int32_t> codes = {0};
    // The codes are 256 to 259, one for each posted text, matching the code computed in the
    // posting loop.
    for (size_t k = 0; k < posted.size(); ++k) codes.insert(kOwnTextCode + static_cast<int16_t>(k));

    std::atomic<bool> done{false};
    std::atomic<int> reads{0}, torn{0};
    const auto read = [&] {
        char text[1100] = {};
        while (!done.load()) {
            // Text and code come from two separate calls, and an event may land between them. Each
            // is therefore checked against its own set; demanding a matching pair would report
            // false errors. A getter that fails counts as torn as well.
            const bool whole = getZQwAlertEnglishText(handle_, text, sizeof text) == ZQ_RESULT_OK &&
                               texts.count(text) == 1 && codes.count(getZQwAlert(handle_)) == 1;
            torn += whole ? 0 : 1;
            ++reads;
        }
    };
    std::vector<std::thread> readers;
    for (int i = 0; i < kReaders; ++i) readers.emplace_back(read);
    // This extra thread replaces the callback table without pause. The table's contents stay the
    // same, so a Warning that fails to arrive can only be one lost around a replacement.
    readers.emplace_back([&] {
        const ZQCallbackTable table = prandek_test::fullTable();
        while (!done.load()) ZQSetCallBacks(handle_, &table);
    });
    bool allPosted = true;
    // Posts straight to the manager without waiting for each callback, so that events queue up and
    // are dispatched back to back. The loop ends at the first post that fails.
    for (size_t i = 0; i < kEvents && allPosted; ++i) {
        const size_t k = i % posted.size();
        allPosted = fakemgr::control().postEvent(warning(static_cast<int16_t>(kOwnTextCode + k), posted[k].c_str()));
    }
    // The short circuit skips the wait of up to 60 seconds when a post has failed, since the full
    // count could not be reached.
    const bool allDelivered = allPosted && callbacks().waitFor("Warning", kEvents, std::chrono::milliseconds(60000));
    // The threads must be told to stop and be joined before the test returns: they use its locals
    // by reference, and destroying a joinable std::thread ends the process. The outcome is kept in
    // allDelivered and checked afterwards.
    done = true;
    for (std::thread& reader : readers) reader.join();
    EXPECT_TRUE(allDelivered);
    EXPECT_EQ(torn.load(), 0) << "of " << reads.load() << " reads";
}

TEST_F(EventDispatch, ExceptionBytesAsHexAndTheTrackStateReturns) {
    powerUpAndReady();
    EventExceptionInProgress r{};
    r.id = E_EXCEPTIONINPROGRESS;
    r.sorterId = 2;
    r.exceptionType = 5;
    r.exceptionDevice = -3;
    // The zero byte in the middle must come out as "00" and not end the text, while 0x01 must keep
    // its leading zero: five bytes give ten lower-case digits.
    const uint8_t code[] = {0x01, 0xAB, 0x00, 0xFF, 0x10};
    std::memcpy(r.exceptionCode, code, sizeof code);
    post(recordOf(r), "ExceptionInProgress");
    EXPECT_EQ(textOf(getZQepExceptionCode, handle_), "01ab00ff10");
    EXPECT_EQ(getZQepSorterId(handle_), 2);
    EXPECT_EQ(getZQepExceptionType(handle_), 5);
    EXPECT_EQ(getZQepExceptionDevice(handle_), -3);
    // The track state follows the events alone: 6 once the exception is in progress, then 4 after
    // ExceptionComplete, with no command sent in between.
    EXPECT_EQ(getZQtTrackState(handle_), 6);

    EventExceptionComplete done{};
    done.id = E_EXCEPTIONCOMPLETE;
    done.sorterId = 2;
    post(recordOf(done), "ExceptionComplete");
    EXPECT_EQ(getZQecSorterId(handle_), 2);
    EXPECT_EQ(getZQtTrackState(handle_), 4);
}

TEST_F(EventDispatch, CodeLinesRemappedInAndRepassVerifyAnsweredWithoutCallback) {
    powerUpAndReady();
    // Remapping has to be on before the event arrives, because the code lines are converted as the
    // record is taken in.
    ASSERT_EQ(setZQpupRemapCharsAbove80Hex(handle_, 1), 0);

    EventDocReadComplete read{};
    read.id = E_DOCREADCOMPLETE;
    read.sorterId = 1;
    read.docId = 0xFFFE;
    read.read.docLength = -2;
    // The bytes convert one for one to "amp X": 0x91 to 'a', 0x9D to 'm', 0x1A to 'p', 0xA5 to a
    // blank, and the plain X stays. Note that 0x1A is converted although it lies below 0x80.
    setText(read.read.reader[0].codeLine, "\x91\x9D\x1A\xA5X");
    // The record counts readers from 0 and the properties count from 1, so reader[2] is read back
    // through Rdr3.
    setText(read.read.reader[2].codeLine, "<123>");
    read.read.reader[1].cantReadCount = 3;
    // Sets the top bit to show that the unsigned status passes through the signed getter with its
    // bits unchanged.
    read.read.docStatus = 0x80000001u;
    // Marks the last of the 512 bytes, so a copy that stops short is noticed.
    read.doubleDocAdcs[511] = 0x5A;
    read.endRearSequenceNumber = 77;
    post(recordOf(read), "DocReadComplete");
    EXPECT_EQ(textOf(getZQrRdr1CodeLine, handle_), "amp X");
    EXPECT_EQ(textOf(getZQrRdr3CodeLine, handle_), "<123>");
    EXPECT_EQ(getZQrRdrDocId(handle_), 0xFFFE);
    EXPECT_EQ(getZQrRdrDocLength(handle_), -2);
    EXPECT_EQ(getZQrRdr2CantReadCount(handle_), 3);
    EXPECT_EQ(getZQrRdrDocStatus(handle_), static_cast<int32_t>(0x80000001u));
    EXPECT_EQ(getZQrEndRearSequenceNumber(handle_), 77);
    uint8_t adcs[512];
    int32_t length = 0;
    EXPECT_EQ(getZQrDoubleDocAdcs(handle_, adcs, sizeof adcs, &length), 0);
    EXPECT_EQ(length, 512);
    EXPECT_EQ(adcs[511], 0x5A);

    EventRepassVerify repass{};
    repass.id = E_REPASSVERIFY;
    setText(repass.firstRead.reader[0].codeLine, "\x92");
    repass.echoWord = 0xCAFE;
    setText(repass.codeLine, "amp9");
    // This event has no callback to wait for, so it is posted directly and the reply is awaited
    // instead. The count of three includes the methods sent while powering up and getting ready.
    ASSERT_TRUE(fakemgr::control().postEvent(recordOf(repass)));
    ASSERT_TRUE(fakemgr::control().waitForMethods(3, std::chrono::milliseconds(5000)));
    post(warning(1), "Warning");  // everything before it has been dispatched

    const fakemgr::Record* reply = lastMethod(M_REPASSVERIFY);
    ASSERT_NE(reply, nullptr);
    // The exact size is asserted before the bytes are copied into the struct, so a short reply
    // cannot be read past its end.
    ASSERT_EQ(reply->size(), 104u);
    MethodRepassVerify block;
    std::memcpy(&block, reply->data(), sizeof block);
    EXPECT_EQ(block.echoWord, 0xCAFEu);
    // The reply is converted the opposite way, from "amp9" back to the device's bytes. The literal
    // is split because a 9 directly after \x1A would be read as part of the hex escape.
    EXPECT_STREQ(block.codeLine, "\x91\x9D\x1A" "9");
    // The repass event's firstRead also replaces the reader properties: 0x92 became "b" where "amp
    // X" stood before.
    EXPECT_EQ(textOf(getZQrRdr1CodeLine, handle_), "b");
    // No callback for the repass event itself.
    const auto names = callbacks().take();
    EXPECT_EQ(std::count(names.begin(), names.end(), "Warning"), 1);
    EXPECT_EQ(names.back(), "Warning");
    EXPECT_EQ(names.size(), 4u) << "PoweredUp, ReadyToProcess, DocReadComplete, Warning";
}

// The image rings and slot table as a manager creates them.
struct Rings {
    static constexpr uint64_t kSlotSize = 65536;
    // Indexed by image type. Types for which create was not called keep empty handles, which is
    // how a test leaves a ring out. The object must live as long as the test needs the shared
    // memory.
    platform::Handle mappings[kImageTypeCount];
    platform::MappedView views[kImageTypeCount];
    platform::Handle tableMapping;
    platform::MappedView tableView;

    // The ring is created under the name that belongs to its type, and that name is all the
    // library has to find it by.
    void create(uint32_t type, uint64_t size) {
        mappings[type] = platform::createFileMapping(size, imageRingName(type));
        views[type] = platform::MappedView::map(mappings[type]);
    }
    void createTable() {
        tableMapping = platform::createFileMapping(kOimSlotTableSize, kOimSlotTableName);
        tableView = platform::MappedView::map(tableMapping);
    }
    ImageSlotTable* table() { return static_cast<ImageSlotTable*>(tableView.data()); }
    // Valid only after create for this type, and with an offset inside the size given there;
    // nothing is checked here.
    uint8_t* at(uint32_t type, uint64_t offset) { return static_cast<uint8_t*>(views[type].data()) + offset; }
};

// Each pair gives an image type with its slot and size. Types not listed keep the zeros of the
// cleared record, meaning no image.
fakemgr::Record imageComplete(uint16_t doc, std::initializer_list<std::pair<uint32_t, ImageRef>> images) {
    EventDocImageComplete r{};
    r.id = E_DOCIMAGECOMPLETE;
    r.sorterId = 1;
    r.docId = doc;
    for (const auto& [type, ref] : images) setDocImageRef(r, type, ref);
    return recordOf(r);
}

TEST_F(EventDispatch, ImagePointersFromTheSlotTableAreChecked) {
    Rings rings;
    for (uint32_t type : kImageRingOrder) rings.create(type, 4 * Rings::kSlotSize);
    rings.createTable();
    ImageSlotTable* table = rings.table();
    // Entries are indexed by slot, then type, and hold size and offset. Here 3 * 65536 + 5000 =
    // 201608 lies within the ring's 262144 bytes, so the image is accepted.
    table->entry[3][kImageFront1] = {5000, 3 * Rings::kSlotSize, {}};
    table->entry[1][kImageRear1] = {100, 1 * Rings::kSlotSize, {}};   // smaller than the record says
    table->entry[2][kImageFront2] = {9000, 4 * Rings::kSlotSize - 10, {}};  // runs past the ring
    table->entry[0][kImageFrontUvBmp] = {64, 0, {}};
    std::strcpy(reinterpret_cast<char*>(rings.at(kImageFront1, 3 * Rings::kSlotSize)), "front slot 3");
    std::strcpy(reinterpret_cast<char*>(rings.at(kImageFrontUvBmp, 0)), "uv slot 0");

    powerUpAndReady(kDevicesFittedImageCapable);
    post(imageComplete(0x8001, {{kImageFront1, {3, 5000}},
                                {kImageRear1, {1, 200}},
                                {kImageFront2, {2, 9000}},
                                {kImageRear2, {40, 10}},  // slot outside the table
                                {kImageFront3, {0, 0}},   // no snippet
                                {kImageFrontUvBmp, {0, 64}}}),
         "DocImageComplete");

    EXPECT_EQ(getZQimgDocId(handle_), 0x8001);
    EXPECT_EQ(getZQimgSorterId(handle_), 1);
    ASSERT_NE(getZQimg1FrontPtr(handle_), nullptr);
    EXPECT_STREQ(static_cast<const char*>(getZQimg1FrontPtr(handle_)), "front slot 3");
    EXPECT_EQ(getZQimg1FrontSize(handle_), 5000);
    EXPECT_NE(getZQimg1RearPtr(handle_), nullptr);
    // The record says 200 and the table 100; the smaller size is reported.
    EXPECT_EQ(getZQimg1RearSize(handle_), 100);
    // A rejected image gives both a null pointer and size 0, so an application never sees a size
    // without an address. The other images of the same event are unaffected.
    EXPECT_EQ(getZQimg2FrontPtr(handle_), nullptr);
    EXPECT_EQ(getZQimg2FrontSize(handle_), 0);
    EXPECT_EQ(getZQimg2RearPtr(handle_), nullptr);
    EXPECT_EQ(getZQimg2RearSize(handle_), 0);
    EXPECT_EQ(getZQimgSnippetPtr(handle_), nullptr);
    EXPECT_EQ(getZQimgSnippetSize(handle_), 0);
    EXPECT_STREQ(static_cast<const char*>(getZQimgFrontUVPtr(handle_)), "uv slot 0");
    EXPECT_EQ(getZQimgFrontUVSize(handle_), 64);

    // The next image event clears what the previous one set.
    table->entry[0][kImageFront3] = {10, 0, {}};
    // The table entry was filled while the device was already running, so this also shows that the
    // table is consulted when the event arrives.
    EventDocImageSnippetComplete snippet{};
    snippet.id = E_DOCIMAGESNIPPETCOMPLETE;
    snippet.slot = 0;
    snippet.size = 10;
    post(recordOf(snippet), "DocImageSnippetComplete");
    EXPECT_NE(getZQimgSnippetPtr(handle_), nullptr);
    EXPECT_EQ(getZQimgSnippetSize(handle_), 10);
    post(imageComplete(2, {{kImageRear1, {1, 50}}}), "DocImageComplete", 2);
    EXPECT_EQ(getZQimg1FrontPtr(handle_), nullptr);
    EXPECT_EQ(getZQimg1FrontSize(handle_), 0);
    EXPECT_EQ(getZQimgFrontUVPtr(handle_), nullptr);
    // This time the record's 50 is below the table's 100, so the record's size is taken.
    EXPECT_EQ(getZQimg1RearSize(handle_), 50);

    // Going idle unmaps the rings and forgets the pointers with them.
    ASSERT_EQ(ZQGoIdle(handle_), 0);
    // ZQGoIdle merely sends the method. The pointers go when the Idle event arrives, which the
    // test has to post itself.
    post(fakemgr::eventRecord(E_IDLE), "Idle");
    EXPECT_EQ(getZQimg1RearPtr(handle_), nullptr);
    EXPECT_EQ(getZQimg1RearSize(handle_), 0);
}

TEST_F(EventDispatch, ImagePointersWithoutASlotTableUseTheFixedLayout) {
    Rings rings;
    rings.create(kImageFront1, 2 * kNetworkGreySlotStride);
    rings.create(kImageFrontColourBmp, kNetworkColourSlotStride);
    // Without a table an image starts at slot times stride plus a fixed lead: 24 bytes in a grey
    // slot, 12 in a colour slot.
    std::strcpy(reinterpret_cast<char*>(rings.at(kImageFront1, kNetworkGreySlotStride + 24)), "grey slot 1");
    std::strcpy(reinterpret_cast<char*>(rings.at(kImageFrontColourBmp, 12)), "colour slot 0");

    powerUpAndReady(kDevicesFittedImageCapable);
    post(imageComplete(1, {{kImageFront1, {1, 1000}},
                           {kImageFrontColourBmp, {0, 2000}},
                           {kImageRearColourBmp, {0, 10}},  // ring missing
                           {kImageRear1, {1, 10}}}),        // ring missing
         "DocImageComplete");
    EXPECT_STREQ(static_cast<const char*>(getZQimg1FrontPtr(handle_)), "grey slot 1");
    // With no table entry to compare against, the record's size is used as it is.
    EXPECT_EQ(getZQimg1FrontSize(handle_), 1000);
    EXPECT_STREQ(static_cast<const char*>(getZQimgFrontColorPtr(handle_)), "colour slot 0");
    EXPECT_EQ(getZQimgRearColorPtr(handle_), nullptr);
    EXPECT_EQ(getZQimg1RearPtr(handle_), nullptr);

    // A slot whose image would end past the ring's view.
    post(imageComplete(2, {{kImageFront1, {1, kNetworkGreySlotStride}}}), "DocImageComplete", 2);
    EXPECT_EQ(getZQimg1FrontPtr(handle_), nullptr);
    EXPECT_EQ(getZQimg1FrontSize(handle_), 0);
}

TEST_F(EventDispatch, DocCompleteAcknowledgedOnlyAfterItsCallbackReturned) {
    powerUpAndReady();
    // Starts as true so that the test fails if the hook never runs. It is static so that the
    // lambda can use it without a capture.
    static std::atomic<bool> ackSeenInside{true};
    prandek_test::setHook("DocComplete", [](PrandekHandle*) {
        // Gives an acknowledgement sent too early the time to reach the manager, where the next
        // line would count it.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ackSeenInside = methodsWithId(M_DOCCOMPLETEACK) != 0;
    });
    EventProcessDocComplete r{};
    r.id = E_PROCESSDOCCOMPLETE;
    r.sorterId = 1;
    r.docCompleteDevInfo = -9;
    r.appDocDin = 4242;
    r.appDocDataLength = 300;  // more than the record holds
    r.appDocData[230] = 0x77;
    r.stkPocket = 2;
    r.endRearSequenceNumber = 12;
    post(recordOf(r), "DocComplete");
    EXPECT_FALSE(ackSeenInside);
    ASSERT_TRUE(fakemgr::control().waitForMethods(3, std::chrono::milliseconds(5000)));
    EXPECT_EQ(methodsWithId(M_DOCCOMPLETEACK), 1u);
    EXPECT_EQ(lastMethod(M_DOCCOMPLETEACK)->size(), 4u);

    EXPECT_EQ(getZQcAppDocDIN(handle_), 4242);
    EXPECT_EQ(getZQcDocCompleteDevInfo(handle_), -9);
    EXPECT_EQ(getZQcStkPocket(handle_), 2);
    EXPECT_EQ(getZQcEndRearSequenceNumber(handle_), 12);
    uint8_t data[300];
    int32_t length = 0;
    EXPECT_EQ(getZQcAppDocData(handle_, data, sizeof data, &length), 0);
    // The claimed length of 300 is cut to the 231 bytes the record holds, with index 230 the last.
    // The buffer has room for 300, so the cut does not come from it.
    EXPECT_EQ(length, 231);
    EXPECT_EQ(data[230], 0x77);
}

TEST_F(EventDispatch, NoEventIsDispatchedWhileACallbackRuns) {
    // Starts at -1 so that a hook that never ran is not mistaken for the expected 0.
    static std::atomic<int> warningsSeenInside{-1};
    prandek_test::setHook("PoweringUp", [](PrandekHandle*) {
        // Posted from inside the running callback, so the event is already waiting while the event
        // thread sleeps here.
        fakemgr::control().postEvent(warning(4));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        std::lock_guard<std::mutex> guard(callbacks().lock);
        warningsSeenInside = static_cast<int>(callbacks().names.size());
    });
    post(fakemgr::eventRecord(E_POWERINGUP), "PoweringUp");
    ASSERT_TRUE(callbacks().waitFor("Warning"));
    // Zero shows that a callback is recorded only after its hook returns: not even PoweringUp was
    // in the list yet.
    EXPECT_EQ(warningsSeenInside, 0);
    EXPECT_EQ(callbacks().mostAtOnce.load(), 1);
    EXPECT_EQ(callbacks().take(), (std::vector<std::string>{"PoweringUp", "Warning"}));
}

TEST_F(EventDispatch, RemainingRecordsReachTheirProperties) {
    EventConnected connected{};
    connected.id = E_CONNECTED;
    // An id without a serial number of its own must still be reported unchanged.
    connected.sorterId = 9;  // beyond the five serial numbers
    setText(connected.serialNumber[0], std::string(40, 'S'));
    connected.numPockets = 3;
    connected.devicesFitted = 0x1234;
    post(recordOf(connected), "Connected");
    EXPECT_EQ(getZQtSorterId(handle_), 9);
    // Of the 40 characters given, 27 remain.
    EXPECT_EQ(textOf(getZQtSerialNumber0, handle_), std::string(27, 'S'));
    EXPECT_EQ(getZQcfgNumPockets(handle_), 3);
    EXPECT_EQ(getZQcfgDevicesFitted(handle_), 0x1234);

    EventDisconnected disconnected{};
    disconnected.id = E_DISCONNECTED;
    disconnected.sorterId = 1;
    setText(disconnected.serialNumber[0], "SN-1");
    post(recordOf(disconnected), "Disconnected");
    EXPECT_EQ(textOf(getZQtSerialNumber0, handle_), "SN-1");

    EventNvmReadComplete nvm{};
    nvm.id = E_NVMREADCOMPLETE;
    nvm.blockIndex = 6;
    // The claimed 5000 is limited to 4048 bytes, whose last index is 4047. The buffer below takes
    // 5000, so the limit comes from the record.
    nvm.length = 5000;  // more than a block
    nvm.data[4047] = 0x42;
    post(recordOf(nvm), "NVMReadComplete");
    EXPECT_EQ(getZQnvmReadEventBlockIndex(handle_), 6);
    std::vector<uint8_t> data(5000);
    int32_t length = 0;
    EXPECT_EQ(getZQnvmReadEventData(handle_, data.data(), 5000, &length), 0);
    EXPECT_EQ(length, 4048);
    EXPECT_EQ(data[4047], 0x42);

    // These events carry nothing but their id, so the arrival of the matching callback is the
    // whole check.
    post(fakemgr::eventRecord(E_MAKEREADYTOFLOWCOMPLETE), "MakeReadyToFlowComplete");
    post(fakemgr::eventRecord(E_HOPPEREMPTY), "HopperEmpty");
    post(fakemgr::eventRecord(E_FLOWSTOPPED), "FlowStopped");
    post(fakemgr::eventRecord(E_READYING), "Readying");
}

TEST_F(EventDispatch, UnknownEventIsTheMachineDying) {
    powerUpAndReady();
    post(fakemgr::eventRecord(40), "MachineDead");
    EXPECT_EQ(getZQtTrackState(handle_), 8);
    // The device has no owner any more, and nothing is legal.
    ASSERT_EQ(ZQGoIdle(handle_), 0);
    // The command itself still returned 0, because its result tells only whether a device is open;
    // the refusal arrives through this callback.
    ASSERT_TRUE(callbacks().waitFor("StateException"));
}

}  // namespace
