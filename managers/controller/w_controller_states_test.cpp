// The state machine over the stand-in command thread: state-change traces,
// the power-up and its events, the exception path and its LEDs, the LED
// method, getting ready after a device error, the reconnect replay, the
// mended waits and a shutdown in the middle of a track command.
#include <chrono>
#include <thread>

#include "interface/link/link_ids.h"
#include "interface/link/link_records.h"
#include "managers/controller/controller_test_fixture.h"
#include "managers/controller/usb/usb_protocol.h"

namespace kvmgr::testing {
namespace {

using namespace std::chrono_literals;

// A default-built reply passes for success. The error form sets result 2, the value that comes
// with an exception type and a secondary code.
ScriptedReply ok() { return {}; }
ScriptedReply deviceError(uint8_t type, uint8_t secondary) { return {TcResult{2, type, secondary}, {}}; }

// Tests drive the machine in one of two ways. Either they call RunCurrentState themselves through
// stepTo, so each pass can be checked on its own, or startThread loops it in the background and
// they poll with the waitFor helpers. The two must not be mixed at the same time, because both
// would run handlers on one controller. What the machine did is then read back from the recorded
// events, the command ids and the trace lines.
class StateMachineTest : public ControllerFixture {
protected:
    StateMachineTest() {
        EXPECT_TRUE(controller_->CreateStateMachineThread(nullptr));
        // Power-up writes QuindleCfg.ini into this directory, which the power-up test later reads
        // back.
        std::filesystem::create_directories(root_ / "Quindle" / "HVE");
        commandThread();
    }
    // Joins before thread_ is destroyed, since destroying a joinable std::thread ends the process.
    // It also runs before the fixture's own members go away, which the loop still uses.
    ~StateMachineTest() override { stopThread(); }

    // Builds a zeroed method record with the id in its first four bytes, little-endian, and hands
    // it to the controller. The method is only queued here; a later pass of the state machine acts
    // on it. The assertion in this void helper leaves the helper, not the calling test.
    void post(int id, int16_t ledState = 0) {
        // At least 8 bytes are allocated, so storing the four-byte id stays inside the buffer
        // however small the method's record is.
        std::vector<uint8_t> record(std::max<std::size_t>(zqlink::methodRecordSize(id), 8), 0);
        wire::storeLe32(record.data(), static_cast<uint32_t>(id));
        if (id == zqlink::M_SETLED)
            std::memcpy(record.data() + offsetof(zqlink::MethodSetLed, ledState), &ledState, 2);
        ASSERT_EQ(controller_->postMethod(record.data(), record.size()), PostResult::Posted);
    }
    uint32_t state() const { return controller_->m_State.load(); }
    // Runs handlers one pass at a time until the state is reached.
    void stepTo(uint32_t target, int passes = 20) {
        // If the target is already the current state, no handler runs at all. A limit of 1
        // therefore proves that a single pass is enough for the transition, while the default of
        // 20 only guards against a machine that never arrives.
        for (int i = 0; i < passes && state() != target; ++i) controller_->RunCurrentState();
        ASSERT_EQ(state(), target) << StateNameOf(state());
    }
    // Forcing POWERED_OFF first lets a test call this again from whatever state it was left in, as
    // the exception-path test does for each of its cases.
    void powerUp() {
        controller_->TransitionState(ST_TC_POWERED_OFF);
        post(zqlink::M_POWERUP);
        stepTo(ST_TC_IDLE);
    }
    std::vector<uint32_t> eventIds() const {
        // The loop thread may be adding events while a test reads them, so the list is copied
        // under the peers' lock.
        std::lock_guard<std::mutex> guard(peers_.lock);
        std::vector<uint32_t> ids;
        for (const auto& e : peers_.events) ids.push_back(e.id());
        return ids;
    }
    void clearEvents() {
        std::lock_guard<std::mutex> guard(peers_.lock);
        peers_.events.clear();
    }
    std::size_t count(uint32_t tc) const {
        std::size_t n = 0;
        // Each comparison adds 0 or 1, so n ends as the number of commands sent with this id.
        // Tests take the count before and after a step and compare the difference, which keeps
        // commands from power-up out of the result.
        for (uint32_t id : commands_->commandIds()) n += id == tc;
        return n;
    }
    // Keeps the new trace lines that contain " To ", the mark of a state change. Tests that need
    // an exact number of lines call newLines() beforehand and drop its result, so that only later
    // transitions are left.
    std::vector<std::string> stateTraces() {
        std::vector<std::string> out;
        for (const std::string& line : newLines())
            if (line.find(" To ") != std::string::npos) out.push_back(line);
        return out;
    }
    void startThread() {
        // The loop of RunStateMachine, from the state the test left.
        if (state() == 0) controller_->TransitionState(ST_TC_POWERED_OFF);
        // RunCurrentState returns false once the machine is to end, which is what lets stopThread
        // join.
        thread_ = std::thread([this] {
            while (controller_->RunCurrentState()) {
            }
        });
    }
    void stopThread() {
        // A test may already have joined the thread, or never have started it; in both cases the
        // destructor's call returns here.
        if (!thread_.joinable()) return;
        platform::setEvent(shutdown_);
        thread_.join();
    }
    // Succeeds as soon as at least n events with the id are on record, including any recorded
    // before the call. Clear the events first when only new ones should count.
    bool waitForEvent(uint32_t id, std::size_t n = 1, std::chrono::milliseconds limit = 10s) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (peers_.eventsWithId(id).size() >= n) return true;
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }
    // Samples the state every 2 ms, so a state that is passed through faster can be missed. Wait
    // only for states in which the machine rests or is held by a slow command.
    bool waitForState(uint32_t target, std::chrono::milliseconds limit = 10s) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (state() == target) return true;
            std::this_thread::sleep_for(2ms);
        }
        return false;
    }
    // The event is reached by name alone, so the test needs no handle from the controller. Callers
    // set the flags in connection_ first, because the handler may wake and read them as soon as
    // the event is set.
    void setNamed(std::string_view name) {
        platform::Handle event = platform::createEvent(false, false, name);
        platform::setEvent(event);
    }

    std::thread thread_;
};

