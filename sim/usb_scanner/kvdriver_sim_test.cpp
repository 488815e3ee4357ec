// The simulated driver kit through its C interface: arrivals and removals,
// transfers, the faults, cancelling, and the kit's OS objects.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "managers/controller/commands/device_payloads.h"
#include "managers/controller/usb/kvdriver/kvdriver.h"
#include "sim/usb_scanner/simulated_scanner.h"

namespace sim {
namespace {

using kvmgr::usb::Ep0Response;
using kvmgr::usb::Ep0SetupPacket;
namespace op = kvmgr::opcode;
constexpr auto TC = ScannerFunction::TrackController;
constexpr auto TEB = ScannerFunction::EndorserBoard;
// An upper limit, not a pause: the wait ends as soon as the kit's queue is empty and no callback
// runs.
constexpr uint32_t kCallbackWaitMs = 5000;
// Serves two purposes: the time-out of transfers that are meant to expire, and the time for which
// a blocked transfer is watched to see that it does not end early.
constexpr uint32_t kShortMs = 20;

// One call from the kit. A removal has no description, so its info stays zeroed and the handle is
// what ties it to its arrival.
struct Callback {
    bool attach;
    WDU_DEVICE_HANDLE handle;
    WDU_DEVICE info;
    std::thread::id thread;
};

// Receives the kit's callbacks. They append to calls on the kit's thread while the test reads on
// its own, hence the mutex. The test writes accept without the lock, so it has to do that while no
// callback can be running.
struct Recorder {
    std::mutex mutex;
    std::vector<Callback> calls;
    int accept = 1;

    // Returns a copy, so a test can walk the calls without holding up a callback.
    std::vector<Callback> snapshot() {
        std::lock_guard lock(mutex);
        return calls;
    }
    static int onAttach(WDU_DEVICE_HANDLE device, const WDU_DEVICE* info, void* user) {
        auto* r = static_cast<Recorder*>(user);
        std::lock_guard lock(r->mutex);
        // The description is copied because the kit passes a pointer to a local variable that is
        // gone after the callback.
        r->calls.push_back({true, device, *info, std::this_thread::get_id()});
        // Non-zero makes the kit remember the handle and report its removal later; with 0 the
        // removal is dropped.
        return r->accept;
    }
    static void onDetach(WDU_DEVICE_HANDLE device, void* user) {
        auto* r = static_cast<Recorder*>(user);
        std::lock_guard lock(r->mutex);
        r->calls.push_back({false, device, {}, std::this_thread::get_id()});
    }
};

// Gives each test a reset simulator and at most one open kit. Both are shared by the whole
// process: a kit left open would make the next WDU_Init fail with KVD_STATUS_INTERNAL_ERROR.
class Kit : public ::testing::Test {
protected:
    SimulatedScanner& scanner = SimulatedScanner::instance();
    Recorder recorder;
    WDU_DRIVER_HANDLE driver = nullptr;

    void SetUp() override { scanner.reset(); }
    // Closing here joins the kit's thread before the recorder is destroyed, so no callback can
    // reach a dead recorder. A test that closes the kit itself must set driver to null.
    void TearDown() override {
        if (driver) WDU_Uninit(driver);
    }

    // Opens the kit with the recorder as the callbacks' user data. The event and match tables may
    // be temporaries, since WDU_Init copies both into the kit. On success, devices already
    // attached have normally been offered by the time this returns.
    WD_STATUS open(const std::vector<WDU_MATCH_TABLE>& match = allScanners()) {
        WDU_EVENT_TABLE events{&Recorder::onAttach, &Recorder::onDetach, nullptr, &recorder};
        return WDU_Init(&driver, match.data(), static_cast<uint32_t>(match.size()), &events, "", WD_ACKNOWLEDGE);
    }

    static std::vector<WDU_MATCH_TABLE> allScanners() {
        std::vector<WDU_MATCH_TABLE> match;
        for (const auto& e : kvmgr::usb::UsbMatchTable) match.push_back({e.vendorId, e.productId});
        return match;
    }

    // Finds the first arrival of a product, or null if there was none. After a reattach this is
    // still the old handle, so such a test must take the new one from the recorded calls.
    WDU_DEVICE_HANDLE handleOf(uint16_t product) {
        for (const auto& c : recorder.snapshot())
            if (c.attach && c.info.ProductId == product) return c.handle;
        return nullptr;
    }

