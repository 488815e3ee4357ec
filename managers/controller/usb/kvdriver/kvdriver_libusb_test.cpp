// The libusb back end, loaded by path as the transport loads it. The test
// machines have no scanner: the kit must start, find nothing, answer for
// devices it does not have and stop cleanly.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>

#include "managers/controller/usb/kvdriver/kvdriver.h"
#include "managers/controller/usb/kvdriver/kvdriver_status.h"
#include "platform/library_loader.h"

namespace {

// One row of the mapping table. Both libusb enums travel as a plain int and share the value 0, so
// isTransferStatus picks the function the code is given to.
struct StatusCase {
    int libusbCode;
    bool isTransferStatus;
    WD_STATUS expected;
};

TEST(KvdriverStatusTest, LibusbResultsMapToTheKitsStatuses) {
    const StatusCase cases[] = {
        {LIBUSB_SUCCESS, false, KVD_STATUS_SUCCESS},
        {LIBUSB_ERROR_TIMEOUT, false, KVD_STATUS_TIMEOUT},
        {LIBUSB_ERROR_PIPE, false, KVD_STATUS_STALL},
        {LIBUSB_ERROR_NO_DEVICE, false, KVD_STATUS_DEVICE_NOT_FOUND},
        {LIBUSB_ERROR_OVERFLOW, false, KVD_STATUS_BABBLE},
        {LIBUSB_ERROR_IO, false, KVD_STATUS_TRANSACTION_ERROR},
        {LIBUSB_ERROR_ACCESS, false, KVD_STATUS_INTERNAL_ERROR},
        {LIBUSB_TRANSFER_COMPLETED, true, KVD_STATUS_SUCCESS},
        {LIBUSB_TRANSFER_TIMED_OUT, true, KVD_STATUS_TIMEOUT},
        {LIBUSB_TRANSFER_STALL, true, KVD_STATUS_STALL},
        {LIBUSB_TRANSFER_NO_DEVICE, true, KVD_STATUS_DEVICE_NOT_FOUND},
        {LIBUSB_TRANSFER_OVERFLOW, true, KVD_STATUS_BABBLE},
        {LIBUSB_TRANSFER_ERROR, true, KVD_STATUS_TRANSACTION_ERROR},
        {LIBUSB_TRANSFER_CANCELLED, true, KVD_STATUS_CANCELLED},
    };
    // A mismatch does not stop the loop, and the message names the enum and the code, so one run
    // shows every wrong row.
    for (const StatusCase& c : cases) {
        WD_STATUS got = c.isTransferStatus ? kvdriver::statusOfTransfer(c.libusbCode)
                                           : kvdriver::statusOfLibusbError(c.libusbCode);
        EXPECT_EQ(got, c.expected) << (c.isTransferStatus ? "transfer status " : "libusb error ") << c.libusbCode;
    }
    // The transport resets the pipe for exactly these: both top bits set.
    for (WD_STATUS halted : {KVD_STATUS_STALL, KVD_STATUS_TRANSACTION_ERROR, KVD_STATUS_BABBLE})
        EXPECT_EQ(halted & 0xC0000000u, 0xC0000000u);
    // Comparing against the whole mask means a status with only one of the two top bits set still
    // counts as not halted, which is the rule isPipeHaltedStatus uses.
    for (WD_STATUS notHalted : {KVD_STATUS_TIMEOUT, KVD_STATUS_DEVICE_NOT_FOUND, KVD_STATUS_CANCELLED})
        EXPECT_NE(notHalted & 0xC0000000u, 0xC0000000u);
}

// The kit's functions, bound from the library.
struct Kit {
    // The pointers below are addresses inside this library, so they can be called only while it
    // stays loaded.
    platform::Library library;
    // decltype takes just the type from the header and does not reference the symbol, so the test
    // needs no link to the kit, and a changed signature in kvdriver.h carries over to the pointer.
    decltype(&WDU_Init) init = nullptr;
    decltype(&WDU_Uninit) uninit = nullptr;
    decltype(&WDU_Transfer) transfer = nullptr;
    decltype(&WDU_GetDeviceInfo) getDeviceInfo = nullptr;
    decltype(&WDU_ResetPipe) resetPipe = nullptr;
    decltype(&WDU_CancelTransfers) cancelTransfers = nullptr;
    decltype(&WD_DriverName) driverName = nullptr;
    decltype(&Stat2Str) stat2Str = nullptr;
    decltype(&OsEventCreate) eventCreate = nullptr;
    decltype(&OsEventWait) eventWait = nullptr;
    decltype(&OsEventSignal) eventSignal = nullptr;
    decltype(&OsEventReset) eventReset = nullptr;
    decltype(&OsEventClose) eventClose = nullptr;