TEST_F(StateMachineTest, TransitionsAreTracedAndRememberOnlyRealStatesBelow27OutsideAReplay) {
    controller_->TransitionState(ST_TC_POWERED_OFF);
    controller_->TransitionState(ST_TC_IDLE);
    controller_->TransitionState(ST_TC_GETTING_READY);
    // What is remembered is the state being left: moving from IDLE to GETTING_READY stores IDLE.
    EXPECT_EQ(controller_->m_RememberedState, ST_TC_IDLE);
    controller_->TransitionState(ST_TC_EXCEPTION);
    controller_->TransitionState(ST_TC_READY);
    EXPECT_EQ(controller_->m_RememberedState, ST_TC_GETTING_READY);  // 30 is not remembered
    // READY would qualify by its number, but with the replay flag set, leaving it for 99 must not
    // overwrite the remembered state.
    controller_->ReplayingStates = 1;
    controller_->TransitionState(99);
    EXPECT_EQ(controller_->m_RememberedState, ST_TC_GETTING_READY);
    const auto lines = stateTraces();
    // Six calls give six lines. Even the step to the unnamed state 99 is traced, and the replay
    // flag does not silence the trace.
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_NE(lines[0].find("UNKNOWN To ST_TC_POWERED_OFF"), std::string::npos);
    EXPECT_NE(lines[4].find("ST_TC_EXCEPTION To ST_TC_READY"), std::string::npos);
    EXPECT_NE(lines[5].find("ST_TC_READY To UNKNOWN"), std::string::npos);
    // 27 has no name although states on both sides of it do, so the name lookup must cope with
    // gaps in the numbering.
    EXPECT_EQ(StateNameOf(27), "UNKNOWN");
    EXPECT_EQ(StateNameOf(42), "ST_TC_RECEIPT_WAIT_DOC_COMPLETE");
}