    // Sends one setup packet on pipe 0 and returns the transfer's status. For a vendor read the
    // buffer is sized from wLength, replacing any payload passed in; otherwise the payload's own
    // size is sent. The number of bytes moved is not handed back.
    WD_STATUS control(WDU_DEVICE_HANDLE device, Ep0SetupPacket setup, std::vector<uint8_t> payload = {},
                      uint32_t timeoutMs = 1000) {
        uint32_t n = 0;
        const bool read = setup.bmRequestType == kvmgr::usb::kRequestTypeVendorIn;
        if (read) payload.resize(setup.wLength);
        return WDU_Transfer(device, 0, read, 0, payload.data(), static_cast<uint32_t>(payload.size()), &n,
                            reinterpret_cast<const uint8_t*>(&setup), timeoutMs);
    }

    // Reads one response into r. A command's answer does not come back with its control transfer,
    // so a successful control() is normally followed by this call; skipping it leaves the answer
    // waiting for the next read.
    WD_STATUS response(WDU_DEVICE_HANDLE device, Ep0Response& r, uint32_t timeoutMs = 1000) {
        uint32_t n = 0;
        return WDU_Transfer(device, kEndpointCommandResponse, 1, 0, &r, sizeof r, &n, nullptr, timeoutMs);
    }

    // Reads into a throwaway buffer, as the callers look at the status alone.
    WD_STATUS documentData(WDU_DEVICE_HANDLE device, uint32_t timeoutMs) {
        std::vector<uint8_t> buffer(64);
        uint32_t n = 0;
        return WDU_Transfer(device, kEndpointDocumentData, 1, 0, buffer.data(), 64, &n, nullptr, timeoutMs);
    }
};

// Covers both paths of an arrival: a device attached before the kit opens, and events posted while
// it is open. The kit has one queue and one thread, so the three later events must be recorded in
// exactly the order they were made.
TEST_F(Kit, PresentDevicesAreOfferedBeforeInitReturnsAndLaterOnesOnTheKitsThread) {
    scanner.attach(TC, kvmgr::usb::kVendorIdSecondary);
    ASSERT_EQ(open(), KVD_STATUS_SUCCESS);
    auto calls = recorder.snapshot();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_TRUE(calls[0].attach);
    EXPECT_NE(calls[0].thread, std::this_thread::get_id());
    EXPECT_EQ(calls[0].info.VendorId, kvmgr::usb::kVendorIdSecondary);
    EXPECT_EQ(calls[0].info.ProductId, kvmgr::usb::kProductIdTrackController);
    ASSERT_EQ(calls[0].info.NumPipes, 3u);
    EXPECT_EQ(calls[0].info.Pipes[0].address, kEndpointDocumentData);
    EXPECT_EQ(calls[0].info.Pipes[1].address, kEndpointEndorsementOut);
    EXPECT_EQ(calls[0].info.Pipes[2].address, kEndpointCommandResponse);

    scanner.attach(TEB);
    scanner.detach(TEB);
    scanner.detach(TC);
    // Without this wait the snapshot could be taken before the kit's thread has delivered the
    // queued events.
    ASSERT_TRUE(waitForKitCallbacks(kCallbackWaitMs));
    calls = recorder.snapshot();
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_TRUE(calls[1].attach);
    EXPECT_EQ(calls[1].info.ProductId, kvmgr::usb::kProductIdTeb);
    EXPECT_FALSE(calls[2].attach);
    // A handle is built from the function and the arrival's serial, so both events of one arrival
    // give the same value. Serial 3 of the endorser board, for example, is 0x5C000000 + 6 + 1 =
    // 0x5C000007.
    EXPECT_EQ(calls[2].handle, calls[1].handle);
    EXPECT_FALSE(calls[3].attach);
    EXPECT_EQ(calls[3].handle, calls[0].handle);
    // The null event table is refused before the check for an open kit and before driver is
    // written, so driver still names the open kit for TearDown.
    EXPECT_EQ(WDU_Init(&driver, nullptr, 0, nullptr, "", 0), KVD_STATUS_INVALID_PARAMETER);
}

TEST_F(Kit, OnlyMatchedAndTakenDevicesAreReported) {
    ASSERT_EQ(open({{kvmgr::usb::kVendorIdPrimary, kvmgr::usb::kProductIdTrackController}}), KVD_STATUS_SUCCESS);
    scanner.attach(TEB);
    scanner.attach(TC, kvmgr::usb::kVendorIdSecondary);  // not in this match table either
    // An empty list proves something only once the queue has drained; before that the callbacks
    // might just be late.
    ASSERT_TRUE(waitForKitCallbacks(kCallbackWaitMs));
    EXPECT_TRUE(recorder.snapshot().empty());
    scanner.detach(TC);
    // Nothing is queued for the recorder at this point, so the change cannot race with a callback.
    recorder.accept = 0;
    scanner.attach(TC);
    scanner.detach(TC);  // a device the callback did not take leaves unreported
    ASSERT_TRUE(waitForKitCallbacks(kCallbackWaitMs));
    const auto calls = recorder.snapshot();
    // The single call is the refused arrival. Its handle was not remembered, so the kit finds
    // nothing to report when the device leaves.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_TRUE(calls[0].attach);
}

TEST_F(Kit, CommandAndResponseTravelThroughTheKit) {
    scanner.attach(TC);
    ASSERT_EQ(open(), KVD_STATUS_SUCCESS);
    const WDU_DEVICE_HANDLE tc = handleOf(kvmgr::usb::kProductIdTrackController);
    ASSERT_NE(tc, nullptr);
    ASSERT_EQ(control(tc, kvmgr::writeSetup(op::kGetImageResolution, 0)), KVD_STATUS_SUCCESS);
    Ep0Response r{};
    ASSERT_EQ(response(tc, r), KVD_STATUS_SUCCESS);
    EXPECT_EQ(r.opcode, op::kGetImageResolution);
    EXPECT_EQ(r.u16At<kvmgr::response::kResolutionX>(), 240) << "the cameras' resolution before any configuration";
    const auto log = scanner.transfers();
    // One entry is the control write and the other the response read.
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].setup.bRequest, op::kGetImageResolution);
    EXPECT_EQ(log[0].timeoutMs, 1000u);

