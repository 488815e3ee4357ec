// The transport against a scripted kit (testing/kvdriver_fake): opening,
// attach and detach, the command and response pair, halted pipes, time-outs
// and cancelling.
#include "managers/controller/usb/usb_transport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <unistd.h>
#include <vector>

#include "managers/controller/usb/testing/kvdriver_fake.h"
#include "managers/controller/usb/usb_ids.h"
#include "managers/shell/wc_trace.h"
#include "platform/debug_output.h"
#include "platform/kernel_objects.h"
#include "platform/settings_store.h"

namespace kvmgr::usb {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Limit for results that come from another thread. The tests compare the outcome of the wait with
// "ready", so a result that is later than this counts as a failed check.
constexpr auto kWaitBound = std::chrono::seconds(10);

// A record of the full response size: byte 0 holds the opcode, byte 1 the result, the rest stays
// zero. responseRecord(9, 3) is what a device sends when it refuses opcode 9; ReadEp0Response
// matches on the first byte and returns true only when the second is 0.
std::vector<uint8_t> responseRecord(uint8_t opcode, uint8_t result) {
    std::vector<uint8_t> record(kEp0ResponseSize, 0);
    record[0] = opcode;
    record[1] = result;
    return record;
}

// Gives each test a reset fake kit and a transport that is not yet open. The transport only
// borrows the trace and the shutdown event, so both live in the fixture and must outlast its use
// of them.
class UsbTransportTest : public ::testing::Test {
protected:
    void SetUp() override {
        kvfake::reset();
        ResetTransportForTesting();
        // Set after the reset, which puts the transport back to its state at load and could take
        // an earlier path with it.
        SetKitLibraryPathForTesting(KVDRIVER_FAKE_LIBRARY);
        trace_.setStopped(false);
        shutdown_ = platform::createEvent(true, false);
        SetTransportEnvironment({&trace_, &shutdown_});
        platform::setDebugSink([this](std::string_view text) {
            // Transport code also runs on the threads that some tests start, so text can arrive
            // while the test thread reads it; both sides take the same lock.
            std::lock_guard guard(debugLock_);
            debug_.append(text);
        });
    }
    void TearDown() override {
        // The transport is reset while its trace and event are still set, and only then are they
        // taken away. The debug sink captures this fixture, so it too has to go before the fixture
        // is destroyed.
        ResetTransportForTesting();
        SetTransportEnvironment({});
        SetKitLibraryPathForTesting({});
        platform::setDebugSink({});
        kvfake::reset();
    }

    std::string traces() {
        StringTraceDumpSink sink;
        trace_.writeRecords(sink);
        return sink.text;
    }
    std::string debugText() {
        std::lock_guard guard(debugLock_);
        return debug_;
    }
    // The debug texts since the last call.
    std::string takeDebugText() {
        // Reading and emptying happen under one lock, so text that arrives in between is kept for
        // the next call instead of being lost.
        std::lock_guard guard(debugLock_);
        return std::exchange(debug_, {});
    }
    // A failed ASSERT inside a helper returns from the helper only. The failure is recorded, but
    // the test that called open() carries on with its next line.
    void open() { ASSERT_EQ(DriverInit("1.0"), kKitSuccess); }

    // One command with its response on the given device.
    bool command(uint8_t opcode, DeviceHandle device, uint16_t receive = 0) {
        std::vector<uint8_t> in(receive);
        Ep0SetupPacket setup = makeSetupPacket(opcode, 0, 0, 0, receive);
        // Queued before the request goes out, so the read further down finds its answer waiting.
        // The queue belongs to a real device, so null is first turned into the track controller's
        // handle, while the calls below still get the null itself.
        kvfake::queueResponse(device == nullptr ? trackControllerHandle() : device, responseRecord(opcode, 0));
        // A successful send keeps the endpoint-0 lock until the matching ReadEp0Response, so the
        // two must come in pairs. After a failed send the lock is already released and no read may
        // follow.
        if (SendEp0Command(setup, in.data(), nullptr, 0, receive, device, true) != kKitSuccess) return false;
        Ep0Response response{};
        return ReadEp0Response(opcode, &response, true, device);
    }