TEST_F(StateMachineTest, PowerUpLoadsQueriesWritesTheFittedFileAndReportsInOrder) {
    // The script sees the raw command, whose first four bytes are its id. Only the three queries
    // get data; other commands receive a default reply, which counts as success.
    commands_->setScript([](const std::vector<uint8_t>& c) {
        ScriptedReply r;
        if (wire::loadLe32(c.data()) == static_cast<uint32_t>(TcId::TC_GET_MACHINE_CAPABILITIES)) {
            r.data.assign(99, 0);
            r.data[fitted::kCapEndorser] = 1;
            r.data[fitted::kCapRatedSpeed] = 120;
            r.data[fitted::kCapMachineType] = 1;
            // Only the eight characters are copied. The zeros from assign that follow them end the
            // string.
            std::memcpy(r.data.data() + fitted::kCapSerial, "SIM-0001", 8);
        }
        if (wire::loadLe32(c.data()) == static_cast<uint32_t>(TcId::TC_GET_MACHINE_FEATURES)) {
            r.data.assign(256, 0);
            r.data[fitted::kFeatStackerPockets] = 2;
            r.data[fitted::kFeatHopperCapacity] = 80;
        }
        // Version 4.7.9 of 24.06.15, initialised, build word 0x0121.
        if (wire::loadLe32(c.data()) == static_cast<uint32_t>(TcId::TC_GET_REVISION))
            r.data = {4, 7, 9, 24, 6, 15, 0, 0x21, 0x01};
        return r;
    });
    powerUp();
    {
        std::lock_guard<std::mutex> guard(peers_.lock);
        // The first three bytes are the version as sent, and the fourth is the low byte of the
        // build word: 0x0121 arrives as 0x21, 0x01, and 0x21 is kept.
        EXPECT_EQ(peers_.flashVersion, (std::array<uint8_t, 4>{4, 7, 9, 0x21}));
    }
    // The order matters as much as the content: progress events come first, then CONNECTED with
    // the device's details, and POWEREDUP last.
    EXPECT_EQ(eventIds(), (std::vector<uint32_t>{zqlink::E_POWERINGUP, zqlink::E_POWERINGUP, zqlink::E_POWERINGUP,
                                                 zqlink::E_CONNECTED, zqlink::E_POWEREDUP}));
    EXPECT_EQ(count(static_cast<uint32_t>(TcId::TC_XFER_FILE)), 2u);  // firmware and logic
    EXPECT_GE(count(static_cast<uint32_t>(TcId::TC_GET_REVISION)), 2u);
    const std::string cfg = (root_ / "Quindle" / "HVE" / "QuindleCfg.ini").string();
    // Without this the reads below could be answered from cached values and not from the file just
    // written. The default of -1 makes a missing key fail the comparison.
    platform::ini::clearCache();
    EXPECT_EQ(platform::ini::getInt("ACTUAL", "StackerPockets", -1, cfg), 2);
    EXPECT_EQ(platform::ini::getInt("ACTUAL", "EndorserFitted", -1, cfg), 1);
    EXPECT_EQ(platform::ini::getInt("ACTUAL", "MaxDocsPerMinute", -1, cfg), 120);
    EXPECT_EQ(std::string(controller_->m_SerialNumber), "SIM-0001");
    const auto connected = peers_.eventsWithId(zqlink::E_CONNECTED);
    ASSERT_EQ(connected.size(), 1u);
    zqlink::EventConnected event;
    std::memcpy(&event, connected[0].bytes.data(), sizeof event);
    EXPECT_EQ(event.numPockets, 2);
    EXPECT_STREQ(event.serialNumber[0], "SIM-0001");
    const auto up = peers_.eventsWithId(zqlink::E_POWEREDUP);
    EXPECT_EQ(wire::loadLe16(up[0].bytes.data() + 4), 2);
}

TEST_F(StateMachineTest, AFailedDownloadRetriesThroughTheExceptionPathBackToPoweringUp) {
    int failures = 1;
    // The short-circuit means the counter drops only for file transfers. With failures at 1, the
    // first transfer is refused and every later one succeeds.
    commands_->setScript([&failures](const std::vector<uint8_t>& c) {
        if (wire::loadLe32(c.data()) == static_cast<uint32_t>(TcId::TC_XFER_FILE) && failures-- > 0)
            return deviceError(16, 20);
        return ok();
    });
    controller_->TransitionState(ST_TC_POWERED_OFF);
    post(zqlink::M_POWERUP);
    stepTo(ST_TC_POWERING_UP);
    controller_->RunCurrentState();  // the attempt fails and raises
    EXPECT_TRUE(traced("WCONTROLLER:  Lanvet Bootloader failed to load on powerup"));
    stepTo(ST_TC_EXCEPTION);
    // The pending state is where the exception path returns to. Here it is POWERING_UP, so the
    // whole attempt is repeated, this time with downloads that succeed.
    EXPECT_EQ(controller_->m_PendingState, ST_TC_POWERING_UP);
    stepTo(ST_TC_IDLE);
    const auto ids = eventIds();
    // One failure gives exactly one pair of exception events; the successful retry adds no further
    // pair.
    EXPECT_EQ(std::count(ids.begin(), ids.end(), zqlink::E_EXCEPTIONINPROGRESS), 1);
    EXPECT_EQ(std::count(ids.begin(), ids.end(), zqlink::E_EXCEPTIONCOMPLETE), 1);
    EXPECT_EQ(ids.back(), zqlink::E_POWEREDUP);
}

