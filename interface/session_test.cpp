// A whole two-document session through the exports against the fake manager:
// the methods the manager gets and the callbacks the application gets.
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "interface/link/link_ids.h"
#include "interface/link/link_records.h"
#include "interface/prandek_state.h"
#include "interface/testing/open_device.h"
#include "interface/zqocxctl.h"
#include "zq/zq.h"

namespace {

using namespace zqlink;
using prandek_test::callbacks;

// Guards the list below, which the hook fills from inside a callback.
std::mutex seenLock;
std::vector<std::string> codeLinesSeen;

// Runs inside the read complete callback, while the properties describe the current document. The
// properties are set before ZQDocProcess, which sends them. Document ids 1 and 2 give the DINs 101
// and 102 checked below.
void answerDocument(PrandekHandle* handle) {
    // 96 characters and the terminator; one byte less would cut a full code line.
    char codeLine[97] = {};
    getZQrRdr1CodeLine(handle, codeLine, sizeof codeLine);
    {
        std::lock_guard<std::mutex> guard(seenLock);
        codeLinesSeen.push_back(codeLine);
    }
    setZQpAppDocDIN(handle, 100 + getZQrRdrDocId(handle));
    setZQpStkPocket(handle, 1);
    ZQDocAccept(handle);
    ZQDocProcess(handle);
}

using Session = prandek_test::OpenDevice;

TEST_F(Session, TwoDocuments) {
    // The script and the hook must be in place before the first command, since the events follow
    // without further help from the test.
    fakemgr::scriptTwoDocumentSession();
    prandek_test::setHook("DocReadComplete", answerDocument);
    auto& fake = fakemgr::control();

    ASSERT_EQ(ZQPowerUp(handle_), 0);
    ASSERT_TRUE(callbacks().waitFor("PoweredUp"));
    ASSERT_EQ(ZQGoReadyToProcess(handle_), 0);
    ASSERT_TRUE(callbacks().waitFor("ReadyToProcess"));
    ASSERT_EQ(ZQFlowStart(handle_, 0), 0);
    // Checked straight after the call: starting the flow changes the state without waiting for an
    // event.
    EXPECT_EQ(getZQtTrackState(handle_), 5);
    ASSERT_TRUE(callbacks().waitFor("DocComplete", 2));
    // Nine methods are power up, ready, start flow and then accept, process and acknowledge for
    // each document. Waiting for the ninth keeps the stop from being recorded ahead of the last
    // acknowledge.
    ASSERT_TRUE(fake.waitForMethods(9, std::chrono::milliseconds(5000)));
    ASSERT_EQ(ZQFlowStop(handle_), 0);
    ASSERT_TRUE(callbacks().waitFor("FlowStopped"));
    ASSERT_EQ(ZQGoIdle(handle_), 0);
    ASSERT_TRUE(callbacks().waitFor("Idle"));
    ASSERT_EQ(ZQPowerDown(handle_), 0);
    ASSERT_TRUE(callbacks().waitFor("PoweredDown"));
    EXPECT_EQ(getZQtTrackState(handle_), 1);

    std::vector<int> ids;
    std::vector<int32_t> dins;
    for (const auto& m : fake.takeMethods()) {
        ids.push_back(recordId(m.data()));
        if (recordId(m.data()) == M_PROCESSDOC) {
            MethodProcessDoc block;
            // Copied out because the recorded bytes need not be aligned for the struct.
            std::memcpy(&block, m.data(), sizeof block);
            dins.push_back(block.appDocDin);
        }
    }
    EXPECT_EQ(ids, (std::vector<int>{M_POWERUP, M_READYTOPROCESS, M_STARTFLOW, M_ACCEPT, M_PROCESSDOC,
                                     M_DOCCOMPLETEACK, M_ACCEPT, M_PROCESSDOC, M_DOCCOMPLETEACK, M_STOPFLOW, M_IDLE,
                                     M_POWERDOWN}));
    EXPECT_EQ(dins, (std::vector<int32_t>{101, 102}));
    // The list is exact and ordered, so it also covers callbacks that were never waited for, such
    // as "PoweringUp" and "Readying".
    EXPECT_EQ(callbacks().take(),
              (std::vector<std::string>{"PoweringUp", "PoweredUp", "Readying", "ReadyToProcess", "DocReadComplete",
                                        "DocImageComplete", "DocComplete", "DocReadComplete", "DocImageComplete",
                                        "DocComplete", "FlowStopped", "Idle", "PoweredDown"}));
    EXPECT_EQ(codeLinesSeen, (std::vector<std::string>{"<1>", "<2>"}));
    EXPECT_EQ(getZQcAppDocDIN(handle_), 102);
}

TEST_F(Session, RefusedFlowStartLeavesTheTrackStateAndSetsTheLastError) {
    // Powered off: M_STARTFLOW is illegal.
    ASSERT_EQ(ZQFlowStart(handle_, 0), 0);
    // The call returned 0 although the method was refused: the refusal shows only in the last
    // error, the callback and the unchanged state.
    EXPECT_EQ(getZQtTrackState(handle_), 1);
    EXPECT_EQ(ZQGetLastError(), ZQ_RESULT_BAD_ARGUMENT);
    ASSERT_TRUE(callbacks().waitFor("StateException"));
    std::lock_guard<std::mutex> guard(prandek_test::stateExceptionLock);
    // The three callback arguments joined by bars: state, method and message.
    EXPECT_EQ(prandek_test::stateExceptions.back(),
              "POWERED OFF|M_STARTFLOW|M_STARTFLOW method illegal during state POWERED OFF");
}

TEST_F(Session, PowerMethodsFromANonOwnerAreRefusedAndTheOwnerStays) {
    // Another process owns the device.
    auto* control = prandek::control();
    ASSERT_NE(control, nullptr);
    // Done after the open. Process id 1 cannot be the test's own, so the device counts as owned by
    // someone else.
    control->Comms().SetOwnerProcessId(1);
    ASSERT_EQ(ZQPowerUp(handle_), 0);
    ASSERT_EQ(ZQPowerDown(handle_), 0);
    // Each of the two refused calls must raise its own callback.
    ASSERT_TRUE(callbacks().waitFor("StateException", 2));
    EXPECT_EQ(control->Comms().OwnerProcessId(), 1);
    EXPECT_EQ(getZQtTrackState(handle_), 1);
    // A refused method must not reach the manager at all.
    EXPECT_TRUE(fakemgr::control().takeMethods().empty());
    const auto names = callbacks().take();
    EXPECT_EQ(std::count(names.begin(), names.end(), "MachineDead"), 0);
    std::lock_guard<std::mutex> guard(prandek_test::stateExceptionLock);
    ASSERT_EQ(prandek_test::stateExceptions.size(), 2u);
    // Compares 11 + 1 + 9 + 1 = 22 characters, state and method with their bars, and leaves the
    // message wording open.
    EXPECT_EQ(prandek_test::stateExceptions[0].substr(0, 22), "POWERED OFF|M_POWERUP|");
    EXPECT_EQ(prandek_test::stateExceptions[1].substr(0, 24), "POWERED OFF|M_POWERDOWN|");
}

}  // namespace
