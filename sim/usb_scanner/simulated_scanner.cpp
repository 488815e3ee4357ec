/*
 * Plays a scanner's two USB functions inside the process, with queues, device models and injected
 * faults behind each pipe. transfer() is the way in: it checks the arrival and the faults, then
 * either hands the data to the function's model or takes the next entry from a queue that models
 * and tests fill. A command's response is thus fetched by a separate read of the CommandResponse
 * pipe. mutex_ guards the shared state, and changed_ wakes readers blocked in waitFor(). Where
 * listenerMutex_ is needed as well it is taken first, and the listener runs with mutex_ released.
 */
#include "sim/usb_scanner/simulated_scanner.h"

#include <algorithm>
#include <cstring>

namespace sim {

namespace {
using Clock = std::chrono::steady_clock;
using kvmgr::usb::Ep0Response;
using kvmgr::usb::Ep0SetupPacket;

constexpr std::size_t indexOf(ScannerFunction f) { return f == ScannerFunction::TrackController ? 0 : 1; }
// The enum value is the index into halted and transactionErrors, so a new pipe needs kSimPipeCount
// raised with it.
constexpr std::size_t indexOf(SimPipe p) { return static_cast<std::size_t>(p); }

uint16_t productOf(ScannerFunction f) {
    return f == ScannerFunction::TrackController ? kvmgr::usb::kProductIdTrackController
                                                 : kvmgr::usb::kProductIdTeb;
}

// An absolute deadline lets waitFor() go back to sleep after an unrelated wake-up without
// lengthening the wait.
Clock::time_point deadlineAfter(uint32_t ms) { return Clock::now() + std::chrono::milliseconds(ms); }

// An armed fault with times left is spent by Pipes::queueResponse(), one per matching response,
// and removed when it reaches 0.
struct CommandFault {
    uint8_t opcode;
    uint8_t deviceResult;
    uint32_t times;
};

struct TimeoutFault {
    SimPipe pipe;
    // Without an opcode the fault matches any transfer on the pipe; with one, the transfer must
    // carry a setup packet whose bRequest equals it.
    std::optional<uint8_t> opcode;
    uint32_t times;
};
}  // namespace

// State of one function, read and written under mutex_. The queues outlive a detach and are
// emptied by the next attach.
struct SimulatedScanner::Function {
    bool attached = false;
    uint32_t serial = 0;
    uint16_t vendorId = kvmgr::usb::kVendorIdPrimary;
    std::deque<Ep0Response> responses;
    std::deque<BulkChunk> bulkIn;
    std::array<bool, kSimPipeCount> halted{};
    // Failures still to come per pipe. Each one also halts the pipe, so the next is not reached
    // before resetPipe().
    std::array<uint32_t, kSimPipeCount> transactionErrors{};
    std::vector<CommandFault> commandFaults;
    std::vector<TimeoutFault> timeoutFaults;
    // Responses with staleOpcode to be queued ahead of the next response that goes through Pipes;
    // then it drops to 0.
    uint32_t staleCount = 0;
    uint8_t staleOpcode = 0;
    bool holdResponses = false;

    // Leaves the attachment and both queues alone, so data already queued is still delivered.
    // staleOpcode may keep its value because it has no effect while staleCount is 0.
    void clearFaults() {
        halted.fill(false);
        transactionErrors.fill(0);
        commandFaults.clear();
        timeoutFaults.clear();
        staleCount = 0;
        holdResponses = false;
    }
};

// What a behaviour answers through, with the command faults applied on the
// way. Runs under the simulator's lock.
class SimulatedScanner::Pipes final : public ScannerPipes {
public:
    // A Pipes lives for one call and holds a plain reference to the function. Callers that serve
    // no command pass 0 as the opcode.
    Pipes(Function& f, uint8_t commandOpcode) : f_(f), opcode_(commandOpcode) {}