TEST_F(StateMachineTest, TheExceptionPathRunsThirtyTwentyNineThirtyOneAndBackWithItsLeds) {
    struct Case {
        uint32_t code;
        std::size_t ledCommands;  // exception in progress and completed
    };
    // An ordinary code sends one LED command when the exception starts and one when it completes,
    // hence 2. The other two codes follow the same states and send the same events but leave the
    // LEDs alone.
    for (const Case c : {Case{0x1630009, 2}, Case{kExcHopperEmpty, 0}, Case{kExcNoLedChange, 0}}) {
        SCOPED_TRACE(c.code);
        powerUp();
        clearEvents();
        newLines();
        const std::size_t before = count(static_cast<uint32_t>(TcId::TC_SET_USER_LEDS));
        controller_->SetException(c.code, kExceptionDeviceTrack, kAppExceptionDefault);
        // A limit of one pass for each step pins the route: EXCEPTION, WAIT_TRACK_CLEAR,
        // EXCEPTION_COMPLETE and back to IDLE, with no extra pass in between.
        stepTo(ST_TC_EXCEPTION, 1);
        stepTo(ST_TC_WAIT_TRACK_CLEAR, 1);
        stepTo(ST_TC_EXCEPTION_COMPLETE, 1);
        stepTo(ST_TC_IDLE, 1);
        EXPECT_EQ(eventIds(), (std::vector<uint32_t>{zqlink::E_EXCEPTIONINPROGRESS, zqlink::E_EXCEPTIONCOMPLETE}));
        EXPECT_EQ(count(static_cast<uint32_t>(TcId::TC_SET_USER_LEDS)) - before, c.ledCommands);
        // The path must leave neither an exception record nor a pending state behind. A record
        // that stayed would cause the next exception to be dropped.
        EXPECT_EQ(exceptionCode(), 0u);
        EXPECT_EQ(controller_->m_PendingState, 0u);
        const auto lines = stateTraces();
        ASSERT_EQ(lines.size(), 4u);
        EXPECT_NE(lines[0].find("ST_TC_IDLE To ST_TC_EXCEPTION"), std::string::npos);
        EXPECT_NE(lines[3].find("ST_TC_EXCEPTION_COMPLETE To ST_TC_IDLE"), std::string::npos);
    }
}

TEST_F(StateMachineTest, EqualSetLedMethodsSendOneCommandAndAnyOtherStateIsSentAsTwo) {
    powerUp();
    const std::size_t before = count(static_cast<uint32_t>(TcId::TC_SET_USER_LEDS));
    // Both methods ask for 7, which is sent to the device as 2. The first pass sends the command;
    // the second finds the LEDs already in that state and sends nothing, so the count rises by 1.
    post(zqlink::M_SETLED, 7);
    post(zqlink::M_SETLED, 7);
    controller_->RunCurrentState();
    controller_->RunCurrentState();
    ASSERT_EQ(count(static_cast<uint32_t>(TcId::TC_SET_USER_LEDS)) - before, 1u);
    EXPECT_EQ(commands_->commands().back()[8], 2);
    EXPECT_EQ(controller_->m_UserLeds, 2);
    EXPECT_EQ(state(), ST_TC_IDLE);
}

