/*
 * Joins the USB transport, the state machine, the track commands, the code-line readers and the
 * image processing into one controller behind ControllerInterface. prepare comes first: it builds
 * the parts over queues, semaphores and a shutdown event borrowed from the setup, and wires them
 * to each other with callbacks. startThreads then creates the controller's own threads, while
 * worker rows and the track-command loop run on whichever thread calls runWorker and
 * TrackCommandThread. Reports go the other way, from the controller through LinkPeers to the
 * application link, the status monitor and the statistics client. Most other entry points give an
 * empty, zero or false answer until prepare has built the controller.
 */
#include "managers/controller/usb_controller.h"

#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>

#include "managers/controller/buf_que_mgr.h"
#include "managers/controller/commands/device_opcodes.h"
#include "managers/controller/document_events.h"
#include "managers/controller/track_command_runner.h"
#include "managers/controller/inter_thread_semaphores.h"
#include "managers/controller/stand_in_workers.h"
#include "managers/controller/usb/doc_data_thread.h"
#include "managers/controller/usb/usb_transport.h"
#include "managers/controller/w_controller.h"
#include "managers/controller/buffer_item_header.h"
#include "managers/imaging/alt_threshold_list.h"
#include "managers/imaging/image_memory.h"
#include "managers/imaging/image_processing.h"
#include "managers/imaging/image_track_hooks.h"
#include "managers/readers/endorser_services.h"
#include "managers/readers/reader_track_hooks.h"
#include "managers/readers/reader_workers.h"
#include "managers/shell/controller_resources.h"
#include "managers/shell/hexwick_proxy.h"
#include "managers/shell/status_monitor.h"
#include "managers/shell/ocx_comms.h"
#include "managers/shell/rq_manager.h"
#include "platform/paths.h"