    // Queues any armed stale responses first, then the real one, with its result replaced if a
    // command fault matches. With staleCount 2 the host reads two answers to the other opcode
    // before its own.
    void queueResponse(const Ep0Response& response) override {
        if (!staleSent_ && f_.staleCount > 0) {
            Ep0Response stale{};
            stale.opcode = f_.staleOpcode;
            for (uint32_t i = 0; i < f_.staleCount; ++i) f_.responses.push_back(stale);
            f_.staleCount = 0;
        }
        staleSent_ = true;
        Ep0Response r = response;
        // Command faults apply to the answer of the current command, not to other responses a
        // model may queue along with it.
        if (r.opcode == opcode_) {
            for (auto it = f_.commandFaults.begin(); it != f_.commandFaults.end(); ++it) {
                if (it->opcode != r.opcode) continue;
                r.result = it->deviceResult;
                // The first matching fault is used up before a later one for the same opcode.
                // Armed with times 2, it alters two responses and is erased at the second; the
                // break must follow, since erase invalidates the iterator.
                if (--it->times == 0) f_.commandFaults.erase(it);
                break;
            }
        }
        f_.responses.push_back(r);
    }
    void queueBulkIn(BulkChunk chunk) override { f_.bulkIn.push_back(std::move(chunk)); }

private:
    Function& f_;
    uint8_t opcode_;
    bool staleSent_ = false;
};

SimulatedScanner& SimulatedScanner::instance() {
    // Never destroyed: the kit's thread and late transfers may outlive static
    // destruction at process exit.
    static SimulatedScanner* const scanner = new SimulatedScanner;
    return *scanner;
}

SimulatedScanner::SimulatedScanner()
    : functions_{std::make_unique<Function>(), std::make_unique<Function>()},
      track_(std::make_unique<TrackControllerModel>()),
      board_(std::make_unique<EndorserBoardModel>()) {}

// Defined here because destroying unique_ptr<Function> needs the complete type, which the header
// only declares.
SimulatedScanner::~SimulatedScanner() = default;

// Call with mutex_ held. The Function objects are never replaced, only assigned to, so a reference
// stays valid across a wait that releases the lock.
SimulatedScanner::Function& SimulatedScanner::function(ScannerFunction f) { return *functions_[indexOf(f)]; }
const SimulatedScanner::Function& SimulatedScanner::function(ScannerFunction f) const {
    return *functions_[indexOf(f)];
}
// Call with mutex_ held, and don't keep the reference past it: reset() replaces both models.
ScannerBehaviour& SimulatedScanner::behaviour(ScannerFunction f) {
    if (f == ScannerFunction::TrackController) return *track_;
    return *board_;
}

void SimulatedScanner::reset() {
    // detach() takes both mutexes itself, and they are not recursive, so it has to run before the
    // lock below.
    detach(ScannerFunction::TrackController);
    detach(ScannerFunction::EndorserBoard);
    std::lock_guard lock(mutex_);
    drivenByTest_ = true;
    // Ends a transfer that is drawing a document without the lock: it compares this counter when
    // it comes back.
    ++cancelGeneration_;
    ++resets_;
    // Assigned in place rather than reallocated, because a blocked transfer may still hold a
    // reference to the Function. nextSerial_ is not reset either, so a serial from before the
    // reset cannot match a later arrival.
    for (auto& f : functions_) {
        const uint32_t serial = f->serial;
        *f = Function{};
        f->serial = serial;
    }
    track_ = std::make_unique<TrackControllerModel>();
    board_ = std::make_unique<EndorserBoardModel>();
    log_.clear();
    faultWaitCapMs_ = kDefaultFaultWaitCapMs;
    changed_.notify_all();
}

// listenerMutex_ is held from the state change to the end of the listener, which keeps events in
// order. The listener must therefore not call attach(), detach() or the listener setters, which
// would lock it again; mutex_ is free, so arrival() can be called.
void SimulatedScanner::attach(ScannerFunction f, uint16_t vendorId) {
    std::lock_guard listenerLock(listenerMutex_);
    AttachEvent event{};
    {
        std::lock_guard lock(mutex_);
        drivenByTest_ = true;
        Function& fn = function(f);
        if (fn.attached) return;
        fn.attached = true;
        // Transfers that still name the previous serial now fail with kDeviceNotFound, even though
        // the function is attached again.
        fn.serial = nextSerial_++;
        fn.vendorId = vendorId;
        // A new arrival starts with empty, running pipes; armed faults stay.
        fn.responses.clear();
        fn.bulkIn.clear();
        fn.halted.fill(false);
        fn.holdResponses = false;
        event = {f, true, fn.serial, vendorId, productOf(f)};
    }
    if (listener_) listener_(event);
}

void SimulatedScanner::detach(ScannerFunction f) {
    std::lock_guard listenerLock(listenerMutex_);
    AttachEvent event{};
    {
        std::lock_guard lock(mutex_);
        drivenByTest_ = true;
        Function& fn = function(f);
        if (!fn.attached) return;
        fn.attached = false;
        event = {f, false, fn.serial, fn.vendorId, productOf(f)};
        // Wakes the blocked transfers, which see the function gone and return kDeviceNotFound.
        changed_.notify_all();
    }
    if (listener_) listener_(event);
}

bool SimulatedScanner::isAttached(ScannerFunction f) const {
    std::lock_guard lock(mutex_);
    return function(f).attached;
}

uint32_t SimulatedScanner::serialOf(ScannerFunction f) const {
    std::lock_guard lock(mutex_);
    return function(f).attached ? function(f).serial : 0;
}

TrackControllerState SimulatedScanner::trackController() const {
    std::lock_guard lock(mutex_);
    return track_->state;
}

EndorserBoardState SimulatedScanner::endorserBoard() const {
    std::lock_guard lock(mutex_);
    return board_->state;
}

void SimulatedScanner::setMemoryWord(uint32_t address, uint32_t value) {
    std::lock_guard lock(mutex_);
    // Creates the word if the address was not there yet.
    track_->state.memory[address] = value;
}

std::optional<uint32_t> SimulatedScanner::memoryWord(uint32_t address) const {
    std::lock_guard lock(mutex_);
    // find() rather than operator[], so that asking for an unset address does not create it.
    const auto it = track_->state.memory.find(address);
    if (it == track_->state.memory.end()) return std::nullopt;
    return it->second;
}

void SimulatedScanner::queueDocumentData(std::vector<uint8_t> data, Clock::time_point readyAt) {
    std::lock_guard lock(mutex_);
    BulkChunk chunk{std::move(data)};
    chunk.readyAt = readyAt;
    // Accepted while detached too, but the attach that follows empties the queue, so attach first
    // and queue afterwards.
    function(ScannerFunction::TrackController).bulkIn.push_back(std::move(chunk));
    changed_.notify_all();
}

// Applies the change and reports it under one lock, so no transfer sees the new paper without its
// event. The callback must not call the simulator's public methods, which would lock mutex_ again.
template <typename F>
void SimulatedScanner::changePaper(F&& change, bool buttonPressed) {
    std::lock_guard lock(mutex_);
    PaperPath& paper = track_->state.paper;
    change(paper);
    Pipes pipes(function(ScannerFunction::TrackController), 0);
    reportMachineStatus(paper, pipes, buttonPressed);
    changed_.notify_all();
}

void SimulatedScanner::loadHopper(std::vector<HopperDocument> documents) {
    changePaper([&](PaperPath& paper) {
        paper.hopper.assign(std::make_move_iterator(documents.begin()), std::make_move_iterator(documents.end()));
        paper.loadedByTest = true;
    });
}

void SimulatedScanner::addToHopper(HopperDocument document) {
    changePaper([&](PaperPath& paper) {
        paper.hopper.push_back(std::move(document));
        paper.loadedByTest = true;
    });
}

void SimulatedScanner::insertIdCard(HopperDocument card) {
    changePaper([&](PaperPath& paper) {
        paper.idCards.push_back(std::move(card));
        paper.loadedByTest = true;
    });
}

void SimulatedScanner::removeIdCards() {
    changePaper([](PaperPath& paper) { paper.idCards.clear(); });
}

void SimulatedScanner::pressStartStopButton() {
    // Nothing changes in the paper path; the button flag alone is passed to the report.
    changePaper([](PaperPath&) {}, true);
}

void SimulatedScanner::clearTrack() {
    changePaper([](PaperPath& paper) {
        paper.track.clear();
        paper.lengthsDue.clear();
    });
}

std::vector<PocketedDocument> SimulatedScanner::pockets() const {
    std::lock_guard lock(mutex_);
    return track_->state.paper.pockets;
}

// The entries as the scanner has them when it appears: a state, not a change,
// so nothing is reported.
void SimulatedScanner::loadEntriesAtKitStart(std::vector<HopperDocument> hopper, std::vector<HopperDocument> idCards) {
    std::lock_guard lock(mutex_);
    PaperPath& paper = track_->state.paper;
    // Entries a test has loaded win over the ones offered here, also when it loaded an empty
    // hopper.
    if (paper.loadedByTest) return;
    paper.hopper.assign(std::make_move_iterator(hopper.begin()), std::make_move_iterator(hopper.end()));
    paper.idCards.assign(std::make_move_iterator(idCards.begin()), std::make_move_iterator(idCards.end()));
    paper.reportedStatus = machineStatusBytes(paper);
}

void SimulatedScanner::queueResponse(ScannerFunction f, const Ep0Response& response) {
    std::lock_guard lock(mutex_);
    function(f).responses.push_back(response);
    changed_.notify_all();
}

void SimulatedScanner::failCommand(ScannerFunction f, uint8_t opcode, uint8_t deviceResult, uint32_t times) {
    // A count of 0 must not be armed: it is decremented before it is compared with 0, so it would
    // wrap to 4294967295 uses.
    if (times == 0) return;
    std::lock_guard lock(mutex_);
    function(f).commandFaults.push_back({opcode, deviceResult, times});
}

void SimulatedScanner::timeOutTransfers(ScannerFunction f, SimPipe pipe, uint32_t times,
                                        std::optional<uint8_t> opcode) {
    // Kept out for the same reason as in failCommand(): the decrement comes before the test for 0.
    if (times == 0) return;
    std::lock_guard lock(mutex_);
    function(f).timeoutFaults.push_back({pipe, opcode, times});
}

// Takes effect when a transfer starts. One already waiting on the pipe is not ended by it.
void SimulatedScanner::haltPipe(ScannerFunction f, SimPipe pipe) {
    std::lock_guard lock(mutex_);
    function(f).halted[indexOf(pipe)] = true;
}

void SimulatedScanner::transactionErrors(ScannerFunction f, SimPipe pipe, uint32_t count) {
    std::lock_guard lock(mutex_);
    // Replaces the count rather than adding to it, so 0 disarms the fault.
    function(f).transactionErrors[indexOf(pipe)] = count;
}

void SimulatedScanner::answerOtherOpcodesFirst(ScannerFunction f, uint32_t count, uint8_t otherOpcode) {
    std::lock_guard lock(mutex_);
    // Overwrites an earlier setting; a count of 0 disarms it.
    function(f).staleCount = count;
    function(f).staleOpcode = otherOpcode;
}

void SimulatedScanner::holdResponses(ScannerFunction f, bool hold) {
    std::lock_guard lock(mutex_);
    function(f).holdResponses = hold;
    // Needed for the release: a reader waiting for held responses tests its condition again only
    // when woken.
    changed_.notify_all();
}

void SimulatedScanner::setFaultWaitCapMs(uint32_t ms) {
    std::lock_guard lock(mutex_);
    // A fault that is already waiting keeps the deadline it started with.
    faultWaitCapMs_ = ms;
}

void SimulatedScanner::clearFaults() {
    std::lock_guard lock(mutex_);
    for (auto& f : functions_) f->clearFaults();
    changed_.notify_all();
}

// A transfer is logged when it finishes, so one still blocked is absent and the order is that of
// completion.
std::vector<TransferRecord> SimulatedScanner::transfers() const {
    std::lock_guard lock(mutex_);
    return {log_.begin(), log_.end()};
}

std::vector<Ep0SetupPacket> SimulatedScanner::setupPackets(ScannerFunction f) const {
    std::lock_guard lock(mutex_);
    std::vector<Ep0SetupPacket> packets;
    for (const auto& t : log_)
        if (t.function == f && t.pipe == SimPipe::Control) packets.push_back(t.setup);
    return packets;
}

void SimulatedScanner::clearTransfers() {
    std::lock_guard lock(mutex_);
    log_.clear();
}

bool SimulatedScanner::pipeHalted(ScannerFunction f, SimPipe pipe) const {
    std::lock_guard lock(mutex_);
    return function(f).halted[indexOf(pipe)];
}

std::size_t SimulatedScanner::pendingResponses(ScannerFunction f) const {
    std::lock_guard lock(mutex_);
    // Counts responses that are being held back as well.
    return function(f).responses.size();
}

bool SimulatedScanner::waitForBlockedTransfers(std::size_t count, uint32_t timeoutMs) {
    std::unique_lock lock(mutex_);
    // A transfer counts from its entry into waitFor(), but this thread gets the lock only once
    // that one sleeps or has left. A count seen here is thus of transfers that are really waiting.
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return blockedTransfers_ >= count; });
}