TEST_F(StateMachineTest, ADeviceErrorWhileConfiguringGivesTheExceptionPathThenReady) {
    int failures = 1;
    // Only the first TC_CONFIGURE_MACHINE fails, so the second attempt after the exception path
    // reaches READY.
    commands_->setScript([&failures](const std::vector<uint8_t>& c) {
        if (wire::loadLe32(c.data()) == static_cast<uint32_t>(TcId::TC_CONFIGURE_MACHINE) && failures-- > 0)
            return deviceError(16, 9);
        return ok();
    });
    powerUp();
    clearEvents();
    startThread();
    post(zqlink::M_READYTOPROCESS);
    ASSERT_TRUE(waitForEvent(zqlink::E_READYTOPROCESS));
    // READYING appears once, although getting ready is entered again after the exception.
    EXPECT_EQ(eventIds(), (std::vector<uint32_t>{zqlink::E_READYING, zqlink::E_EXCEPTIONINPROGRESS,
                                                 zqlink::E_EXCEPTIONCOMPLETE, zqlink::E_READYTOPROCESS}));
    // The event and the state are checked separately, because seeing the event does not prove that
    // the transition has already been made.
    ASSERT_TRUE(waitForState(ST_TC_READY));
    // Idle and power down wind it back.
    post(zqlink::M_IDLE);
    // Each method is posted only after the previous one has reported its event, so it meets the
    // machine in the state that accepts it.
    ASSERT_TRUE(waitForEvent(zqlink::E_IDLE));
    post(zqlink::M_POWERDOWN);
    ASSERT_TRUE(waitForEvent(zqlink::E_POWEREDDOWN));
    EXPECT_TRUE(waitForState(ST_TC_POWERED_OFF));
}

TEST_F(StateMachineTest, MtrIsEnteredAndLeftFromIdle) {
    powerUp();
    clearEvents();
    post(zqlink::M_MTRENTER);
    stepTo(ST_TC_MTR, 1);
    EXPECT_EQ(controller_->m_bNormalisation, 0);
    post(zqlink::M_READYTOPROCESS);  // waits for the way back to IDLE
    // Posted second but handled first. Each method has its own semaphore, so READYTOPROCESS stays
    // pending while the MTR state answers only to the exit, and IDLE then picks it up on the next
    // pass.
    post(zqlink::M_MTREXIT);
    stepTo(ST_TC_IDLE, 1);
    stepTo(ST_TC_GETTING_READY, 1);
    EXPECT_EQ(eventIds(), (std::vector<uint32_t>{zqlink::E_MTRENTERED, zqlink::E_MTREXITED, zqlink::E_READYING}));
}

TEST_F(StateMachineTest, ADetachInReadyReconnectsWithOnlyConnectedSeenAndReplayTraces) {
    powerUp();
    post(zqlink::M_READYTOPROCESS);
    stepTo(ST_TC_READY);
    clearEvents();
    newLines();
    startThread();
    // Both flags are set before the event, so the handler that wakes already finds the device
    // gone.
    connection_.attached = false;
    connection_.wasDetached = true;
    setNamed(usb::kEventDeviceDetach);
    ASSERT_TRUE(waitForState(ST_TC_TRACK_DISCONNECTED));
    // A detach is reported as a complete exception first, and DISCONNECTED follows only when that
    // path has ended.
    EXPECT_EQ(eventIds(), (std::vector<uint32_t>{zqlink::E_EXCEPTIONINPROGRESS, zqlink::E_EXCEPTIONCOMPLETE,
                                                 zqlink::E_DISCONNECTED}));
    ExceptionBytes bytes;
    // The event is held as plain bytes, so the code is located by its offset in the record and
    // copied out before it is converted.
    std::memcpy(bytes.data(),
                peers_.eventsWithId(zqlink::E_EXCEPTIONINPROGRESS)[0].bytes.data() +
                    offsetof(zqlink::EventExceptionInProgress, exceptionCode),
                bytes.size());
    EXPECT_EQ(exceptionCodeFromBytes(bytes), kExcTrackDetached);
    clearEvents();
    connection_.attached = true;
    setNamed(usb::kEventDeviceAttach);
    ASSERT_TRUE(waitForEvent(zqlink::E_CONNECTED));
    ASSERT_TRUE(waitForState(ST_TC_READY));
    // Gives a stray event time to arrive. The replay walks the machine back to READY, and without
    // this pause a late READYING or READYTOPROCESS could slip past the check below.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(eventIds(), (std::vector<uint32_t>{zqlink::E_CONNECTED}));
    // The loop has to be finished before the traces and m_RememberedState are read from this
    // thread.
    stopThread();
    bool replayTraced = false;
    for (const std::string& line : stateTraces())
        replayTraced = replayTraced || line.find("ST_TC_GETTING_READY To ST_TC_READY") != std::string::npos;
    EXPECT_TRUE(replayTraced);
    EXPECT_EQ(controller_->ReplayingStates.load(), 0);
    // The replay passes through other states, yet the one remembered at the detach is still in
    // place afterwards.
    EXPECT_EQ(controller_->m_RememberedState, ST_TC_READY);
}

