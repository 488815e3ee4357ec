/*
 * Checks the client side of the link to the device manager, then its trace file and its method and
 * event state table. The ClientLinkTest cases open a device through the fixture and talk to a fake
 * manager, which collects the method records sent to it and posts event records back. Callbacks
 * and blocked senders run on other threads, so these cases poll atomic counters or sleep briefly
 * before they check a result. The later tests build ClientTrace and ClientStateMachine directly
 * and need no open device.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "interface/link/link_ids.h"
#include "interface/link/link_records.h"
#include "interface/prandek_state.h"
#include "interface/testing/prandek_fixture.h"
#include "interface/trk_comms.h"
#include "interface/zqocxctl.h"

namespace {

using namespace zqlink;
using namespace std::chrono_literals;

// Atomic because the callback can run on another thread than the test that reads it. It outlives
// each test, so SetUp zeroes it.
std::atomic<int> machineDeadCalls{0};
void onMachineDead(PrandekHandle*) { ++machineDeadCalls; }

std::atomic<int> poweredUpCalls{0};
void onPoweredUp(PrandekHandle*) { ++poweredUpCalls; }

// Polls up to 1000 times with 10 ms between, about 10 seconds in all. The last call to done()
// decides the result, so a condition that comes true during the final sleep still counts.
bool waitUntil(const std::function<bool()>& done) {
    for (int i = 0; i < 1000 && !done(); ++i) std::this_thread::sleep_for(10ms);
    return done();
}

class ClientLinkTest : public PrandekFixture {
protected:
    // A fatal failure here keeps the test body from running, so the tests may use control_ without
    // a null check. The control object is fetched only after open() has succeeded.
    void SetUp() override {
        PrandekFixture::SetUp();
        ASSERT_TRUE(open());
        // Value initialisation leaves every callback null except the two these tests count.
        ZQCallbackTable table{};
        table.size = sizeof table;
        table.MachineDead = onMachineDead;
        table.PoweredUp = onPoweredUp;
        ZQSetCallBacks(handle_, &table);
        machineDeadCalls = 0;
        poweredUpCalls = 0;
        control_ = prandek::control();
        ASSERT_NE(control_, nullptr);
    }

    // POWERED OFF -> POWERING UP -> IDLE, through the manager's event.
    void powerUp() {
        control_->PowerUp();
        // The power-up record has to reach the fake manager before the event that answers it is
        // posted.
        ASSERT_TRUE(fakemgr::control().waitForMethods(1, 10s));
        ASSERT_TRUE(fakemgr::control().postEvent(fakemgr::eventRecord(E_POWEREDUP, eventReadSize(E_POWEREDUP))));
        // The counter has to be exactly 1, so a test can use this helper once, starting from the
        // zero set in SetUp.
        ASSERT_TRUE(waitUntil([] { return poweredUpCalls.load() == 1; }));
        ASSERT_EQ(control_->Comms().States().State(), kClientIdle);
        // Discards the power-up record, so that a later waitForMethods counts just the test's own
        // methods.
        fakemgr::control().takeMethods();
    }

    // Serves as a small legal method for filling the ring. Its record is 10 bytes long, as
    // EachMethodTakesItsRecordSize checks.
    void sendSetLed() {
        MethodSetLed block{};
        control_->SendMethodWData(&block, M_SETLED);
    }

    // Borrowed from the library in SetUp and not deleted here.
    CZqocxCtrl* control_ = nullptr;
};

// Compares three lengths: 528 bytes for power-up, 10 for a method with a small data block and 4
// for one that is sent as a bare id.
TEST_F(ClientLinkTest, EachMethodTakesItsRecordSize) {
    control_->Properties().setText(zq::PropertyId::pupSorterIdentifier, "SORTER-1");
    control_->PowerUp();
    ASSERT_TRUE(fakemgr::control().waitForMethods(1, 10s));
    std::vector<fakemgr::Record> methods = fakemgr::control().takeMethods();
    ASSERT_EQ(methods.size(), 1u);
    ASSERT_EQ(methods[0].size(), 528u);
    MethodPowerUp powerUp{};
    // Copying the bytes into a real struct avoids reading the buffer through a pointer of another
    // type. The size is asserted first.
    std::memcpy(&powerUp, methods[0].data(), sizeof powerUp);
    EXPECT_EQ(powerUp.id, static_cast<uint32_t>(M_POWERUP));
    EXPECT_STREQ(powerUp.sorterIdentifier, "SORTER-1");
    EXPECT_EQ(powerUp.baseNetworkPortNumber, 50001);
    // Sending power-up makes this process the owner of the link. The test for unknown event ids
    // expects 0 here once the machine is dead.
    EXPECT_EQ(control_->Comms().OwnerProcessId(), static_cast<int64_t>(::getpid()));

    ASSERT_TRUE(fakemgr::control().postEvent(fakemgr::eventRecord(E_POWEREDUP, eventReadSize(E_POWEREDUP))));
    // Waiting for the callback makes sure both methods below are sent after power-up has ended.
    ASSERT_TRUE(waitUntil([] { return poweredUpCalls.load() == 1; }));
    sendSetLed();
    control_->SendMethod(M_GETCONFIG);
    // The earlier takeMethods emptied the list, so the two records awaited are M_SETLED and
    // M_GETCONFIG.
    ASSERT_TRUE(fakemgr::control().waitForMethods(2, 10s));
    methods = fakemgr::control().takeMethods();
    EXPECT_EQ(methods[0].size(), 10u);
    EXPECT_EQ(recordId(methods[0].data()), M_SETLED);
    EXPECT_EQ(methods[1].size(), 4u);
}

// The ring has ten slots and holds nine waiting records, so one slot stays free. The tenth send
// must block, neither failing nor overwriting a record, until the manager reads again.
TEST_F(ClientLinkTest, AFullMethodRingHoldsTheSenderUntilTheManagerReads) {
    powerUp();
    ZqLinkBlock* link = control_->Comms().LinkView();
    // The expected indexes are relative to this one, because the power-up method has already moved
    // it.
    const uint32_t start = link->methodWriteIndex;

    fakemgr::control().setReadMethods(false);
    for (int i = 0; i < 9; ++i) sendSetLed();
    // Written by the sending thread while this one reads it, hence atomic.
    std::atomic<bool> tenthSent{false};
    std::thread tenth([&] {
        sendSetLed();
        tenthSent = true;
    });
    // Gives the tenth sender time to reach the full ring; without the pause the flag could be
    // false merely because the thread had not started.
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(tenthSent.load());  // nine records wait: the ring is full
    // The blocked sender has not advanced the index. With start at 1, nine sends give (1 + 9) % 10
    // = 0, and the tenth later brings it back to 1.
    EXPECT_EQ(link->methodWriteIndex, (start + 9) % kRingSlots);

    // Reading has to resume before the join, which would otherwise wait for a sender that never
    // gets room.
    fakemgr::control().setReadMethods(true);
    tenth.join();
    ASSERT_TRUE(fakemgr::control().waitForMethods(10, 10s));
    EXPECT_EQ(link->methodWriteIndex, (start + 10) % kRingSlots);
    // Waiting for room is not taken for a dead machine.
    EXPECT_EQ(machineDeadCalls.load(), 0);

    // Index 9 wraps to 0.
    while (link->methodWriteIndex != 9) sendSetLed();
    sendSetLed();
    EXPECT_EQ(link->methodWriteIndex, 0u);
}

// Shutdown has to wake a sender that waits for room, since no reader will free a slot for it here.
TEST_F(ClientLinkTest, ASenderBlockedOnAFullRingIsReleasedByShutdown) {
    powerUp();
    fakemgr::control().setReadMethods(false);
    for (int i = 0; i < 9; ++i) sendSetLed();
    std::thread blocked([&] { sendSetLed(); });
    // Lets the thread block on the full ring first, so that the shutdown meets a waiting sender.
    std::this_thread::sleep_for(100ms);
    prandek::state().threadManager->BroadcastShutdown();
    blocked.join();  // ends instead of waiting for room forever
    // Read without polling: the callback must have run by the time the blocked send has returned.
    EXPECT_EQ(machineDeadCalls.load(), 1);
}

// Each id must raise MachineDead once. The client is not powered up again between rounds, so from
// the second id on this also checks that the callback still comes when the state is already
// machine dead.
TEST_F(ClientLinkTest, EventIdsOutsideTheTableAreTheMachineDying) {
    for (uint32_t id : {60u, 0x8000u, 48u, 0u}) {
        machineDeadCalls = 0;
        ASSERT_TRUE(fakemgr::control().postEvent(fakemgr::eventRecord(id)));
        ASSERT_TRUE(waitUntil([] { return machineDeadCalls.load() == 1; })) << id;
        EXPECT_EQ(control_->Comms().States().State(), kClientMachineDead);
        EXPECT_EQ(control_->Properties().getLong(zq::PropertyId::tTrackState), kTrackMachineDead);
        EXPECT_EQ(control_->Comms().OwnerProcessId(), 0);
    }
}

TEST_F(ClientLinkTest, TracesGoToZQOcxTxtUnderTheTraceBase) {
    // The trace base of the USB device is the write folder's "Quindle".
    std::filesystem::create_directories(writeFolder_ / "Quindle" / "Traces");
    ClientTrace& trace = control_->Comms().TraceFile();
    // The Traces folder has to exist by now; TestAccess returns false without it, as
    // LineCounterAndRotation checks.
    ASSERT_TRUE(trace.TestAccess());
    for (int i = 0; i < 3; ++i) trace.Trace("line");

    std::ifstream file(writeFolder_ / "Quindle" / "Traces" / "ZQOcx.txt");
    std::string line;
    // Matches padded seconds with three decimals, then a two-digit line counter with no separator:
    // "12.34501" reads as 12.345 and 01. getline strips only the line feed, so the carriage return
    // remains and must be matched.
    const std::regex format(R"( *\d+\.\d{3}\d{2}\tline\r)");
    int lines = 0;
    while (std::getline(file, line)) {
        EXPECT_TRUE(std::regex_match(line, format)) << line;
        ++lines;
    }
    EXPECT_EQ(lines, 3);
}

// ---------------------------------------------------------------------------

TEST(ClientTraceTest, LineCounterAndRotation) {
    // The process id keeps concurrent runs apart, and remove_all clears what an earlier run with
    // the same id may have left.
    const auto folder = std::filesystem::temp_directory_path() / ("zqocx_" + std::to_string(::getpid()));
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder / "Traces");
    ClientTrace trace;

    trace.SetBase(folder.string());
    ASSERT_TRUE(trace.TestAccess());
    // Three lines in one millisecond carry 01, 02, 03; the counter restarts
    // with the next millisecond.
    trace.Trace("a");
    trace.Trace("b");
    trace.Trace("c");
    std::ifstream file(folder / "Traces" / "ZQOcx.txt");
    std::string content((std::istreambuf_iterator<char>(file)), {});
    std::smatch match;
    ASSERT_TRUE(std::regex_search(content, match, std::regex(R"((\d{2})\tc\r\n$)")));
    const int third = std::stoi(match[1]);
    // A range, because the millisecond may change between the lines: the counter of "c" is 3 if it
    // never does, 2 if it changes just before "b" and 1 if just before "c".
    EXPECT_GE(third, 1);
    EXPECT_LE(third, 3);

    // Past 1,000,000 bytes the file becomes "ZQOcxOld.txt".
    {
        std::ofstream big(folder / "Traces" / "ZQOcx.txt", std::ios::binary | std::ios::trunc);
        // Fills the file to exactly the limit. The stream closes at the end of this block, so all
        // bytes are written before the next trace line takes the file past 1,000,000.
        big << std::string(1000000, 'x');
    }
    trace.Trace("over");
    // The rename follows the write that crosses the limit, so "over" ends up in the old file, and
    // no current file exists until the next line.
    EXPECT_FALSE(std::filesystem::exists(folder / "Traces" / "ZQOcx.txt"));
    EXPECT_GT(std::filesystem::file_size(folder / "Traces" / "ZQOcxOld.txt"), 1000000u);
    trace.Trace("fresh");
    EXPECT_LT(std::filesystem::file_size(folder / "Traces" / "ZQOcx.txt"), 100u);
    std::filesystem::remove_all(folder);

    // No trace folder: no file, no failure.
    ClientTrace none;
    // The whole folder was removed above, so this base does not exist, and the last check makes
    // sure Trace did not create it.
    none.SetBase((folder / "absent").string());
    EXPECT_FALSE(none.TestAccess());
    none.Trace("nothing");
    EXPECT_FALSE(std::filesystem::exists(folder));
}

// ---------------------------------------------------------------------------

struct LegalityCase {
    uint32_t state;
    int readCompletes;  // E_DOCREADCOMPLETE events to answer
    int method;
    // In the rows below, 0 is a refusal, 1 is allowed with the state kept and 2 is allowed with a
    // change of state.
    int result;
    // Compared with the state after the read-complete events, which can move it themselves:
    // kClientFlowing with one event is already kClientReadComplete when M_ACCEPT is checked.
    uint32_t stateAfter;
    const char* message;
};

class ClientStateMachineTest : public ::testing::TestWithParam<LegalityCase> {};

TEST_P(ClientStateMachineTest, Legality) {
    const LegalityCase& c = GetParam();
    ClientStateMachine states;
    states.SetState(c.state);
    int32_t code = 0;
    for (int i = 0; i < c.readCompletes; ++i) states.StateForEvent(E_DOCREADCOMPLETE, &code);
    // Left uninitialised, so CheckMethod must write an empty string even when it allows the
    // method.
    char message[300];
    EXPECT_EQ(states.CheckMethod(c.method, message, sizeof message, &code), c.result);
    EXPECT_EQ(states.State(), c.stateAfter);
    EXPECT_STREQ(message, c.message);
}

// The counters matter as well as the state: M_ACCEPT is refused in kClientReadComplete when no
// read-complete event was counted. Ids 0 and 99 have no name, so their message starts with blanks.
INSTANTIATE_TEST_SUITE_P(
    Table, ClientStateMachineTest,
    ::testing::Values(
        LegalityCase{kClientPoweredOff, 0, M_POWERUP, 2, kClientPoweringUp, ""},
        LegalityCase{kClientReadyToProcess, 0, M_POWERDOWN, 0, kClientReadyToProcess,
                     "M_POWERDOWN method illegal during state READY TO PROCESS"},
        LegalityCase{kClientIdle, 0, M_READYTOPROCESS, 2, kClientReadying, ""},
        LegalityCase{kClientReadyToProcess, 0, M_STARTFLOW, 2, kClientFlowing, ""},
        LegalityCase{kClientReadComplete, 0, M_ACCEPT, 0, kClientReadComplete,
                     "M_ACCEPT method illegal when no outstanding Read Complete Events"},
        LegalityCase{kClientFlowing, 1, M_ACCEPT, 1, kClientReadComplete, ""},
        LegalityCase{kClientFlowing, 1, M_DOCREJECT, 2, kClientRemoveFromView2, ""},
        LegalityCase{kClientFlowing, 0, M_PROCESSDOC, 0, kClientFlowing,
                     "M_PROCESSDOC method illegal when no outstanding Read Complete Events"},
        LegalityCase{kClientPoweredOff, 0, M_MTRENTER, 2, kClientMtrTcpMode, ""},
        LegalityCase{kClientIdle, 0, M_MTRENTER, 2, kClientMtr, ""},
        LegalityCase{kClientMtrTcpMode, 0, M_MTREXIT, 1, kClientMtrTcpMode, ""},
        LegalityCase{kClientMtr, 0, M_MTREXIT, 2, kClientIdle, ""},
        LegalityCase{kClientMtrTcpMode, 0, M_MTRCOMMANDBINARY, 0, kClientMtrTcpMode,
                     "M_MTRCOMMANDBINARY method illegal during state MTR TCP MODE"},
        LegalityCase{kClientIdle, 0, M_DUMPTRACE, 0, kClientIdle, "M_DUMPTRACE method illegal during state IDLE"},
        LegalityCase{kClientMachineDead, 0, M_POWERUP, 0, kClientMachineDead,
                     "M_POWERUP method illegal during state MACHINE DEAD"},
        LegalityCase{kClientPoweringUp, 0, M_POWERDOWN, 0, kClientPoweringUp,
                     "M_POWERDOWN method illegal during state POWERING UP"},
        LegalityCase{kClientGoingIdle, 0, M_DOCCOMPLETEACK, 1, kClientGoingIdle, ""},
        LegalityCase{kClientMakeReadyToFlow, 0, M_MAKEREADYTOFLOWTERMINATE, 1, kClientMakeReadyToFlow, ""},
        LegalityCase{kClientReadyToProcess, 0, M_READNVMBLOCK, 1, kClientReadyToProcess, ""},
        LegalityCase{kClientIdle, 0, 0, 0, kClientIdle, "  method illegal during state IDLE"},
        LegalityCase{kClientIdle, 0, 99, 0, kClientIdle, "  method illegal during state IDLE"}),
    [](const ::testing::TestParamInfo<LegalityCase>& param) {
        // The row index keeps the names unique, as GoogleTest requires, because several rows test
        // the same method.
        std::string name = std::to_string(param.index) + "_method" + std::to_string(param.param.method);
        return name;
    });

TEST(ClientStateMachineEvents, CountersAndExceptions) {
    ClientStateMachine states;
    int32_t code = 0;
    char message[300];

    // Accept moves a read-complete count to an accepted one, process uses it.
    states.SetState(kClientFlowing);
    EXPECT_EQ(states.StateForEvent(E_DOCREADCOMPLETE, &code), 2);
    EXPECT_EQ(states.CheckMethod(M_ACCEPT, message, sizeof message, &code), 1);
    EXPECT_EQ(states.ReadCompletePending(), 0u);
    EXPECT_EQ(states.AcceptedPending(), 1u);
    EXPECT_EQ(states.CheckMethod(M_PROCESSDOC, message, sizeof message, &code), 1);
    EXPECT_EQ(states.AcceptedPending(), 0u);
    // Ready-to-process clears both counters.
    states.StateForEvent(E_DOCREADCOMPLETE, &code);
    // Ready-to-process is legal from idle, so the machine is put there before the method is
    // checked.
    states.SetState(kClientIdle);
    states.CheckMethod(M_READYTOPROCESS, message, sizeof message, &code);
    EXPECT_EQ(states.ReadCompletePending(), 0u);

    // An exception is shown, never stored: its completion brings back the
    // track state from before.
    states.SetState(kClientFlowing);
    // The result 2 comes with a new track code in code, although State() does not change.
    EXPECT_EQ(states.StateForEvent(E_EXCEPTIONINPROGRESS, &code), 2);
    EXPECT_EQ(code, kTrackException);
    EXPECT_EQ(states.State(), kClientFlowing);
    EXPECT_EQ(states.StateForEvent(E_EXCEPTIONCOMPLETE, &code), 2);
    EXPECT_EQ(code, kTrackFlowing);

    // MTR entered from the TCP mode stays there; its exit powers off.
    states.SetState(kClientMtrTcpMode);
    states.StateForEvent(E_MTRENTERED, &code);
    EXPECT_EQ(states.State(), kClientMtrTcpMode);
    states.StateForEvent(E_MTREXITED, &code);
    EXPECT_EQ(states.State(), kClientPoweredOff);
    // The same exit event leads to idle from here, so the mode that was entered decides where the
    // exit ends.
    states.SetState(kClientMtr);
    states.StateForEvent(E_MTREXITED, &code);
    EXPECT_EQ(states.State(), kClientIdle);

    // Ids outside the table change nothing.
    EXPECT_EQ(states.StateForEvent(255, &code), 1);
    // A negative id must be caught as well as one that is too large.
    EXPECT_EQ(states.StateForEvent(-5, &code), 1);
    EXPECT_EQ(states.State(), kClientIdle);
}

}  // namespace