    // True when another thread can take the endpoint-0 lock (a command on
    // it goes through).
    // The thread is let go when it does not finish, so that a held lock
    // fails the test instead of hanging it.
    bool ep0LockFree() {
        // Shared between this function and the thread: if the wait runs out, the function returns
        // first and the promise has to stay alive for the thread.
        auto done = std::make_shared<std::promise<bool>>();
        std::future<bool> result = done->get_future();
        // Detached rather than started with std::async, whose future waits in its destructor for
        // the thread to finish and would bring back the hang.
        std::thread([this, done] { done->set_value(command(1, nullptr)); }).detach();
        // get() is reached only once the result is ready; called earlier it would block without a
        // limit.
        return result.wait_for(kWaitBound) == std::future_status::ready && result.get();
    }

    WCTrace trace_;
    platform::Handle shutdown_;
    // Guards debug_, which the debug sink fills from whichever thread writes the text.
    std::mutex debugLock_;
    std::string debug_;
};

TEST_F(UsbTransportTest, DriverInitTextsAndStatuses) {
    struct Case {
        const char* what;
        // A plain function pointer, so the lambdas in the table must not capture anything.
        void (*script)();
        const char* kitPath;  // null: the fake
        KitStatus status;
        const char* text;
    };
    // The last text has no line end on purpose: the match leaves open whatever follows it in the
    // message.
    const Case cases[] = {
        {"success", [] {}, nullptr, kKitSuccess, "DriverInit Version 7.2: SUCCESS\n"},
        {"name refused", [] { kvfake::refuseDriverName(true); }, nullptr, kKitInternalError,
         "DriverInit Version 7.2: Could not set driver name to Quindle\n"},
        {"kit refuses to open", [] { kvfake::failInit(1, 0x2000000Du); }, nullptr, 0x2000000Du,
         "DriverInit Version 7.2: failed to initialize USB driver Quindle: error 0x2000000d "
         "(\"Invalid parameter\")\n"},
        {"no kit library", [] {}, "/nonexistent/libkvdriver.so", kKitInternalError,
         "DriverInit Version 7.2: could not load the USB kit"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        kvfake::reset();
        ResetTransportForTesting();
        SetKitLibraryPathForTesting(c.kitPath != nullptr ? c.kitPath : KVDRIVER_FAKE_LIBRARY);
        // Runs after the resets above, which would otherwise wipe the failure it scripts.
        c.script();
        // Drops what the previous row and the resets wrote, so the match below can only be met by
        // this row's text.
        takeDebugText();
        EXPECT_EQ(DriverInit("7.2"), c.status);
        EXPECT_THAT(debugText(), HasSubstr(c.text));
        // The four named events exist just as long as the driver is initialised: they can be
        // opened by name here, and after DriverUninit the attach event can no longer be found.
        if (c.status == kKitSuccess) {
            for (auto name : {kEventDeviceAttach, kEventDeviceDetach, kEventTebDeviceAttach, kEventTebDeviceDetach})
                EXPECT_TRUE(platform::openEvent(name).valid()) << name;
            DriverUninit();
            EXPECT_THAT(debugText(), HasSubstr("DriverUninit: WDU_Uninit start\nDriverUninit: WDU_Uninit complete\n"));
            EXPECT_FALSE(kvfake::kitOpen());
            EXPECT_FALSE(platform::openEvent(kEventDeviceAttach).valid());
        }
    }
}

TEST_F(UsbTransportTest, InitCommsRetriesTracesTheFailureOnceAndThenReturnsAtOnce) {
    kvfake::attach(kVendorIdPrimary, kProductIdTrackController);
    // The first two opens fail and the third succeeds, hence the 3 init calls expected below.
    kvfake::failInit(2, kKitInternalError);
    ASSERT_TRUE(InitComms());
    EXPECT_TRUE(UsbInitialised());
    EXPECT_EQ(kvfake::initCalls(), 3);
    const std::string t = traces();
    EXPECT_THAT(t, HasSubstr("Initializing USB"));
    const std::string failure = "USB failed to initialize. InitComms error = 0x20000007";
    ASSERT_THAT(t, HasSubstr(failure));
    // The first and the last occurrence being the same position means there is exactly one,
    // although two attempts failed.
    EXPECT_EQ(t.find(failure), t.rfind(failure)) << "traced once";
    EXPECT_THAT(t, HasSubstr("USB initialized successfully"));
    EXPECT_TRUE(DeviceIsAttached());

    // The second InitComms must add neither a kit call nor a trace record, so both counts are
    // compared.
    const int records = trace_.recordCount();
    EXPECT_TRUE(InitComms());
    EXPECT_EQ(kvfake::initCalls(), 3);
    EXPECT_EQ(trace_.recordCount(), records);
}

TEST_F(UsbTransportTest, InitCommsEndsOnTheShutdownEvent) {
    // With this many failures scripted, the end of InitComms has to come from the event and not
    // from a successful open.
    kvfake::failInit(1000, kKitInternalError);
    auto init = std::async(std::launch::async, [] { return InitComms(); });
    // Nothing orders this against the start of the other thread. The event may be set before the
    // first attempt or between two retries, and InitComms has to end in both cases.
    platform::setEvent(shutdown_);
    ASSERT_EQ(init.wait_for(kWaitBound), std::future_status::ready);
    EXPECT_FALSE(init.get());
    EXPECT_FALSE(UsbInitialised());
}

TEST_F(UsbTransportTest, ArrivalsAndRemovalsInOrder) {
    open();
    // Opened after open(), since the names exist only while the driver is initialised.
    platform::Handle attached = platform::openEvent(kEventDeviceAttach);
    platform::Handle detached = platform::openEvent(kEventDeviceDetach);
    platform::Handle tebAttachedEvent = platform::openEvent(kEventTebDeviceAttach);
    platform::Handle tebDetachedEvent = platform::openEvent(kEventTebDeviceDetach);

    takeDebugText();
    WDU_DEVICE_HANDLE controller = kvfake::attach(kVendorIdPrimary, kProductIdTrackController);
    EXPECT_TRUE(DeviceIsAttached());
    EXPECT_EQ(trackControllerHandle(), controller);
    // A wait of 0 ms only polls. The successful wait also uses up the signal, which is why the
    // same poll after the second controller can show that no new one was given.
    EXPECT_EQ(platform::waitOne(attached, 0), platform::kWaitObject0);

    WDU_DEVICE_HANDLE board = kvfake::attach(kVendorIdSecondary, kProductIdTeb);
    EXPECT_TRUE(TebAttached());
    EXPECT_EQ(tebHandle(), board);
    EXPECT_EQ(platform::waitOne(tebAttachedEvent, 0), platform::kWaitObject0);

    WDU_DEVICE_HANDLE second = kvfake::attach(kVendorIdSecondary, kProductIdTrackController);
    EXPECT_EQ(trackControllerHandle(), controller) << "a second controller is ignored";
    EXPECT_EQ(platform::waitOne(attached, 0), platform::kWaitTimeout);
    // Removing the ignored controller must leave the accepted one attached, so a removal has to be
    // matched by its handle and not by vendor and product alone.
    kvfake::detach(second);
    EXPECT_TRUE(DeviceIsAttached());

    kvfake::detach(controller);
    EXPECT_FALSE(DeviceIsAttached());
    EXPECT_TRUE(DeviceWasDetached());
    // A handle with a value therefore does not prove that a device is there; DeviceIsAttached() is
    // what tells.
    EXPECT_EQ(trackControllerHandle(), controller) << "the handle keeps its value";
    EXPECT_EQ(platform::waitOne(detached, 0), platform::kWaitObject0);

    kvfake::detach(board);
    EXPECT_FALSE(TebAttached());
    EXPECT_EQ(platform::waitOne(tebDetachedEvent, 0), platform::kWaitObject0);
    const std::string out = takeDebugText();
    EXPECT_THAT(out, HasSubstr("Device already attached - ignore\n"));
    EXPECT_THAT(out, HasSubstr("Detached Device was previously ignored\n"));
    EXPECT_THAT(out, HasSubstr("\nDeviceAttach: received and accepted attach for vendor id 0x432, product id 0x31"));
    EXPECT_THAT(out, HasSubstr("\nDeviceDetach: received detach for device handle"));

    const std::string t = traces();
    // The count takes in ignored devices and the board, and a removal is traced with the count
    // before it drops. Controller, board and second controller make 3; the second leaves at 3, and
    // the first then leaves at 2.
    const std::vector<std::string> expected = {
        "USB ARRIVAL:  DeviceCount=1 Vendor=0x432 Product=0x31",
        "USB ARRIVAL OF TEB: ",
        "USB ARRIVAL:  IGNORE DeviceCount=3 Vendor=0x225c Product=0x31",
        "USB REMOVAL:  IGNORE DeviceCount=3 Vendor=0x225c Product=0x31",
        "USB REMOVAL:  DeviceCount=2 Vendor=0x432 Product=0x31",
        "USB REMOVAL OF TEB: ",
    };
    size_t at = 0;
    for (const std::string& line : expected) {
        size_t found = t.find(line, at);
        ASSERT_NE(found, std::string::npos) << "missing or out of order: " << line << "\n" << t;
        // The next search starts behind this match, so a line that appears only earlier in the
        // trace counts as missing. Other records in between are allowed.
        at = found + line.size();
    }
}

TEST_F(UsbTransportTest, ControllerThatEnumeratesAfterTheBoardIsAccepted) {
    open();
    // With the board first, the controller arrives as device number 2. It must still be accepted,
    // so acceptance cannot depend on being the first device counted.
    WDU_DEVICE_HANDLE board = kvfake::attach(kVendorIdPrimary, kProductIdTeb);
    WDU_DEVICE_HANDLE controller = kvfake::attach(kVendorIdSecondary, kProductIdTrackController);
    EXPECT_TRUE(DeviceIsAttached());
    EXPECT_EQ(trackControllerHandle(), controller);
    EXPECT_EQ(tebHandle(), board);
    EXPECT_THAT(traces(), HasSubstr("USB ARRIVAL:  DeviceCount=2 Vendor=0x225c Product=0x31"));

    // Commands reach the device they are meant for.
    ASSERT_TRUE(command(27, nullptr));
    ASSERT_TRUE(command(27, tebHandle()));
    std::vector<WDU_DEVICE_HANDLE> controlTargets;
    for (const auto& call : kvfake::transfers())
        if (call.pipe == 0) controlTargets.push_back(call.device);
    // Response reads are recorded as well, so only calls on pipe 0 are kept. The null device must
    // lead to the controller and the board's handle to the board, in the order of the two
    // commands.
    EXPECT_EQ(controlTargets, (std::vector<WDU_DEVICE_HANDLE>{controller, board}));
    EXPECT_THAT(traces(), HasSubstr("TEB EP0 XMT: opcode = 0x1B"));
}

TEST_F(UsbTransportTest, NoDeviceFailsAtOnceWithoutTouchingTheKit) {
    open();
    uint8_t buffer[129];
    // Starts at a value other than 0, so the check below proves that a failing call writes the
    // count itself.
    uint32_t moved = 7;
    EXPECT_EQ(UsbIn(nullptr, sizeof buffer, 2, buffer, &moved, 1000), kKitDeviceNotFound);
    EXPECT_EQ(moved, 0u);
    EXPECT_EQ(UsbOut(buffer, 16), kKitDeviceNotFound);
    // A board alone: the controller's stale or missing handle never reaches the kit.
    kvfake::attach(kVendorIdPrimary, kProductIdTeb);
    // Null means the track controller and must not fall back to the board, even when the board is
    // the only device attached.
    EXPECT_EQ(UsbIn(nullptr, sizeof buffer, 2, buffer, &moved, 1000), kKitDeviceNotFound);
    EXPECT_TRUE(kvfake::transfers().empty());
}

TEST_F(UsbTransportTest, HaltedPipeIsResetOnTheDeviceWhereItHappened) {
    // One failing transfer per row. UsbOut takes no device, so the row with endpoint index 1 can
    // only concern the track controller.
    struct Case {
        bool teb;
        // An index is not a pipe address: index 2 stands for the response pipe 0x83 and index 1
        // for pipe 0x2. The value 99 is this table's own marker and never reaches the transport.
        uint32_t endpointIndex;  // 99: the control pipe
        uint32_t pipe;
        KitStatus status;
        // Statuses that leave the pipe halted call for a reset. A time-out does not, and its row
        // expects neither a reset nor the text.
        bool reset;
        const char* text;
    };
    const Case cases[] = {
        {false, 99, 0, KVD_STATUS_STALL, true, "Resetting halted ORVANE USB pipe 0x0\n"},
        {true, 2, kvfake::kPipeResponse, kKitTransactionError, true, "Resetting halted TEB USB pipe 0x83\n"},
        {false, 1, kvfake::kPipeEndorsementOut, kKitBabbleDetected, true,
         "Resetting halted ORVANE USB pipe 0x2\n"},
        {false, 2, kvfake::kPipeResponse, kKitTimeout, false, ""},
    };
    open();
    kvfake::attach(kVendorIdPrimary, kProductIdTrackController);
    kvfake::attach(kVendorIdPrimary, kProductIdTeb);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pipe);
        // Forgets the resets of earlier rows, so the list compared below holds this row's pipe
        // alone.
        kvfake::clearRecords();
        kvfake::failNextTransfer(c.pipe, c.status);
        takeDebugText();
        DeviceHandle device = c.teb ? tebHandle() : nullptr;
        uint8_t buffer[129] = {};
        uint32_t moved = 0;
        KitStatus status = 0;
        if (c.endpointIndex == 99)
            status = UsbControl(device, makeSetupPacket(1, 0, 0, 0, 0), buffer, 0, &moved, false);
        else if (c.endpointIndex == 1)
            status = UsbOut(buffer, 16);
        else
            status = UsbIn(device, sizeof buffer, c.endpointIndex, buffer, &moved, 1000);
        // Taken once into a variable, because taking the text empties it and both branches need
        // it.
        const std::string out = takeDebugText();
        EXPECT_EQ(status, c.status) << "the failed transfer keeps its status";
        if (c.reset) {
            EXPECT_EQ(kvfake::resetPipes(), std::vector<uint32_t>{c.pipe});
            EXPECT_THAT(out, HasSubstr(c.text));
        } else {
            EXPECT_TRUE(kvfake::resetPipes().empty());
            EXPECT_THAT(out, Not(HasSubstr("Resetting halted")));
        }
    }
}