TEST_F(StateMachineTest, AnExpectedButAbsentBoardKeepsPowerUpOutOfIdle) {
    writeDeviceIni("[Devices]\nTebBoardExpected=1\n");
    startThread();
    post(zqlink::M_POWERUP);
    // Waiting for a second exception shows that the machine keeps retrying and failing, and has
    // not merely failed to reach IDLE yet.
    ASSERT_TRUE(waitForEvent(zqlink::E_EXCEPTIONINPROGRESS, 2));
    EXPECT_NE(state(), ST_TC_IDLE);
    EXPECT_TRUE(peers_.eventsWithId(zqlink::E_POWEREDUP).empty());
    EXPECT_TRUE(peers_.eventsWithId(zqlink::E_DISCONNECTED).size() >= 1);
}

TEST_F(StateMachineTest, AnInvalidUsbSpeedWaitsForTheDisconnect) {
    controller_->TransitionState(ST_TC_POWERING_UP);
    controller_->SetException(kInvalidUsbSpeed, kExceptionDeviceDefault, kAppExceptionDefault);
    stepTo(ST_TC_EXCEPTION, 1);
    // A failed download returns to POWERING_UP; this code does not. Its path ends in a wait for
    // the device to be unplugged.
    EXPECT_EQ(controller_->m_PendingState, ST_TC_WAIT_TRK_DISCONNECTED);
    stepTo(ST_TC_WAIT_TRK_DISCONNECTED, 3);
    connection_.wasDetached = true;
    setNamed(usb::kEventDeviceDetach);
    stepTo(ST_TC_TRACK_DISCONNECTED, 1);
}

TEST_F(StateMachineTest, TrackClearAndExceptionCompleteAlwaysMoveOn) {
    powerUp();
    controller_->TransitionState(ST_TC_WAIT_TRACK_CLEAR);  // nothing set: back to READY
    controller_->RunCurrentState();
    EXPECT_EQ(state(), ST_TC_READY);
    // Entering this state from READY stores READY as the remembered state. With m_PendingState at
    // 0 the handler falls back to it.
    controller_->TransitionState(ST_TC_EXCEPTION_COMPLETE);  // no pending state: the remembered one
    controller_->RunCurrentState();
    EXPECT_EQ(state(), ST_TC_READY);
}

TEST_F(StateMachineTest, ShutdownEndsTheThreadInsideATrackCommand) {
    powerUp();
    // Set only after power-up, so the first slow command is one sent while getting ready.
    commands_->setScript([](const std::vector<uint8_t>&) {
        ScriptedReply r;
        r.delayMs = 1500;  // a scanner that stopped answering
        return r;
    });
    startThread();
    post(zqlink::M_READYTOPROCESS);
    ASSERT_TRUE(waitForState(ST_TC_GETTING_READY));
    // Lets the loop get into the command, so that the stop arrives while a reply is outstanding.
    std::this_thread::sleep_for(50ms);
    const auto start = std::chrono::steady_clock::now();
    controller_->stopStateMachine();
    thread_.join();
    // The reply takes 1500 ms, so ending in under 500 ms is possible only if the pending command
    // is cancelled and not waited out. The count below confirms a single cancel.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
    EXPECT_EQ(connection_.cancels.load(), 1);
}

// The entry waits (22, 24, 25): which entries each one waits for.
struct EntryCase {
    uint32_t state;
    uint8_t hopper, card;  // the entry flags that leave this wait's entry empty
};
// In the two single-entry waits the other entry is marked as filled, which shows that the wait
// looks only at its own.
constexpr EntryCase kEmptyEntries[] = {{ST_TC_WAIT_HOPPER_NOT_EMPTY, 0, 1},
                                       {ST_TC_WAIT_ID_CARD_NOT_EMPTY, 1, 0},
                                       {ST_TC_WAIT_HOPPER_OR_ID_CARD_NOT_EMPTY, 0, 0}};

// Puts the machine straight into one of the three entry waits with chosen sensor flags, without
// running the states that normally lead there. Each test then makes single passes and checks where
// the wait goes.
class EntryWaitTest : public StateMachineTest {
protected:
    void enter(const EntryCase& c, uint8_t compensated = 1) {
        // The tests loop over several states on one controller, so an exception or pending state
        // from the previous round has to be removed first.
        controller_->ClearException();
        controller_->m_PendingState = 0;
        controller_->m_bDocsInHopper = c.hopper;
        controller_->m_bIdCardPresent = c.card;
        controller_->m_bSensorsCompensated = compensated;
        controller_->TransitionState(c.state);
        newLines();
    }
};