namespace kvmgr {

namespace {

// A statistics read that fails with these still gives a block to write.
constexpr uint8_t kStatsToleratedType = 16;
// These two are secondary codes and count only together with the type above and result 2.
// Secondary 39 under another type is an ordinary failure.
constexpr uint8_t kStatsToleratedA = 39;
constexpr uint8_t kStatsToleratedB = 35;

// The attachment as the USB transport keeps it.
class TransportConnection final : public ControllerConnection {
public:
    // The attachment state belongs to the transport and is shared by the whole process. This
    // object holds none of it, so every answer is the state at the moment of the call.
    bool usbInitialised() override { return usb::UsbInitialised(); }
    bool deviceIsAttached() override { return usb::DeviceIsAttached(); }
    bool tebAttached() override { return usb::TebAttached(); }
    bool deviceWasDetached() override { return usb::DeviceWasDetached(); }
    void clearDeviceWasDetached() override { usb::ClearDeviceWasDetached(); }
    platform::CriticalSection& attachLock() override { return usb::attachLock(); }
    // The request and the report of a pause are separate flags. Setting the request returns at
    // once, so a caller that depends on the pause has to look at documentDataPaused as well.
    void requestDocumentDataPause(bool pause) override { usb::docDataPauseRequested = pause; }
    bool documentDataPaused() override { return usb::docDataPaused.load(); }
    void cancelTransfers() override { usb::CancelTransfers(); }
};

// Forwards the controller's reports to the application link.
class LinkPeers final : public ControllerPeers {
public:
    // Only the reference is kept here. That matters because the owner passes itself while it is
    // still being constructed, so nothing may be called on it yet.
    explicit LinkPeers(ControllerInterface& owner) : owner_(owner) {}
    void postEventToApp(const void* record, std::size_t size) override { send(record, size); }
    void SendEventToApp(const void* record, std::size_t size) override { send(record, size); }
    bool SendImageEvent(const RqEvent& event, void* record, std::size_t size) override {
        return owner_.sendImageEvent(event, record, size);
    }
    // The sorter id is read once, so the event is built with a single value. A completed document
    // goes out as a plain event, while the image kinds take the owner's image path.
    void SendFlushEvent(FlushEventKind kind, const TrackDocumentRecord& record) override {
        const uint32_t sorter = owner_.m_SorterId.load();
        if (kind == FlushEventKind::ProcessDocComplete) {
            zqlink::EventProcessDocComplete event = BuildProcessDocComplete(record, sorter);
            send(&event, sizeof event);
            return;
        }
        // Only FrontImageComplete selects 'f'. Any other kind that gets this far is built as a
        // rear image, so a new FlushEventKind needs its own branch above.
        ImageEventRecord built =
            BuildImageEvent(kind == FlushEventKind::FrontImageComplete ? 'f' : 'r', record, sorter, false);
        owner_.sendImageEvent(built.event, &built.record, sizeof built.record);
    }
    // The status monitor: every change under the monitor lock, for the
    // scanner the controller serves.
    void changeException(uint32_t sorterId, const ExceptionBytes& bytes) override {
        // The caller names the scanner here and in changeSerialNumbers. The other monitor changes
        // take the id from the owner instead.
        MonitorChangeException(sorterId, bytes.data());
    }
    void changeState(uint32_t sorterState) override { MonitorChangeState(sorter(), sorterState); }
    void changeSerialNumbers(uint32_t sorterId, const std::string& serial, const std::string& mainBoard,
                             const std::string& basePlate) override {
        MonitorChangeSerialNumbers(sorterId, serial.c_str(), mainBoard.c_str(), basePlate.c_str());
    }
    void changeFlashVersion(uint8_t major, uint8_t minor, uint8_t patch, uint8_t build) override {
        MonitorChangeFlashVersion(sorter(), major, minor, patch, build);
    }
    void waitStatusWritten(uint32_t limitMs) override { MonitorWaitWritten(limitMs); }
    void changeLastGoodCodeline(int line, int pocket, const std::string& text) override {
        MonitorChangeCodeline(sorter(), line, pocket, text.c_str());
    }
    void changeClearingExceptionEventFlag(uint32_t flag) override {
        MonitorChangeClearingExceptionEventFlag(sorter(), flag);
    }
    void changeCodelineFlag(uint32_t flag) override { MonitorChangeCodelineFlag(sorter(), flag); }
    void changeProcessingExceptionFlag(uint32_t flag) override {
        MonitorChangeProcessingExceptionFlag(sorter(), flag);
    }
    void changeStatistics(const std::array<uint32_t, kMonitorStatisticsCount>& values) override {
        // The lambda runs before monitor returns, so capturing values by reference is enough and
        // the array is not copied for the call.
        monitor([&](MonitorRegulator& m) { m.changeStatistics(sorter(), values.data()); });
    }
    void changeInkCartridge(uint32_t serial, uint32_t type, uint32_t value) override {
        monitor([&](MonitorRegulator& m) { m.changeInkCartridge(sorter(), serial, static_cast<uint8_t>(type), value); });
    }
    void changeWarningCode(uint32_t code) override {
        monitor([&](MonitorRegulator& m) { m.changeWarningCode(sorter(), code); });
    }
    void changeProcessingWarningFlag(uint32_t flag) override {
        monitor([&](MonitorRegulator& m) { m.changeProcessingWarningFlag(sorter(), flag); });
    }
    void changeWriteToErrorLog() override {
        monitor([&](MonitorRegulator& m) { m.changeWriteToErrorLog(sorter()); });
    }
    void closeExceptionHandler() override {
        monitor([](MonitorRegulator& m) { m.TerminateExceptionHandler(); });
    }
    // Both halves are needed: a proxy handed over by prepare, and the owner's flag that its client
    // is loaded. pushItemStatistics tests only the pointer, so the flag is for the caller to ask
    // about first.
    bool statisticsClientLoaded() override { return statistics_ != nullptr && owner_.m_bStatsClientLoaded.load(); }
    void pushItemStatistics(const ItemStatistics& s) override {
        if (statistics_ == nullptr) return;
        // Value-initialised, so fields not filled in below go out as zero. The kind text is a
        // string literal, so its pointer stays valid after this event has left the stack.
        ItemStatsEvent event{};
        event.micrRejectCount = s.micrRejectCount;
        event.codelineChars = s.codelineChars;
        event.charactersPrinted = s.charactersPrinted;
        event.itemKind = kItemKindText;
        event.itemKindLength = kItemKindLength;
        statistics_->PushItemStats(&event);
    }
    void SetTrackStatusHopperEmpty(bool empty) override {
        // Without a link the status is dropped, not remembered. A link set later does not receive
        // it from here.
        if (link_ != nullptr) link_->SetTrackStatusHopperEmpty(empty ? 1 : 0);
    }
    void SetTrackStatusIdCardPresent(bool present) override {
        if (link_ != nullptr) link_->SetTrackStatusIdCardPresent(present ? 0 : 1);
    }
    void setLink(COcxComms* link) { link_ = link; }
    void setStatistics(HexwickProxy* statistics) { statistics_ = statistics; }

private:
    // Read anew for each report, so a changed scanner id takes effect with the next one without
    // telling this object.
    uint32_t sorter() const { return owner_.m_SorterId.load(); }
    // The operations without a locked entry point of their own.
    template <typename Operation>
    static void monitor(Operation operation) {
        // The regulator is looked up under the lock, so the null test and the operation belong to
        // one locked step. The mutex is recursive, so a thread already holding it can report again
        // from inside. With no regulator the change is dropped.
        std::lock_guard<std::recursive_mutex> guard(MonitorLock());
        if (MonitorRegulator* m = TheMonitorRegulator()) operation(*m);
    }
    void send(const void* record, std::size_t size) {
        // sendEvent is given a private, writable copy, which leaves the caller's const record as
        // it was. The qualified call picks the base class version directly, without virtual
        // dispatch.
        std::vector<uint8_t> copy(static_cast<const uint8_t*>(record), static_cast<const uint8_t*>(record) + size);
        owner_.ControllerInterface::sendEvent(copy.data(), copy.size());
    }
    // What every item pushed to the statistics client says of its kind.
    static constexpr const char* kItemKindText = "5";
    static constexpr uint16_t kItemKindLength = 10;
    ControllerInterface& owner_;
    COcxComms* link_ = nullptr;
    HexwickProxy* statistics_ = nullptr;  // the manager's, outlives the controller
};

// Manager worker rows the code-line readers run on (OCR, splitter, magnetic
// reader, double-document detector).
constexpr int kFirstReaderRow = 4;
// Both ends are included, so rows 4, 5, 6 and 7 go to the readers. runWorker tests this range
// before the two image rows below, and the ranges must not overlap.
constexpr int kLastReaderRow = 7;
constexpr int kFrontImageRow = 2;
constexpr int kRearImageRow = 3;

// The controller's context points at peers_ and connection_ and its callbacks capture this object,
// so it must stay at one address from prepare until the threads have ended.
class UsbController final : public ControllerInterface {
public:
    UsbController() : peers_(*this) {}
    ~UsbController() override = default;