    WDU_DEVICE* info = nullptr;
    ASSERT_EQ(WDU_GetDeviceInfo(tc, &info), KVD_STATUS_SUCCESS);
    EXPECT_EQ(info->ProductId, kvmgr::usb::kProductIdTrackController);
    // The description was allocated by WDU_GetDeviceInfo and belongs to the caller until it is
    // given back here.
    WDU_PutDeviceInfo(info);
    // No pipe has address 0x05, so the call is refused before it reaches the simulator. The null
    // byte count is allowed.
    EXPECT_EQ(WDU_Transfer(tc, 0x05, 1, 0, &r, sizeof r, nullptr, nullptr, 10), KVD_STATUS_INVALID_PARAMETER);
    EXPECT_STREQ(Stat2Str(KVD_STATUS_TIMEOUT), "Time-out expired");
}

// Each fault kind, and how the host sees it go away again.
TEST_F(Kit, EachFaultKindShowsAsTheKitReportsIt) {
    scanner.attach(TC);
    ASSERT_EQ(open(), KVD_STATUS_SUCCESS);
    const WDU_DEVICE_HANDLE tc = handleOf(kvmgr::usb::kProductIdTrackController);
    ASSERT_NE(tc, nullptr);
    const auto status = kvmgr::writeSetup(op::kGetMachineStatus, 0);

    // One fault: inject arms it, check uses it up as a host would meet it. A check must also read
    // each answer it causes, because the loop below expects none left over.
    struct Case {
        const char* what;
        std::function<void()> inject;
        std::function<void()> check;
    };
    const Case cases[] = {
        {"a command fails with a device code",
         [&] { scanner.failCommand(TC, op::kGetMachineStatus, 0x30); },
         [&] {
             // The transfers succeed although the command fails: the device code travels in the
             // response's result. The second round shows that the fault covered one command.
             Ep0Response r{};
             ASSERT_EQ(control(tc, status), KVD_STATUS_SUCCESS);
             ASSERT_EQ(response(tc, r), KVD_STATUS_SUCCESS);
             EXPECT_EQ(r.result, 0x30);
             ASSERT_EQ(control(tc, status), KVD_STATUS_SUCCESS);
             ASSERT_EQ(response(tc, r), KVD_STATUS_SUCCESS);
             EXPECT_EQ(r.result, 0);
         }},
        {"a command times out on the control pipe",
         [&] { scanner.timeOutTransfers(TC, SimPipe::Control, 1, op::kTraceSize); },
         [&] {
             EXPECT_EQ(control(tc, status), KVD_STATUS_SUCCESS);  // other opcodes pass
             Ep0Response r{};
             EXPECT_EQ(response(tc, r), KVD_STATUS_SUCCESS);
             // The fault is armed for one transfer with this opcode, so this call meets it and the
             // same command passes on the next line.
             EXPECT_EQ(control(tc, kvmgr::writeSetup(op::kTraceSize, 0), {}, kShortMs), KVD_STATUS_TIMEOUT);
             EXPECT_EQ(control(tc, kvmgr::writeSetup(op::kTraceSize, 0)), KVD_STATUS_SUCCESS);
             EXPECT_EQ(response(tc, r), KVD_STATUS_SUCCESS);
         }},
        {"a response read times out and the response comes late",
         [&] { scanner.timeOutTransfers(TC, SimPipe::CommandResponse); },
         [&] {
             Ep0Response r{};
             ASSERT_EQ(control(tc, status), KVD_STATUS_SUCCESS);
             EXPECT_EQ(response(tc, r, kShortMs), KVD_STATUS_TIMEOUT);
             // The time-out did not consume the response: the second read gets the answer to the
             // command sent before the first.
             EXPECT_EQ(response(tc, r), KVD_STATUS_SUCCESS);
             EXPECT_EQ(r.opcode, op::kGetMachineStatus);
         }},
        {"a halted pipe stalls until reset",
         [&] { scanner.haltPipe(TC, SimPipe::CommandResponse); },
         [&] {
             Ep0Response r{};
             ASSERT_EQ(control(tc, status), KVD_STATUS_SUCCESS);
             EXPECT_EQ(response(tc, r), KVD_STATUS_STALL);
             // The first stall does not clear the halt. The response stays queued meanwhile and is
             // read after the reset.
             EXPECT_EQ(response(tc, r), KVD_STATUS_STALL);
             EXPECT_EQ(WDU_ResetPipe(tc, kEndpointCommandResponse), KVD_STATUS_SUCCESS);
             EXPECT_EQ(response(tc, r), KVD_STATUS_SUCCESS);
         }},
        {"a burst of transaction errors, each halting the pipe",
         [&] { scanner.transactionErrors(TC, SimPipe::DocumentData, 3); },
         [&] {
             // A stalled read does not use up one of the three armed errors. Each round therefore
             // takes one error, one stall and one reset, and the fourth read finds a working pipe.
             for (int i = 0; i < 3; ++i) {
                 EXPECT_EQ(documentData(tc, kShortMs), KVD_STATUS_TRANSACTION_ERROR);
                 EXPECT_EQ(documentData(tc, kShortMs), KVD_STATUS_STALL);
                 EXPECT_EQ(WDU_ResetPipe(tc, kEndpointDocumentData), KVD_STATUS_SUCCESS);
             }
             EXPECT_EQ(documentData(tc, kShortMs), KVD_STATUS_TIMEOUT);  // nothing to read
         }},
        {"a device that answers other opcodes first",
         [&] { scanner.answerOtherOpcodesFirst(TC, 2, 0x55); },
         [&] {
             Ep0Response r{};
             ASSERT_EQ(control(tc, status), KVD_STATUS_SUCCESS);
             // One command yields three responses here: two with the foreign opcode 0x55, then its
             // own. The casts give the list a single element type, which the loop needs.
             for (uint8_t expected : {uint8_t{0x55}, uint8_t{0x55}, op::kGetMachineStatus}) {
                 ASSERT_EQ(response(tc, r), KVD_STATUS_SUCCESS);
                 EXPECT_EQ(r.opcode, expected);
             }
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Removes whatever the previous case left armed, so that each case meets its own fault
        // alone.
        scanner.clearFaults();
        c.inject();
        c.check();
        // A leftover response would be read by the next case as the answer to its own command.
        EXPECT_EQ(scanner.pendingResponses(TC), 0u);
    }
}

TEST_F(Kit, AnInjectedTimeOutWaitsTheCallersTimeOutWithinTheCap) {
    scanner.attach(TC);
    ASSERT_EQ(open(), KVD_STATUS_SUCCESS);
    const WDU_DEVICE_HANDLE tc = handleOf(kvmgr::usb::kProductIdTrackController);
    // No opcode is named, so the two time-outs hit the next two control transfers, whatever they
    // carry.
    scanner.timeOutTransfers(TC, SimPipe::Control, 2);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(control(tc, kvmgr::writeSetup(op::kGoIdle, 0), {}, kShortMs), KVD_STATUS_TIMEOUT);
    // Shows that the simulator really waits and does not answer at once. There is just a lower
    // bound, since a loaded host may take longer.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(kShortMs));
    // A 30 s time-out is cut to the cap; the log keeps what the caller asked.
    EXPECT_EQ(control(tc, kvmgr::writeSetup(op::kGoIdle, 0), {}, kvmgr::usb::kControlTimeoutMs), KVD_STATUS_TIMEOUT);
    EXPECT_EQ(scanner.transfers().back().timeoutMs, kvmgr::usb::kControlTimeoutMs);
}

TEST_F(Kit, CancelEndsAPendingTransfer) {
    scanner.attach(TC);
    ASSERT_EQ(open(), KVD_STATUS_SUCCESS);
    const WDU_DEVICE_HANDLE tc = handleOf(kvmgr::usb::kProductIdTrackController);
    // The device accepts the command but keeps its answer back, which leaves the read below
    // blocked.
    scanner.holdResponses(TC, true);
    ASSERT_EQ(control(tc, kvmgr::writeSetup(op::kGoIdle, 0)), KVD_STATUS_SUCCESS);
    // The async policy forces a separate thread. A deferred call would not start until get(), and
    // nothing would be blocked to cancel.
    auto pending = std::async(std::launch::async, [&] {
        Ep0Response r{};
        return response(tc, r, kvmgr::usb::kResponseTimeoutLongMs);
    });
    // The read must be inside the simulator before the cancel, because a cancel does not affect
    // transfers that start after it.
    ASSERT_TRUE(scanner.waitForBlockedTransfers(1, 5000));
    EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(kShortMs)), std::future_status::timeout);
    WDU_CancelTransfers(driver);
    ASSERT_EQ(pending.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(pending.get(), KVD_STATUS_CANCELLED);
    // Cancelling ends what was in progress, not what comes after.
    scanner.holdResponses(TC, false);
    Ep0Response r{};
    // The answer held back during the cancelled read was not lost: it arrives once the hold is
    // lifted.
    EXPECT_EQ(response(tc, r), KVD_STATUS_SUCCESS);
}

TEST_F(Kit, DetachDuringATransferEndsItAndAReattachIsANewDevice) {
    scanner.attach(TC);
    ASSERT_EQ(open(), KVD_STATUS_SUCCESS);
    const WDU_DEVICE_HANDLE old = handleOf(kvmgr::usb::kProductIdTrackController);
    scanner.holdResponses(TC, true);
    ASSERT_EQ(control(old, kvmgr::writeSetup(op::kGoIdle, 0)), KVD_STATUS_SUCCESS);
    auto pending = std::async(std::launch::async, [&] {
        Ep0Response r{};
        return response(old, r, kvmgr::usb::kResponseTimeoutMs);
    });
    ASSERT_TRUE(scanner.waitForBlockedTransfers(1, 5000));
    EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(kShortMs)), std::future_status::timeout);
    scanner.detach(TC);
    ASSERT_EQ(pending.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    // The status tells the two endings apart: a removal gives "device not found", a cancel gives
    // KVD_STATUS_CANCELLED.
    EXPECT_EQ(pending.get(), KVD_STATUS_DEVICE_NOT_FOUND);

    scanner.attach(TC);
    ASSERT_TRUE(waitForKitCallbacks(kCallbackWaitMs));
    const auto calls = recorder.snapshot();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_FALSE(calls[1].attach);
    ASSERT_TRUE(calls[2].attach);
    // The new arrival has another serial, and the serial is part of the handle, so the old handle
    // cannot reach the new device.
    EXPECT_NE(calls[2].handle, old);
    EXPECT_EQ(control(old, kvmgr::writeSetup(op::kGoIdle, 0)), KVD_STATUS_DEVICE_NOT_FOUND);
    WDU_DEVICE* info = nullptr;
    // On this failure info stays null and nothing was allocated, so there is nothing to give back.
    EXPECT_EQ(WDU_GetDeviceInfo(old, &info), KVD_STATUS_DEVICE_NOT_FOUND);
    Ep0Response r{};
    EXPECT_EQ(control(calls[2].handle, kvmgr::writeSetup(op::kGoIdle, 0)), KVD_STATUS_SUCCESS);
    EXPECT_EQ(response(calls[2].handle, r), KVD_STATUS_SUCCESS);  // held responses went with the old device
}