TEST_F(EntryWaitTest, AnIgnoredExceptionIsClearedSoALaterDeviceErrorTakesTheExceptionPath) {
    constexpr uint32_t kDeviceError = 0x1630009;
    for (const EntryCase& c : kEmptyEntries) {
        SCOPED_TRACE(c.state);
        enter(c);
        controller_->SetException(kExcHopperEmpty, kExceptionDeviceTrack, kAppExceptionDefault);
        controller_->RunCurrentState();
        EXPECT_EQ(state(), c.state);
        EXPECT_EQ(exceptionCode(), 0u);
        // Once the sensors need compensating again an exception is not ignored;
        // had the first record stayed, this one would be tossed unseen.
        controller_->m_bSensorsCompensated = 0;
        // True means that the exception was recorded, which requires the earlier, ignored one to
        // have been cleared.
        EXPECT_TRUE(controller_->SetException(kDeviceError, kExceptionDeviceTrack, kAppExceptionDefault));
        controller_->RunCurrentState();
        EXPECT_EQ(state(), ST_TC_EXCEPTION);
        EXPECT_EQ(exceptionCode(), kDeviceError);
        // The path returns to the start-button wait and not to the entry wait that was
        // interrupted.
        EXPECT_EQ(controller_->m_PendingState, ST_TC_WAIT_START_BUTTON);
    }
}

TEST_F(EntryWaitTest, ADetachAfterAnIgnoredExceptionIsTakenAtOnceEvenWithTheEntryEmpty) {
    for (const EntryCase& c : kEmptyEntries) {
        SCOPED_TRACE(c.state);
        enter(c);
        controller_->SetException(kExcNoLedChange, kExceptionDeviceTrack, kAppExceptionDefault);
        controller_->RunCurrentState();
        ASSERT_EQ(exceptionCode(), 0u);
        connection_.wasDetached = true;
        setNamed(usb::kEventDeviceDetach);
        controller_->RunCurrentState();
        EXPECT_EQ(state(), ST_TC_EXCEPTION);
        EXPECT_EQ(exceptionCode(), kExcTrackDetached);
        EXPECT_EQ(controller_->m_PendingState, ST_TC_TRACK_DISCONNECTED);
        // The detach's wake-up was spent: the path runs on to the disconnect.
        stepTo(ST_TC_TRACK_DISCONNECTED, 3);
        // Back to attached for the next round; otherwise the next wait would find a detach before
        // the test has raised one.
        connection_.wasDetached = false;
    }
}

TEST_F(EntryWaitTest, TheTimeOutReturnsToTheStartButtonWaitOnceFilledAndPollsOnlyUncompensated) {
    struct Case {
        uint32_t state;
        uint8_t hopper, card;
        bool filled;
    };
    // Each wait is tried with its entry filled and with it empty. The combined wait accepts either
    // entry, so only 0/0 keeps it waiting.
    for (const Case c : {Case{ST_TC_WAIT_HOPPER_NOT_EMPTY, 1, 0, true}, Case{ST_TC_WAIT_HOPPER_NOT_EMPTY, 0, 1, false},
                         Case{ST_TC_WAIT_ID_CARD_NOT_EMPTY, 0, 1, true}, Case{ST_TC_WAIT_ID_CARD_NOT_EMPTY, 1, 0, false},
                         Case{ST_TC_WAIT_HOPPER_OR_ID_CARD_NOT_EMPTY, 1, 0, true},
                         Case{ST_TC_WAIT_HOPPER_OR_ID_CARD_NOT_EMPTY, 0, 1, true},
                         Case{ST_TC_WAIT_HOPPER_OR_ID_CARD_NOT_EMPTY, 0, 0, false}}) {
        SCOPED_TRACE(::testing::Message() << c.state << " hopper " << int{c.hopper} << " card " << int{c.card});
        for (const uint8_t compensated : {uint8_t{1}, uint8_t{0}}) {
            enter({c.state, c.hopper, c.card}, compensated);
            const std::size_t polls = count(static_cast<uint32_t>(TcId::TC_GET_MACHINE_STATUS));
            controller_->RunCurrentState();
            // Nothing is posted, so the pass runs into its time-out. With hopper 0 and card 1 the
            // hopper wait stays put, sending one status query if uncompensated and none if
            // compensated. With hopper 1 it moves on and sends no query in either case.
            EXPECT_EQ(state(), c.filled ? ST_TC_WAIT_START_BUTTON : c.state);
            EXPECT_EQ(count(static_cast<uint32_t>(TcId::TC_GET_MACHINE_STATUS)) - polls,
                      !c.filled && compensated == 0 ? 1u : 0u);
        }
    }
}