std::vector<AttachEvent> SimulatedScanner::setAttachListener(AttachListener listener) {
    std::lock_guard listenerLock(listenerMutex_);
    // With both locks held, no arrival can fall between installing the listener and listing the
    // functions present.
    std::lock_guard lock(mutex_);
    listener_ = std::move(listener);
    std::vector<AttachEvent> present;
    for (ScannerFunction f : {ScannerFunction::TrackController, ScannerFunction::EndorserBoard}) {
        const Function& fn = function(f);
        if (fn.attached) present.push_back({f, true, fn.serial, fn.vendorId, productOf(f)});
    }
    return present;
}

bool SimulatedScanner::claimStartup() {
    std::lock_guard lock(mutex_);
    // Both flags outlast reset(), so the answer is true at most once per simulator.
    if (startupClaimed_ || drivenByTest_) return false;
    startupClaimed_ = true;
    return true;
}

void SimulatedScanner::clearAttachListener() {
    // Waits for a listener call in progress, so after the return the old listener is no longer
    // running. Calling this from the listener itself would deadlock.
    std::lock_guard listenerLock(listenerMutex_);
    listener_ = nullptr;
}

std::optional<AttachEvent> SimulatedScanner::arrival(ScannerFunction f, uint32_t serial) const {
    std::lock_guard lock(mutex_);
    const Function& fn = function(f);
    if (!fn.attached || fn.serial != serial) return std::nullopt;
    return AttachEvent{f, true, fn.serial, fn.vendorId, productOf(f)};
}