TEST_F(Kit, UninitCancelsTransfersAndStopsCallingBack) {
    scanner.attach(TC);
    ASSERT_EQ(open(), KVD_STATUS_SUCCESS);
    const WDU_DEVICE_HANDLE tc = handleOf(kvmgr::usb::kProductIdTrackController);
    // The device has no document data to offer, so this read blocks until the kit is closed.
    auto pending = std::async(std::launch::async, [&] { return documentData(tc, kvmgr::usb::kResponseTimeoutMs); });
    ASSERT_TRUE(scanner.waitForBlockedTransfers(1, 5000));
    EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(kShortMs)), std::future_status::timeout);
    WDU_Uninit(driver);
    // Keeps TearDown from closing the same handle again.
    driver = nullptr;
    ASSERT_EQ(pending.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(pending.get(), KVD_STATUS_CANCELLED);
    scanner.detach(TC);
    // Returns false at once, without using the time-out, because there is no kit to wait for.
    EXPECT_FALSE(waitForKitCallbacks(kShortMs));  // no kit open
    // The one call is the arrival from open(); the removal above found no listener.
    EXPECT_EQ(recorder.snapshot().size(), 1u);
    // The kit opens again.
    ASSERT_EQ(open(), KVD_STATUS_SUCCESS);
}