TEST_F(UsbTransportTest, TimeOutsPerOpcodeReachTheKit) {
    // The control transfer and the response have separate limits. Of these opcodes, 2, 20 and 122
    // get the short 4 s for the control transfer, and only 7 gets 120 s for its response.
    struct Case {
        uint8_t opcode;
        uint16_t receive;
        uint32_t controlMs;
        uint32_t responseMs;
    };
    const Case cases[] = {
        {2, 0, 4000, 10000},  {20, 4096, 4000, 10000}, {122, 0, 4000, 10000}, {1, 0, 30000, 10000},
        {7, 0, 30000, 120000}, {21, 0, 30000, 10000},  {121, 4, 30000, 10000}, {123, 0, 30000, 10000},
    };
    open();
    kvfake::attach(kVendorIdPrimary, kProductIdTrackController);
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.opcode));
        kvfake::clearRecords();
        ASSERT_TRUE(command(c.opcode, nullptr, c.receive));
        const auto calls = kvfake::transfers();
        // One command is two transfers: the control request on pipe 0, then the read of its
        // response.
        ASSERT_EQ(calls.size(), 2u);
        EXPECT_EQ(calls[0].pipe, 0u);
        EXPECT_EQ(calls[0].timeoutMs, c.controlMs);
        // The request type of a USB setup packet for a vendor request: the top bit is the
        // direction. 0xC0 reads from the device and is expected when the command receives data;
        // 0x40 is used otherwise, also when no data moves at all.
        EXPECT_EQ(calls[0].setup[0], c.receive != 0 ? 0xC0 : 0x40);
        EXPECT_EQ(calls[0].setup[1], c.opcode);
        EXPECT_EQ(calls[1].pipe, kvfake::kPipeResponse);
        EXPECT_EQ(calls[1].size, kEp0ResponseSize);
        // The response's time-out bounds the whole wait: what is left of it.
        EXPECT_LE(calls[1].timeoutMs, c.responseMs);
        // Leaves one second for the time already spent. For opcode 7 the kit may be given more
        // than 119000 and at most 120000 ms.
        EXPECT_GT(calls[1].timeoutMs, c.responseMs - 1000);
    }
}