void SimulatedScanner::cancelTransfers() {
    std::lock_guard lock(mutex_);
    // Waiters compare the counter with the value they saw on entry, so a cancel ends transfers in
    // progress and leaves later ones alone.
    ++cancelGeneration_;
    changed_.notify_all();
}

void SimulatedScanner::log(TransferRecord record) {
    // At the limit the oldest record makes room for the new one.
    if (log_.size() >= kTransferLogLimit) log_.pop_front();
    log_.push_back(std::move(record));
}

// Called with `lock` held and returns with it held, but releases it while sleeping, so callers
// must look at the queues afresh afterwards. Without a `ready` function the wait can end only in a
// time-out, a cancel or a removal.
uint32_t SimulatedScanner::waitFor(std::unique_lock<std::mutex>& lock, ScannerFunction f, uint32_t serial,
                                   Clock::time_point deadline, const std::function<bool()>& ready) {
    const uint64_t generation = cancelGeneration_;
    ++blockedTransfers_;
    changed_.notify_all();
    // Lowers the count on every return path. The caller's lock is still held at that point, so the
    // count stays guarded.
    struct Unblock {
        std::size_t& count;
        ~Unblock() { --count; }
    } unblock{blockedTransfers_};
    for (;;) {
        const Function& fn = function(f);
        // Removal is tested before cancel, and cancel before readiness, so data still queued does
        // not let a transfer to a removed device succeed.
        if (!fn.attached || fn.serial != serial) return kit_status::kDeviceNotFound;
        if (cancelGeneration_ != generation) return kit_status::kCancelled;
        if (ready && ready()) return kit_status::kSuccess;
        if (changed_.wait_until(lock, deadline) == std::cv_status::timeout) {
            // State may have changed between the time-out and getting the lock back, so the tests
            // are repeated in the same order. The document read relies on this when its deadline
            // is the moment the data becomes ready.
            if (!function(f).attached || function(f).serial != serial) return kit_status::kDeviceNotFound;
            if (cancelGeneration_ != generation) return kit_status::kCancelled;
            if (ready && ready()) return kit_status::kSuccess;
            return kit_status::kTimeout;
        }
    }
}