    // The resources are dereferenced unchecked and must be present, while link, statistics and
    // switches may be null. Everything taken by pointer here is borrowed and has to outlive the
    // controller.
    bool prepare(const ControllerSetup& setup) override {
        peers_.setLink(setup.link);
        peers_.setStatistics(setup.statistics);
        // This points at an event inside the link. With no link it stays null, and the context
        // passes that null on.
        if (setup.link != nullptr) appGone_ = &setup.link->link().appGoneEvent();
        ControllerContext context;
        context.queues = &setup.resources->queues();
        context.semaphores = &setup.resources->semaphores();
        context.shutdownEvent = setup.shutdownEvent;
        context.trace = setup.trace;
        context.peers = &peers_;
        context.writeRoot = setup.writeRoot;
        // With no switches given, the context keeps the ones it was default-constructed with.
        if (setup.switches != nullptr) context.switches = *setup.switches;
        context.snapshotSettings = setup.snapshotSettings;
        context.connection = &connection_;
        context.storage = setup.storage;
        context.requestedDevices = setup.requestedDevices;
        // The callbacks that capture this read the flag when they are called, not its value during
        // prepare. A request made later is therefore seen.
        context.code7Requested = [this] { return m_bCode7Requested; };
        context.findAltThresholdRegions = [with = setup.withAltThresholdList](const std::string& codeLine,
                                                                               AltThresholdRegion* out, int* count) {
            // Three answers come back: -1 when no usable list could be consulted, 0 when the list
            // was searched without a match, and 1 when regions were found. The start value
            // survives if the accessor is missing or never runs the inner function.
            int outcome = -1;
            if (!with) return outcome;
            with([&](const AltThresholdList* list) {
                // A dynamic_cast of a null pointer gives null, so this one test covers both a list
                // that is not loaded and a list of another kind. Either way the outcome stays -1.
                const auto* documents = dynamic_cast<const AltThresholdDocuments*>(list);
                if (documents == nullptr) return;
                std::string rt, account;
                // The search is keyed by two parts of the code line, not by the whole text, so the
                // split has to come first.
                SplitCodelineRtAccount(codeLine, &rt, &account);
                outcome = FindAltThresholdRegions(*documents, rt, out, account, count) ? 1 : 0;
            });
            return outcome;
        };
        context.regionsOfInterest = [this](int count, const AltThresholdRegion* regions, uint32_t* savedDocId,
                                           TcResult* result, std::array<std::optional<std::vector<uint8_t>>, 2>& out) {
            return RegionsOfInterest(count, regions, savedDocId, result, out);
        };
        context.documentParameters = setup.documentParameters;
        context.checkTraceTrigger = setup.checkTraceTrigger;
        context.primeEndorserLines = [this](uint8_t inkType, uint32_t lineMask, uint32_t elapsedMs, int32_t gauge) {
            return commands_.primeEndorserLines(inkType, lineMask, elapsedMs, gauge);
        };
        context.requestedDevicesFailed = [this] { return m_bRequestedDevicesFailed; };
        context.appGoneEvent = appGone_;
        context.documentTokens = &documentTokens;
        context.pageTokens = &pageTokens;
        COcxComms* link = setup.link;
        // A controller without a link counts as connected, so having no application to ask is not
        // taken for an application that has gone. The pointer is copied into the lambda, since
        // setup itself need not live on.
        context.appConnected = [link] { return link == nullptr || link->appConnected(); };
        // The receipt picture is converted as a logo is; the state machine
        // waits for no track command meanwhile, so the renderer is idle.
        context.convertReceiptImage = [](int preset, const std::string& input, const std::string& output) {
            return TheEndorserRenderer().ConvertEndorserLogo(preset, input, output);
        };
        context.receiptModeChanged = [this](bool active) { receiptMode = active; };
        // The settings of each ready ask whether the optical readers are there.
        context.fittedConfigurationBuilt = [this](const FittedConfiguration& fitted) {
            // This runs on a later call, through the controller_ member.
            fullHeightOcrReader = fitted.fullHeightOcrFitted != 0;
            // The settings keep the colour renditions only with the colour module.
            imageModuleType = static_cast<int32_t>(controller_->m_ImageModuleType);
        };
        // The context is moved from here, so additions to it belong above. controller_ is assigned
        // only once the constructor has returned, so fittedConfigurationBuilt, which dereferences
        // it, must not be called during construction.
        controller_ = std::make_unique<CWController>(std::move(context));
        controller_->setEndorserRenderer([](const std::array<std::string, 4>& lines, const std::string& logo,
                                            int32_t column, int32_t blockPosition, EndorserImage& image,
                                            std::span<uint8_t> out) {
            return RenderEndorsement(TheEndorserRenderer(), lines, logo, column, blockPosition, image, out);
        });

        // The runner gets its trace, queues and shutdown event before the reader and image
        // services are installed into it below.
        commands_.setup(setup.trace, &setup.resources->queues(), setup.shutdownEvent, setup.writeRoot,
                        setup.snapshotSettings);
        readers_ = std::make_unique<readers::ReaderWorkers>(readers::ReaderWorkerContext{
            &setup.resources->queues(), &setup.resources->semaphores(), setup.shutdownEvent, setup.trace,
            setup.writeRoot});
        readers::InstallReaderServices(commands_, *readers_);
        ImageServices images;
        images.queues = &setup.resources->queues();
        images.semaphores = &setup.resources->semaphores();
        images.shutdownEvent = setup.shutdownEvent;
        images.trace = setup.trace;
        images.writeRoot = setup.writeRoot;
        // The device requests have to be added while images is still a local, because the next
        // line moves it into ImageProcessing. Installing the image services waits until that
        // object exists, since it is handed over by reference.
        AddImageDeviceRequests(commands_, images);
        imaging_ = std::make_unique<ImageProcessing>(std::move(images));
        // The setting is fetched through a lambda, so a change made after prepare reaches the
        // imaging without setting it up again.
        controller_->setImaging(imaging_.get(), [this] { return frontUvSetting; });
        InstallImageServices(commands_, *imaging_);
        // These pointers are kept for runWorker and TrackCommandThread, which are called later
        // without the setup at hand. The resources keep ownership.
        semaphores_ = &setup.resources->semaphores();
        queues_ = &setup.resources->queues();
        trace_ = setup.trace;
        shutdownEvent_ = setup.shutdownEvent;
        usb::SetTransportEnvironment({setup.trace, setup.shutdownEvent});
        // Nothing is read from the document-data pipe until the scanner is
        // powered up, whatever an earlier manager in this process left.
        usb::docDataPauseRequested = true;
        // By this point all parts are built, so a false result means only that the named objects
        // are not open. controller_ is set either way, and the methods that test it behave as
        // prepared.
        return controller_->namedObjectsOpen();
    }