TEST_F(EntryWaitTest, AReadStartIsHandedOnWhenFilledAndRaisesItsOperatorExceptionWhenEmpty) {
    struct Case {
        EntryCase empty;
        uint32_t code;
        const char* text;
    };
    const Case cases[] = {
        {kEmptyEntries[0], kExcHopperEmpty, "st_tc_WaitHopperNotEmpty: ReadStart method received while hopper empty"},
        {kEmptyEntries[1], 0x800800, "st_tc_WaitIdCardNotEmpty: ReadStart method received while ID Card empty"},
        {kEmptyEntries[2], 0x800800,
         "st_tc_WaitHopperOrIdCardNotEmpty: ReadStart method received while both entries empty"}};
    const platform::Handle& readStart = controller_->methodSemaphore(zqlink::M_READSTART);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.empty.state);
        enter({c.empty.state, 1, 1});
        post(zqlink::M_READSTART);
        controller_->RunCurrentState();
        EXPECT_EQ(state(), ST_TC_WAIT_START_BUTTON);
        // The entry wait took the semaphore and gave it back for the start-button wait. This check
        // takes it once more, so the empty half below starts with nothing pending.
        EXPECT_EQ(platform::waitOne(readStart, 0), platform::kWaitObject0);  // released again
        EXPECT_EQ(exceptionCode(), 0u);

        enter(c.empty);
        clearEvents();
        post(zqlink::M_READSTART);
        controller_->RunCurrentState();
        EXPECT_EQ(state(), ST_TC_EXCEPTION);
        EXPECT_EQ(exceptionCode(), c.code);
        EXPECT_EQ(controller_->m_PendingState, ST_TC_WAIT_START_BUTTON);
        EXPECT_TRUE(traced(c.text));
        // The operator exception reaches the application and the path ends in
        // the start-button wait.
        stepTo(ST_TC_WAIT_START_BUTTON, 3);
        EXPECT_EQ(eventIds(), (std::vector<uint32_t>{zqlink::E_EXCEPTIONINPROGRESS, zqlink::E_EXCEPTIONCOMPLETE}));
        // With the entry empty the read start is used up. Had it been handed on, the start-button
        // wait would begin reading without a document.
        EXPECT_EQ(platform::waitOne(readStart, 0), platform::kWaitTimeout);
    }
}

TEST(FittedConfigurationTest, AutomaticUvSettingsResolveByBuildAndTheGreyByteFollows) {
    struct Case {
        uint16_t build;
        uint8_t machineType;
        uint8_t frontUv, grey;
    };
    // Build 4 resolves the automatic front setting to 1, builds 36 and 200 to 0, and machine types
    // 1 and 2 give the same result. Grey is requested in each case but survives only where front
    // UV resolves to 0.
    for (const Case c : {Case{4, 1, 1, 0}, Case{36, 1, 0, 1}, Case{36, 2, 0, 1}, Case{200, 1, 0, 1}, Case{200, 2, 0, 1}}) {
        FittedInputs in;
        in.firmwareBuild = c.build;
        in.machineType = c.machineType;
        in.uvFront = kAutomaticSetting;
        in.uvRear = kAutomaticSetting;
        in.grey300Dpi = 1;
        const FittedConfiguration f = BuildFittedConfiguration(in);
        EXPECT_EQ(f.frontUv, c.frontUv) << c.build;
        // The inputs are resolved in place, so the automatic rear setting now reads 0 in the
        // caller's own struct.
        EXPECT_EQ(in.uvRear, 0);
        EXPECT_EQ(f.grey300Dpi, c.grey) << c.build;
        EXPECT_EQ(f.frontUvBmp, 0u);  // as reported: automatic
    }
}

}  // namespace
}  // namespace kvmgr::testing