uint32_t SimulatedScanner::transfer(ScannerFunction f, uint32_t serial, SimPipe pipe, bool read, uint8_t* buffer,
                                    uint32_t size, uint32_t* transferred, const Ep0SetupPacket* setup,
                                    uint32_t timeoutMs) {
    if (transferred) *transferred = 0;
    std::unique_lock lock(mutex_);
    TransferRecord record{f, pipe, read, setup ? *setup : Ep0SetupPacket{}, size, 0, timeoutMs, 0, {}};
    // The one way to end a transfer: it sets the caller's count and logs the record. It moves the
    // record away, so it may run once per transfer and needs the lock held.
    auto finish = [&](uint32_t status, uint32_t count) {
        if (transferred) *transferred = count;
        record.status = status;
        record.transferred = count;
        log(std::move(record));
        return status;
    };

    Function& fn = function(f);
    if (!fn.attached || fn.serial != serial) return finish(kit_status::kDeviceNotFound, 0);
    if ((size != 0 && buffer == nullptr) || (pipe == SimPipe::Control && setup == nullptr))
        return finish(kit_status::kInvalidParameter, 0);
    // Bulk pipes have a fixed direction, so a read flag that disagrees is refused; the control
    // pipe goes either way.
    const bool pipeReads = pipe == SimPipe::DocumentData || pipe == SimPipe::CommandResponse;
    if (pipe != SimPipe::Control && read != pipeReads) return finish(kit_status::kInvalidParameter, 0);
    if (pipe == SimPipe::Control && !read) record.payload.assign(buffer, buffer + size);

    const std::size_t p = indexOf(pipe);
    // The halt is tested before the armed faults, so a stalled transfer uses none of them up. With
    // two transaction errors armed, the host sees an error, stalls until resetPipe(), a second
    // error, stalls until the next reset, and then normal service.
    if (fn.halted[p]) return finish(kit_status::kStall, 0);
    if (fn.transactionErrors[p] > 0) {
        --fn.transactionErrors[p];
        fn.halted[p] = true;
        return finish(kit_status::kTransactionError, 0);
    }
    for (auto it = fn.timeoutFaults.begin(); it != fn.timeoutFaults.end(); ++it) {
        if (it->pipe != pipe || (it->opcode && (!setup || setup->bRequest != *it->opcode))) continue;
        // Spent before the wait, because waitFor() releases the lock and clearFaults() may empty
        // the list meanwhile. The iterator is not used again.
        if (--it->times == 0) fn.timeoutFaults.erase(it);
        // The shorter of the two limits counts: a caller's 5000 ms under a cap of 50 ends after 50
        // ms.
        const uint32_t status =
            waitFor(lock, f, serial, deadlineAfter(std::min(timeoutMs, faultWaitCapMs_)), nullptr);
        return finish(status, 0);
    }

    switch (pipe) {
    case SimPipe::Control: {
        uint32_t count = 0;
        const uint32_t status = control(lock, f, serial, read, buffer, size, &count, *setup, timeoutMs);
        return finish(status, count);
    }
    case SimPipe::CommandResponse: {
        // The condition looks the function up at each test and covers both a hold and an empty
        // queue.
        const uint32_t status = waitFor(lock, f, serial, deadlineAfter(timeoutMs), [&] {
            return !function(f).holdResponses && !function(f).responses.empty();
        });
        if (status != kit_status::kSuccess) return finish(status, 0);
        Function& now = function(f);
        if (size < sizeof(Ep0Response)) {
            // The device sends more than the host asked for.
            now.responses.pop_front();
            now.halted[p] = true;
            return finish(kit_status::kBabble, 0);
        }
        std::memcpy(buffer, &now.responses.front(), sizeof(Ep0Response));
        now.responses.pop_front();
        return finish(kit_status::kSuccess, static_cast<uint32_t>(sizeof(Ep0Response)));
    }
    case SimPipe::DocumentData: {
        uint32_t status = waitFor(lock, f, serial, deadlineAfter(timeoutMs),
                                  [&] { return !function(f).bulkIn.empty(); });
        if (status != kit_status::kSuccess) return finish(status, 0);
        // Drawing may yield no chunks, or another entry to be drawn may be next, so this repeats
        // until the front holds plain data.
        while (function(f).bulkIn.front().drawn) {
            // A fed document: its data is drawn without the lock, so that the
            // test and the other pipes go on meanwhile. This pipe has one
            // reader; its data goes back to the front unless the scanner was
            // reset or removed meanwhile.
            const auto draw = std::move(function(f).bulkIn.front().drawn);
            function(f).bulkIn.pop_front();
            // Both counters are noted before unlocking, to tell afterwards whether a reset or a
            // cancel came in between.
            const uint64_t resets = resets_, cancels = cancelGeneration_;
            lock.unlock();
            std::vector<BulkChunk> chunks = draw();
            lock.lock();
            Function& again = function(f);
            // Pushed to the front in reverse to keep their order: chunks A and B ahead of a queued
            // C go in as B, then A, giving A, B, C.
            if (resets == resets_ && again.attached && again.serial == serial)
                for (auto it = chunks.rbegin(); it != chunks.rend(); ++it) again.bulkIn.push_front(std::move(*it));
            changed_.notify_all();
            // The chunks are already back in the queue here, so a cancelled read loses no data and
            // the next one finds it.
            if (cancels != cancelGeneration_) return finish(kit_status::kCancelled, 0);
            status = waitFor(lock, f, serial, deadlineAfter(timeoutMs), [&] { return !function(f).bulkIn.empty(); });
            if (status != kit_status::kSuccess) return finish(status, 0);
        }
        // A camera's lines are not there before the document has passed it.
        if (const Clock::time_point readyAt = function(f).bulkIn.front().readyAt; readyAt > Clock::now()) {
            // Nothing signals that the time has come, so the wait ends at readyAt itself. Data due
            // in 30 ms under a 100 ms time-out succeeds at 30; data due in 300 ms gives kTimeout
            // at 100 and stays queued.
            status = waitFor(lock, f, serial, std::min(deadlineAfter(timeoutMs), readyAt), [&] {
                return !function(f).bulkIn.empty() && !function(f).bulkIn.front().drawn &&
                       function(f).bulkIn.front().readyAt <= Clock::now();
            });
            if (status != kit_status::kSuccess) return finish(status, 0);
        }
        Function& now = function(f);
        BulkChunk chunk = std::move(now.bulkIn.front());
        now.bulkIn.pop_front();
        // One transfer carries one chunk. A smaller chunk makes a short read; a larger one is
        // dropped, not split, and halts the pipe.
        if (chunk.data.size() > size) {
            now.halted[p] = true;
            return finish(kit_status::kBabble, 0);
        }
        std::memcpy(buffer, chunk.data.data(), chunk.data.size());
        // Logged before the lock is released, since finish() writes to log_.
        const uint32_t done = finish(kit_status::kSuccess, static_cast<uint32_t>(chunk.data.size()));
        if (chunk.detachAfter) {
            // The device goes away with this transfer; a removal runs
            // without the simulator's lock.
            lock.unlock();
            detach(f);
        }
        return done;
    }
    case SimPipe::EndorsementOut: {
        // No wait has released the lock on this path, so fn is still the arrival checked above.
        Pipes pipes(fn, 0);
        behaviour(f).bulkOut(std::span<const uint8_t>(buffer, size), pipes);
        changed_.notify_all();
        return finish(kit_status::kSuccess, size);
    }
    }
    return finish(kit_status::kInvalidParameter, 0);
}