    bool startThreads(ManagerThreads& threads) override {
        // The start-up has marked the controller connected by now.
        if (controller_) controller_->m_bConnected = m_bConnected.load() ? 1 : 0;
        // The order is response thread, document threads, state machine, and the first failure
        // skips the rest. A false result can therefore mean that some threads were already
        // created, and shutdown still applies.
        return controller_ != nullptr && controller_->CreateResponseThread(&threads) &&
               controller_->CreateDocumentThreads(&threads) && controller_->CreateStateMachineThread(&threads);
    }

    bool runsTrackCommands() const override { return controller_ != nullptr; }
    bool runsWorker(int row) const override {
        // Rows count from 1, so row 0 is refused, as is every row before prepare.
        return controller_ != nullptr && row >= 1 && row <= kLastStandInRow;
    }
    // Ask runsWorker first: the parts are used here without a null test. The chosen worker runs on
    // the calling thread and its return value is passed back. Row 5, for example, lies between 4
    // and 7 and goes to the readers, while row 2 goes to the front image worker.
    uint32_t runWorker(int row) override {
        if (row == 1) {
            DocDataContext context;
            context.queues = queues_;
            context.semaphores = semaphores_;
            context.trace = trace_;
            context.shutdownEvent = shutdownEvent_;
            return WaitRawDocDataThread(context);
        }
        if (row >= kFirstReaderRow && row <= kLastReaderRow) return readers_->runRow(row);
        if (row == kFrontImageRow) return imaging_->ProcessFrontImageThread();
        if (row == kRearImageRow) return imaging_->ProcessRearImageThread();
        return RunStandInWorker(row, StandInWorkerContext{queues_, semaphores_, shutdownEvent_});
    }
    std::function<std::unique_ptr<AltThresholdList>(const std::string&, int32_t)> altThresholdListLoader()
        const override {
        return CreateAndLoadAltThresholdList;
    }
    // The oldest saved front image, taken under the image threads' lock for
    // it, and with regions the alternate renditions rebuilt from it.
    bool RegionsOfInterest(int count, const AltThresholdRegion* regions, uint32_t* savedDocId, TcResult* result,
                           std::array<std::optional<std::vector<uint8_t>>, 2>& out) {
        // The early false returns leave savedDocId, result and out untouched, so the caller may
        // use them only after true.
        if (!imaging_ || queues_ == nullptr || queues_->queue(BufQueId::FrontRawAlt) == nullptr) return false;
        platform::CriticalSection& lock = imaging_->RoiSaveLock();
        lock.enter();
        // The pointer leads into the queue's own item, not to a copy. It is good until the close
        // and free at the end, so everything needed from it has to be taken before then.
        const uint8_t* saved = queues_->openOldestBufQue(BufQueId::FrontRawAlt);
        // The opened item stays this consumer's until it is closed; the image
        // thread takes the lock inside its own set-up lock, which the rebuild
        // takes too, so the rebuild runs without it.
        lock.leave();
        // Nothing was opened in this case, so there is nothing to close or free, and the lock has
        // already been released.
        if (saved == nullptr) return false;
        // The header is copied out instead of being read through a cast pointer, which would need
        // the raw bytes to be suitably aligned.
        BufferItemHeader h{};
        std::memcpy(&h, saved, sizeof h);
        *savedDocId = h.documentId;
        // With a count of 0 only the document id is reported, and result and out stay as the
        // caller left them. The saved image is still consumed below, so the next call sees the one
        // after it.
        if (count > 0) {
            std::array<RebuiltRendition, 2> built;
            *result = imaging_->BuildRoiCcittRendition(saved, count, regions, built);
            for (std::size_t k = 0; k < built.size(); ++k) {
                // A rendition that was not built leaves its slot in out alone. The index is kept,
                // so if only the second was built, out[1] is filled and out[0] is not.
                if (!built[k].buffer) continue;
                if (result->result == 0)
                    out[k].emplace(built[k].buffer.get(), built[k].buffer.get() + built[k].bytes);
                // The unlock comes after the copy and happens whatever the result, so a failed
                // rebuild does not leave its buffers locked. It takes the capacity of the buffer,
                // whereas the copy takes only the bytes filled.
                UnlockBuffer(built[k].buffer.get(), built[k].capacity);
            }
        }
        // The lock is taken again because the queue is changed from here on. It covers close and
        // free together, so no other holder of the lock sees the item closed but not yet freed.
        std::lock_guard<platform::CriticalSection> guard(lock);
        queues_->closeOldestBufQue(BufQueId::FrontRawAlt);
        queues_->freeOldestBufQue(BufQueId::FrontRawAlt);
        return true;
    }
    std::string DumpImageProcessing() override { return imaging_ ? imaging_->DumpImageProcessing() : std::string(); }
    void FreeImageProcessing() override {
        if (imaging_) imaging_->FreeImageProcessing();
    }
    void DumpMicrDblDocHistory() override {
        if (readers_) readers_->DumpMicrDblDocHistory();
    }
    void WriteReportDeviceFiles(const std::string& runtimeRoot,
                                const std::function<void(const std::string&, bool)>& addFile) override {
        // Without an attached scanner no file is written and none is announced through addFile.
        if (!controller_ || !usb::DeviceIsAttached()) return;
        const std::string traces = runtimeRoot + "\\Traces";
        // Zeroed first, because a tolerated failure still writes the block. Bytes the read did not
        // supply then appear as zero.
        std::array<uint8_t, kDeviceBlockSize> block{};
        const TcResult r = controller_->GetMachineStatistics(block);
        // All three values must fit. Result 2 with type 16 and secondary 35 is tolerated, while
        // the same with secondary 36 is not, and then no statistics are written.
        const bool tolerated = r.result == 2 && r.exceptionType == kStatsToleratedType &&
                               (r.secondary == kStatsToleratedA || r.secondary == kStatsToleratedB);
        if (r.result == 0 || tolerated)
            TrackCommandRunner::writeMachineStatistics(traces + "\\QuindleStats.txt", block);
        addFile("QuindleStats.txt", false);
        // Asked once and kept, so the trace reading and the file list below agree even if the
        // answer changes in between.
        const bool board = usb::TebAttached();
        {
            // The track-command thread stays idle while the lock is held.
            std::lock_guard<platform::CriticalSection> lock(controller_->CommandLock);
            commands_.readDeviceTraces(traces, board);
        }
        addFile(TrackCommandRunner::trackTraceFile(), false);
        if (board) addFile(TrackCommandRunner::boardTraceFile(), false);
    }
    std::string dumpContent() const override { return controller_ ? controller_->dumpContent() : std::string(); }
    void WriteAppStatisticsReport(const std::string& path) override {
        if (controller_) controller_->m_Statistics.WriteReport(path);
    }
    bool hasEndorserBoard() const override { return usb::TebAttached(); }
    // 0 also stands for having no controller yet, so it does not by itself prove that a state was
    // reached.
    uint32_t trackState() const override { return controller_ ? controller_->m_State.load() : 0; }
    bool takesReceiptPrints() const override { return controller_ != nullptr; }
    bool postReceiptPrint(std::vector<uint8_t> image, uint32_t option, int32_t value,
                          std::function<void(uint32_t)> done) override {
        // Only Posted counts as success, and every other outcome becomes false. Without a
        // controller the call stops at the first test, and done is dropped without being called.
        return controller_ != nullptr &&
               controller_->postReceiptPrint(m_SorterId.load(), std::move(image), option, value, std::move(done)) ==
                   PostResult::Posted;
    }
    // Occupies the calling thread for as long as the runner's loop lasts. Both pointers are
    // dereferenced, so prepare must have run.
    uint32_t TrackCommandThread() override {
        return commands_.run(*semaphores_, *shutdownEvent_);
    }