TEST_F(UsbTransportTest, ResponsesForOtherOpcodesAreSkippedButNotWithoutEnd) {
    open();
    DeviceHandle controller = kvfake::attach(kVendorIdPrimary, kProductIdTrackController);
    Ep0Response response{};

    // Skipped, then the device's answer decides.
    for (uint8_t result : {0, 3}) {
        Ep0SetupPacket setup = makeSetupPacket(9, 0, 0, 0, 0);
        ASSERT_EQ(SendEp0Command(setup, nullptr, nullptr, 0, 0, nullptr, true), kKitSuccess);
        kvfake::queueResponse(controller, responseRecord(5, 0));
        kvfake::queueResponse(controller, responseRecord(44, 0));
        kvfake::queueResponse(controller, responseRecord(9, result));
        EXPECT_EQ(ReadEp0Response(9, &response, true, nullptr), result == 0);
        EXPECT_EQ(response.opcode, 9);
        EXPECT_EQ(response.result, result);
        EXPECT_TRUE(ep0LockFree());
    }

    // A device that keeps answering other opcodes: the read gives up.
    kvfake::clearRecords();
    Ep0SetupPacket setup = makeSetupPacket(9, 0, 0, 0, 0);
    ASSERT_EQ(SendEp0Command(setup, nullptr, nullptr, 0, 0, nullptr, true), kKitSuccess);
    // 21 responses for another opcode stand before the right one. The read passes over 16, gives
    // up at the 17th and so never gets to the answer for opcode 9.
    for (uint32_t i = 0; i < kMaxSkippedResponses + 5; ++i) kvfake::queueResponse(controller, responseRecord(5, 0));
    kvfake::queueResponse(controller, responseRecord(9, 0));
    EXPECT_FALSE(ReadEp0Response(9, &response, true, nullptr));
    size_t reads = 0;
    // The comparison adds 1 for each read of the response pipe and 0 for other calls.
    for (const auto& call : kvfake::transfers()) reads += call.pipe == kvfake::kPipeResponse;
    EXPECT_EQ(reads, kMaxSkippedResponses + 1);
    EXPECT_THAT(traces(), HasSubstr("USB error on response for opcode 0x09: 17 responses for other opcodes"));
    // The queue still holds 4 responses for opcode 5 and the one for opcode 9. The command behind
    // this check has to pass over these 5 first, well within the limit of 16.
    EXPECT_TRUE(ep0LockFree());

    // A failed request leaves the lock too, and a read without a request
    // leaves nothing it does not hold.
    kvfake::failNextTransfer(0, KVD_STATUS_STALL);
    // Built afresh because SendEp0Command takes the packet by a reference it may write through.
    setup = makeSetupPacket(9, 0, 0, 0, 0);
    EXPECT_EQ(SendEp0Command(setup, nullptr, nullptr, 0, 0, nullptr, true), KVD_STATUS_STALL);
    EXPECT_THAT(traces(), HasSubstr("W USB ERROR: EP0 Opcode 0x09: WDU_Transfer() = USB pipe stalled"));
    EXPECT_TRUE(ep0LockFree());
}