// Runs one command through the model while the caller keeps the lock, without waiting. What the
// model queues through Pipes is left for later transfers on the other pipes.
uint32_t SimulatedScanner::control(std::unique_lock<std::mutex>&, ScannerFunction f, uint32_t, bool read,
                                   uint8_t* buffer, uint32_t size, uint32_t* transferred, const Ep0SetupPacket& setup,
                                   uint32_t) {
    Function& fn = function(f);
    // In a USB setup packet the top bit of bmRequestType gives the direction: 0xC0 reads from the
    // device, 0x40 writes to it. With wLength 4, a read may offer an 8-byte buffer, but a write
    // must bring exactly 4 bytes.
    const bool setupReads = (setup.bmRequestType & 0x80) != 0;
    // The data stage is what the setup packet announces, in its direction.
    if (setupReads != read || size < setup.wLength || (!read && size != setup.wLength))
        return kit_status::kInvalidParameter;
    std::vector<uint8_t> in;
    Pipes pipes(fn, setup.bRequest);
    const std::span<const uint8_t> out =
        read ? std::span<const uint8_t>{} : std::span<const uint8_t>(buffer, setup.wLength);
    // A request the model refuses stalls, and the control pipe stays halted until resetPipe(). The
    // transferred count keeps the 0 the caller gave it.
    if (!behaviour(f).control(setup, out, in, pipes)) {
        fn.halted[indexOf(SimPipe::Control)] = true;
        return kit_status::kStall;
    }
    changed_.notify_all();
    if (read) {
        // The host gets no more than wLength bytes; a shorter answer gives a smaller count.
        const std::size_t n = std::min<std::size_t>(in.size(), setup.wLength);
        std::memcpy(buffer, in.data(), n);
        *transferred = static_cast<uint32_t>(n);
    } else {
        *transferred = setup.wLength;
    }
    return kit_status::kSuccess;
}

uint32_t SimulatedScanner::resetPipe(ScannerFunction f, uint32_t serial, SimPipe pipe) {
    std::lock_guard lock(mutex_);
    Function& fn = function(f);
    if (!fn.attached || fn.serial != serial) return kit_status::kDeviceNotFound;
    // Clears the halt alone. Queued data and armed faults remain, so the next transfer may fail
    // again.
    fn.halted[indexOf(pipe)] = false;
    return kit_status::kSuccess;
}

}  // namespace sim