    void shutdown() override {
        if (!controller_) return;
        // Every wait inside a track command ends with its transfer; the
        // threads then end on the shutdown event and are joined.
        controller_->stopStateMachine();
    }

    void postMethod(const void* record, size_t length) override {
        // A record that arrives before prepare is dropped, not kept for later.
        if (controller_) controller_->postMethod(record, length);
    }

private:
    // Members are destroyed in reverse order, so peers_ and connection_ outlive controller_, which
    // holds pointers to both. Keep them declared above it.
    LinkPeers peers_;
    TransportConnection connection_;
    const platform::Handle* appGone_ = nullptr;
    std::unique_ptr<CWController> controller_;
    std::unique_ptr<readers::ReaderWorkers> readers_;
    std::unique_ptr<ImageProcessing> imaging_;
    TrackCommandRunner commands_;
    // This and the three pointers below are borrowed in prepare and are not released here.
    const InterThreadSemaphores* semaphores_ = nullptr;
    CBufQueMgr* queues_ = nullptr;
    WCTrace* trace_ = nullptr;
    const platform::Handle* shutdownEvent_ = nullptr;
};

}  // namespace

// The object returned is only constructed. Its controller, readers and imaging do not exist until
// prepare is called on it.
std::unique_ptr<ControllerInterface> makeUsbController() { return std::make_unique<UsbController>(); }

}  // namespace kvmgr