TEST_F(UsbTransportTest, DetachDuringACommandReturnsTheKitsErrorAndAReattachWorks) {
    open();
    WDU_DEVICE_HANDLE controller = kvfake::attach(kVendorIdPrimary, kProductIdTrackController);
    // Keeps the request inside the kit, so the removal is sure to meet a transfer in progress.
    kvfake::blockTransfers(true);
    auto pending = std::async(std::launch::async, [] {
        Ep0SetupPacket setup = makeSetupPacket(21, 0, 0, 0, 0);
        return SendEp0Command(setup, nullptr, nullptr, 0, 0, nullptr, true);
    });
    while (kvfake::blockedTransfers() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Runs on its own thread because a removal waits for the transfers on its device to end; the
    // transfer's result is collected first.
    auto detach = std::async(std::launch::async, [controller] { kvfake::detach(controller); });
    ASSERT_EQ(pending.wait_for(kWaitBound), std::future_status::ready);
    EXPECT_EQ(pending.get(), kKitDeviceNotFound);
    ASSERT_EQ(detach.wait_for(kWaitBound), std::future_status::ready) << "the removal waited for the transfer";
    EXPECT_FALSE(DeviceIsAttached());
    // Must come before the next command, which would otherwise block in the fake as well.
    kvfake::blockTransfers(false);

    WDU_DEVICE_HANDLE again = kvfake::attach(kVendorIdPrimary, kProductIdTrackController);
    EXPECT_TRUE(DeviceIsAttached());
    EXPECT_EQ(trackControllerHandle(), again);
    // Also shows that the interrupted send gave its lock back, and that null now leads to the new
    // handle.
    EXPECT_TRUE(command(21, nullptr));
    EXPECT_TRUE(DeviceWasDetached()) << "cleared by the controller's state, not by the arrival";
    ClearDeviceWasDetached();
    EXPECT_FALSE(DeviceWasDetached());
}

TEST_F(UsbTransportTest, CancelEndsABlockedTransferAndEveryLaterOne) {
    open();
    kvfake::attach(kVendorIdPrimary, kProductIdTrackController);
    // The scanner never answers: the response read would wait 120 s.
    auto pending = std::async(std::launch::async, [] {
        Ep0SetupPacket setup = makeSetupPacket(7, 0, 0, 0, 0);
        // True is the wrong answer here, so a send that fails is caught by the EXPECT_FALSE below
        // and not mistaken for the cancelled read.
        if (SendEp0Command(setup, nullptr, nullptr, 0, 0, nullptr, true) != kKitSuccess) return true;
        Ep0Response response{};
        return ReadEp0Response(7, &response, true, nullptr);
    });
    while (kvfake::blockedTransfers() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // No response was queued, so the transfer blocked at this point is the read; the request
    // itself has already gone through.
    CancelTransfers();
    ASSERT_EQ(pending.wait_for(kWaitBound), std::future_status::ready);
    EXPECT_FALSE(pending.get());
    EXPECT_THAT(traces(), HasSubstr("USB error on response for opcode 0x07: WDU_Transfer() = Transfer cancelled"));

    const size_t before = kvfake::transfers().size();
    uint8_t buffer[32];
    uint32_t moved = 0;
    // The device is still attached, so the status comes from the lasting cancel and not from a
    // missing controller.
    EXPECT_EQ(UsbIn(nullptr, sizeof buffer, 0, buffer, &moved, 5000), KVD_STATUS_CANCELLED);
    EXPECT_EQ(kvfake::transfers().size(), before) << "nothing more reaches the kit";
    // The order of a shutdown: cancel first, then close the driver once no transfer is left inside
    // it.
    DriverUninit();
}

TEST_F(UsbTransportTest, BandwidthTestVerifiesTheCountingPattern) {
    constexpr uint32_t kRequested = 2048;  // a multiple of 1024: moved as 2052
    const uint32_t size = bandwidthTransferSize(kRequested);
    std::vector<uint8_t> pattern(size);
    // The same data serves every transfer; the test fills all 2052 bytes, not just the 2048 asked
    // for.
    for (uint32_t j = 0; j < size; ++j) pattern[j] = bandwidthPatternByte(j);
    struct Case {
        uint32_t badIteration;  // 0: none
        bool passes;
        const char* text;
    };
    const Case cases[] = {
        {0, true, "Data verification SUCCESSFUL\nUSB Bandwidth MTR Test complete.\n"},
        {3, false, "Verification failed on iteration #3.\n"},
    };
    open();
    DeviceHandle controller = kvfake::attach(kVendorIdPrimary, kProductIdTrackController);
    // No such thread runs here, so the flag is set by hand. Without it the bandwidth test would
    // wait for kBandwidthPauseWaitMs and give up.
    docDataPaused.store(true);  // the document-data thread has paused
    for (const Case& c : cases) {
        kvfake::clearRecords();
        kvfake::queueResponse(controller, responseRecord(15, 0));
        // Counts from 1 as the transport's message does, so a badIteration of 0 matches no
        // transfer.
        for (uint32_t i = 1; i <= kBandwidthTransfers; ++i) {
            std::vector<uint8_t> data = pattern;
            // One changed byte in the third transfer is enough to fail. It has to differ from the
            // pattern at that place, or the row would pass.
            if (i == c.badIteration) data[255] = 0;
            kvfake::queueBulkIn(controller, data);
        }
        // Opcode 15 starts the test and 16 ends it, so the data transfers are queued between the
        // two responses.
        kvfake::queueResponse(controller, responseRecord(16, 0));
        takeDebugText();
        EXPECT_EQ(UsbBandwidthTest(kRequested), c.passes);
        EXPECT_THAT(takeDebugText(), HasSubstr(c.text));
        // The request to pause is withdrawn after a failure too; left set, it would keep asking
        // the document-data thread to stop.
        EXPECT_FALSE(docDataStopRequested.load());
        const auto calls = kvfake::transfers();
        ASSERT_FALSE(calls.empty());
        EXPECT_EQ(calls[0].setup[1], 15);
        EXPECT_EQ(calls[0].setup[0], 0x40);
        EXPECT_TRUE(ep0LockFree());
    }
}

TEST_F(UsbTransportTest, KitLibraryIsBesideTheManagerAndChosenBySetting) {
    // A writable array, because mkstemp puts the real name in place of the X characters.
    char settings[] = "/tmp/usb_transport_settingsXXXXXX";
    int fd = ::mkstemp(settings);
    ASSERT_GE(fd, 0);
    ::close(fd);
    ::setenv("ZQ_SETTINGS_FILE", settings, 1);
    // The settings file is still empty, which selects the real kit. The fake's path from SetUp
    // only replaces what gets loaded and leaves this result alone.
    const std::string plain = KitLibraryPath();
    EXPECT_THAT(plain, ::testing::EndsWith("/libkvdriver.so"));
    EXPECT_EQ(plain.front(), '/') << "a full path: never searched for";
    // Written with a capital S while the constant is lower case: the value is compared without
    // regard to case.
    ASSERT_TRUE(platform::settings::setString(kKitSettingsKey, kKitSettingName, "Simulator"));
    // Only the file name changes. The expected path is the plain one with its last part cut off,
    // so the folder must stay the same.
    EXPECT_EQ(KitLibraryPath(), plain.substr(0, plain.size() - std::string("libkvdriver.so").size()) +
                                    "libkvdriver_sim.so");
    // A value other than the simulator's selects the real kit, just as no value does.
    ASSERT_TRUE(platform::settings::setString(kKitSettingsKey, kKitSettingName, "usb"));
    EXPECT_EQ(KitLibraryPath(), plain);
    ::unsetenv("ZQ_SETTINGS_FILE");
    std::remove(settings);
}

}  // namespace
}  // namespace kvmgr::usb