TEST(KitOsObjects, EventsStaySignalledUntilResetAndMutexesNest) {
    KVD_OS_EVENT event = nullptr;
    ASSERT_EQ(OsEventCreate(&event), KVD_STATUS_SUCCESS);
    EXPECT_EQ(OsEventWait(event, 0), KVD_STATUS_TIMEOUT);
    EXPECT_EQ(OsEventSignal(event), KVD_STATUS_SUCCESS);
    EXPECT_EQ(OsEventWait(event, 0), KVD_STATUS_SUCCESS);
    // A successful wait does not consume the signal, so a second wait passes too.
    EXPECT_EQ(OsEventWait(event, 1), KVD_STATUS_SUCCESS);  // still signalled
    // The signal must come after the waiter's reset: on a loaded host the
    // waiter can start later than any fixed pause.
    std::promise<void> resetDone;
    // Reset and wait run in this order on the waiter's thread, and the promise tells the test when
    // the reset is done. A signal sent earlier would be wiped out and the wait would expire.
    auto waiter = std::async(std::launch::async, [&] {
        OsEventReset(event);
        resetDone.set_value();
        return OsEventWait(event, 5);
    });
    resetDone.get_future().wait();
    // Gives the waiter time to block, so the signal normally wakes a sleeping thread. The result
    // does not depend on it, since the event stays signalled.
    std::this_thread::sleep_for(std::chrono::milliseconds(kShortMs));
    OsEventSignal(event);
    EXPECT_EQ(waiter.get(), KVD_STATUS_SUCCESS);
    OsEventClose(event);

    KVD_OS_MUTEX mutex = nullptr;
    ASSERT_EQ(OsMutexCreate(&mutex), KVD_STATUS_SUCCESS);
    OsMutexLock(mutex);
    // The same thread locks again; a mutex that does not nest would hang here. Each lock needs its
    // own unlock.
    OsMutexLock(mutex);
    OsMutexUnlock(mutex);
    OsMutexUnlock(mutex);
    OsMutexClose(mutex);
    EXPECT_NE(WD_DriverName("Quindle"), 0);
    EXPECT_EQ(WD_DriverName(""), 0);
}

}  // namespace
}  // namespace sim