    // F is deduced from the field, so the cast cannot name a different signature from the one
    // declared. ASSERT_NE leaves only bind: SetUp goes on and reports each missing name, while the
    // recorded fatal failure still keeps the test body from running through a null pointer.
    template <typename F>
    void bind(F& f, const char* name) {
        f = reinterpret_cast<F>(library.symbol(name));
        ASSERT_NE(f, nullptr) << name;
    }
};

class KvdriverLibusbTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        kit_.library = platform::Library::load(KVDRIVER_LIBRARY, &error);
        // Returns from SetUp before a symbol is looked up in a library that did not load.
        ASSERT_TRUE(kit_.library) << error;
        kit_.bind(kit_.init, "WDU_Init");
        kit_.bind(kit_.uninit, "WDU_Uninit");
        kit_.bind(kit_.transfer, "WDU_Transfer");
        kit_.bind(kit_.getDeviceInfo, "WDU_GetDeviceInfo");
        kit_.bind(kit_.resetPipe, "WDU_ResetPipe");
        kit_.bind(kit_.cancelTransfers, "WDU_CancelTransfers");
        kit_.bind(kit_.driverName, "WD_DriverName");
        kit_.bind(kit_.stat2Str, "Stat2Str");
        kit_.bind(kit_.eventCreate, "OsEventCreate");
        kit_.bind(kit_.eventWait, "OsEventWait");
        kit_.bind(kit_.eventSignal, "OsEventSignal");
        kit_.bind(kit_.eventReset, "OsEventReset");
        kit_.bind(kit_.eventClose, "OsEventClose");
    }

    // user is the pData pointer placed last in the event table, here the test's counter. It is
    // atomic, so the count holds whichever thread the callback runs on. A non-zero result keeps
    // the device.
    static int onAttach(WDU_DEVICE_HANDLE, const WDU_DEVICE*, void* user) {
        static_cast<std::atomic<int>*>(user)->fetch_add(1);
        return 1;
    }
    static void onDetach(WDU_DEVICE_HANDLE, void*) {}

    Kit kit_;
};

// The same id pairs, in the same order, as UsbMatchTable. The 4 given to both init calls is the
// row count and must follow any change here.
const WDU_MATCH_TABLE kScannerMatches[] = {{0x0432, 0x0031}, {0x225C, 0x0031}, {0x0432, 0x0033}, {0x225C, 0x0033}};

TEST_F(KvdriverLibusbTest, WithNoScannerStartsFindsNothingAndStopsCleanly) {
    ASSERT_NE(kit_.driverName("Quindle"), 0);
    EXPECT_EQ(kit_.driverName(""), 0);

    std::atomic<int> attached{0};
    // The counter is declared outside the loop, so the pointer in this table stays good through
    // both rounds, up to the last uninit.
    WDU_EVENT_TABLE events{&onAttach, &onDetach, nullptr, &attached};
    for (int round = 0; round < 2; ++round) {  // a second open after a close works
        WDU_DRIVER_HANDLE driver = nullptr;
        ASSERT_EQ(kit_.init(&driver, kScannerMatches, 4, &events, "", WD_ACKNOWLEDGE), KVD_STATUS_SUCCESS);
        ASSERT_NE(driver, nullptr);
        EXPECT_EQ(attached.load(), 0) << "a scanner is attached to the test machine";

        WDU_DRIVER_HANDLE second = nullptr;
        // Any failure status will do here. The first handle must stay usable, as the rest of the
        // round works with it.
        EXPECT_NE(kit_.init(&second, kScannerMatches, 4, &events, "", WD_ACKNOWLEDGE), KVD_STATUS_SUCCESS)
            << "one open kit per process";

        // Handles the kit never gave out, the transport's invalid one included.
        for (WDU_DEVICE_HANDLE unknown : {reinterpret_cast<WDU_DEVICE_HANDLE>(1), reinterpret_cast<WDU_DEVICE_HANDLE>(-1)}) {
            // A vendor read with opcode 1, value 0 and index 0. The last two bytes are wLength,
            // low byte first: 4, 0 is 4, the size of data.
            uint8_t setup[8] = {0xC0, 1, 0, 0, 0, 0, 4, 0};
            uint8_t data[4] = {};
            // Starts at a non-zero value so that the check for 0 proves the failed transfer wrote
            // the count.
            uint32_t moved = 99;
            EXPECT_EQ(kit_.transfer(unknown, 0, 1, 0, data, sizeof data, &moved, setup, 100),
                      KVD_STATUS_DEVICE_NOT_FOUND);
            EXPECT_EQ(moved, 0u);
            WDU_DEVICE* info = nullptr;
            EXPECT_EQ(kit_.getDeviceInfo(unknown, &info), KVD_STATUS_DEVICE_NOT_FOUND);
            EXPECT_EQ(info, nullptr);
            EXPECT_EQ(kit_.resetPipe(unknown, 0x81), KVD_STATUS_DEVICE_NOT_FOUND);
        }
        kit_.cancelTransfers(driver);  // nothing in flight: harmless
        kit_.uninit(driver);
    }
    // Runs after the last uninit, so the status text must be available without an open kit.
    EXPECT_STREQ(kit_.stat2Str(KVD_STATUS_TIMEOUT), "Time-out expired");
}

TEST_F(KvdriverLibusbTest, OsEventsAreManualResetAndWaitInSeconds) {
    KVD_OS_EVENT event = nullptr;
    ASSERT_EQ(kit_.eventCreate(&event), KVD_STATUS_SUCCESS);
    // A wait of 0 only polls: an event that was never signalled gives a time-out at once.
    EXPECT_EQ(kit_.eventWait(event, 0), KVD_STATUS_TIMEOUT);
    kit_.eventSignal(event);
    EXPECT_EQ(kit_.eventWait(event, 0), KVD_STATUS_SUCCESS);
    // An event that reset itself would have been used up by the wait before, and this one would
    // time out.
    EXPECT_EQ(kit_.eventWait(event, 0), KVD_STATUS_SUCCESS) << "stays signalled";
    // Without the reset the timed wait below would return success at once.
    kit_.eventReset(event);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(kit_.eventWait(event, 1), KVD_STATUS_TIMEOUT);
    // If the argument 1 were taken as milliseconds, the wait would end far below this bound. 900
    // rather than 1000 leaves room for timer rounding.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
    kit_.eventClose(event);
}

}  // namespace
