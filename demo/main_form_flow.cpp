// The document flow of the main window: what each scanner event does, from
// power-up to a document's files, its line of "codelines.txt" and its row in
// the scan list. The sink operations run on the interface library's event
// thread; every widget change goes to the window thread in order.
#include <cstdio>
#include <cstring>

#include <QCoreApplication>
#include <QMetaObject>

#include "demo/Generated/ui_MainForm.h"
#include "demo/demo_log.h"
#include "demo/main_form.h"
#include "demo/options_form.h"
#include "demo/scan_list.h"
#include "platform/paths.h"

namespace {

// Shown by featureCheck and again by DocCompleteSink after each listed document, for as long as
// the chosen feature is not fitted.
constexpr const char* kFeatureMissing = "Pre-Configured Feature NOT present on this Device";
// Rows kept in the scan list: 200 as a rule, 80 when the newest document has a front colour, rear
// colour or UV image. DocCompleteSink picks the limit anew for each document, so a plain one after
// a colour one brings 200 back.
constexpr int kListLimit = 200;
constexpr int kListLimitColour = 80;

// A null handle or a null description gives an empty string, so the result can go straight to a %s
// in the log.
const char* textOf(PrandekHandle* handle) { return handle && handle->description ? handle->description : ""; }
int typeOf(PrandekHandle* handle) { return handle ? static_cast<int>(handle->deviceType) : 0; }

}  // namespace

// Queues the work for the thread the window lives in and returns at once. Since the work runs
// later, a lambda passed here has to capture values, not references to the caller's locals;
// setMessage copies its text for that reason.
void MainForm::onWindow(std::function<void()> work) {
    QMetaObject::invokeMethod(this, std::move(work), Qt::QueuedConnection);
}

void MainForm::setMessage(const QString& text) {
    onWindow([this, text] { ui_->lblMessage->setText(text); });
}

// Takes out the space character only; tabs and other blanks stay. OnDocReadComplete uses it to
// tell whether a code line is blank.
std::string MainForm::StripSpaces(const std::string& text) const {
    std::string stripped;
    for (char c : text) {
        if (c != ' ') stripped += c;
    }
    return stripped;
}

// Writes the bytes from offset up to size, where size counts from the start of the buffer: offset
// 100 with size 500 writes 400 bytes. An offset at or past size leaves an empty file.
void MainForm::WriteImageFile(const uint8_t* bytes, size_t offset, size_t size, const std::string& path) {
    const std::string resolved = platform::resolvePath(path);
    FILE* file = std::fopen(resolved.c_str(), "wb");
    if (!file) {
        // A failed open is taken as a missing image folder: the folder is created and the open
        // tried once more. If that fails too, the image is skipped and the caller goes on with the
        // next one.
        platform::createFolderPath(imageFolder());
        file = std::fopen(resolved.c_str(), "wb");
    }
    if (!file) return;
    if (offset < size) std::fwrite(bytes + offset, 1, size - offset, file);
    std::fclose(file);
}

// The map is keyed by the reader's number, so finding a document by the demo's own number means
// walking the entries. The key goes out through readerNumber, which may be null, or -1 when
// nothing matches. The lock covers the search alone: the map still owns the entry, and the pointer
// is good only until that entry is erased, replaced or handed over.
Entry* MainForm::FindOutstandingEntry(int32_t documentNumber, int32_t* readerNumber) {
    std::lock_guard<std::mutex> lock(outstandingLock_);
    for (auto& [reader, entry] : outstanding_) {
        if (entry->documentNumber == documentNumber) {
            if (readerNumber) *readerNumber = reader;
            return entry.get();
        }
    }
    if (readerNumber) *readerNumber = -1;
    return nullptr;
}

// Keeps the answer in featureFitted_, which DocCompleteSink reads for each document. An empty
// message clears an earlier one.
void MainForm::featureCheck() {
    featureFitted_ = FeatureFitted(feature_);
    LogPrintf("Preconfig: %d, DeviceFitFlag %d", feature_.load(), featureFitted_.load());
    setMessage(featureFitted_ ? "" : kFeatureMissing);
}

// Builds the four lines, adding the count when ADDCOUNT is 1. The first line then carries it even
// without text of its own: for number 7, "Paid" becomes "Paid. DIN=7" and an empty line becomes
// "DIN=7". Lines two to four get it only when they have text.
std::array<std::string, 4> MainForm::endorsementLines(int number) const {
    std::array<std::string, 4> lines = {textOption("ENDORSELINE1"), textOption("ENDORSELINE2"),
                                        textOption("ENDORSELINE3"), textOption("ENDORSELINE4")};
    if (intOption("ADDCOUNT") != 1) return lines;
    // The longest count, ". DIN=" and an eleven-character negative number, takes 18 bytes with its
    // terminator.
    char count[32];
    if (lines[0].empty()) {
        std::snprintf(count, sizeof count, "DIN=%d", number);
        lines[0] = count;
    } else {
        std::snprintf(count, sizeof count, ". DIN=%d", number);
        lines[0] += count;
    }
    std::snprintf(count, sizeof count, ". DIN=%d", number);
    for (size_t i = 1; i < 4; ++i) {
        if (!lines[i].empty()) lines[i] += count;
    }
    return lines;
}

void MainForm::OnConnected(PrandekHandle* handle) {
    LogPrintf("Connected: %s, %d", textOf(handle), typeOf(handle));
    featureCheck();
}

void MainForm::OnDisconnected(PrandekHandle* handle) {
    LogPrintf("Disconnected: %s, %d", textOf(handle), typeOf(handle));
}

void MainForm::OnPoweringUp(PrandekHandle* handle) { LogPrintf("PoweringUp: %s, %d", textOf(handle), typeOf(handle)); }

void MainForm::OnPoweredUp(PrandekHandle* handle) {
    LogPrintf("PoweredUp: %s, %d", textOf(handle), typeOf(handle));
    // The setup files and the endorser come before ZQGoReadyToProcess, so the device has them when
    // it gets ready. Without a requested start it stays powered up.
    setZQiEndFontSetup(handle, (programFolder_ + "endorse.ini").c_str());
    setZQiImgCarSetupFilePath(handle, (programFolder_ + "image.ini").c_str());
    setZQiRdrFontLoadPath(handle, (programFolder_ + "reader.ini").c_str());
    SetupEndorser();
    if (startRequested_) ZQGoReadyToProcess(handle);
}

void MainForm::OnReadying(PrandekHandle* handle) { LogPrintf("Readying: %s, %d", textOf(handle), typeOf(handle)); }

void MainForm::OnReadyToProcess(PrandekHandle* handle) {
    LogPrintf("ReadyToProcess: %s, %d", textOf(handle), typeOf(handle));
    featureCheck();
    if (startRequested_) {
        // With ENDORSETEXT 4 a document's lines are sent while the one before it is handled. The
        // first document has none before it, so its lines are primed before the flow starts.
        if (intOption("ENDORSETEXT") == 4) PrimeNextEndorsement();
        const int flowMode = startFlowMode(true);
        // A negative mode means that no flow is started here, as with FLOWIDCARD 3; flowRunning_
        // is then left as it was.
        if (flowMode >= 0) {
            ZQFlowStart(handle, flowMode);
            LogPrintf("ReadyToProcess: FlowStart");
            flowRunning_ = true;
        }
    } else {
        ZQGoIdle(handle);
        LogPrintf("ReadyToProcess: GoIdle");
    }
    SetTaskbarProgress(1);
}

// Takes one document from its code line to its processing: it registers an entry, gives the
// document a number, then chooses stamp, pocket and endorsement. ZQDocProcess sends these settings
// to the device, so each of them has to be made before that call.
void MainForm::OnDocReadComplete(PrandekHandle* handle) {
    const int type = typeOf(handle);
    LogPrintf("DocReadComplete Enter: %d", type);
    setZQpEndRearFontNumber(handle, 2);
    setZQpEndRearPosition(handle, intOption("ENDORSEOFFSET"));
    setZQpImgCarDocType(handle, 0);
    setZQpSorterId(handle, 0);
    setZQpStmpOptions(handle, intOption("FRANK") != 0 ? 4 : 0);

    auto entry = std::make_unique<Entry>();
    // Two numbers name the document. The reader's keys outstanding_ and comes back with the
    // images; the demo's own goes into the file names and the endorsement, and comes back with the
    // completion as its DIN.
    const int32_t reader = getZQrRdrDocId(handle);
    const int32_t number = nextDocument_++;
    entry->documentNumber = number;
    // Ownership moves into the map below. The entry itself stays where it is on the heap, so this
    // pointer still serves to fill in the code lines.
    Entry* current = entry.get();
    {
        // Reader numbers come round again: a stale entry under the same number
        // is replaced, never mixed with the new document.
        std::lock_guard<std::mutex> lock(outstandingLock_);
        auto stale = outstanding_.find(reader);
        if (stale != outstanding_.end()) {
            LogPrintf("Replacing outstanding entry %d for reader document %d", stale->second->documentNumber, reader);
        }
        outstanding_[reader] = std::move(entry);
    }
    LogPrintf("DoccReadComplete Handling Setting AppDocId, Getting codelines and Setting pocket: %d, %d", number, type);
    setZQpAppDocDIN(handle, number);
    const std::string lines[3] = {wrapper_->GetCodeLine1(), wrapper_->GetCodeLine2(), wrapper_->GetCodeLine3()};
    for (int i = 0; i < 3; ++i) {
        // A code line longer than kCodeLineSize - 1 is cut; a shorter one is padded with zeros.
        std::strncpy(current->codeLines[i], lines[i].c_str(), Entry::kCodeLineSize - 1);
    }
    // The whole && expression is the condition: pocket 2 needs both POCKETBLANK set and a first
    // code line of nothing but spaces. Any other document goes to pocket 1.
    const int pocket = intOption("POCKETBLANK") != 0 && StripSpaces(lines[0]).empty() ? 2 : 1;
    setZQpStkPocket(handle, pocket);

    LogPrintf("DoccReadComplete Handling Sending Endorsement: %d, %d", number, type);
    // Starts with no rear endorsement for this document; the cases below and the logo step turn it
    // on.
    setZQpEndRearOptions(handle, 0);
    const int text = intOption("ENDORSETEXT");
    switch (text) {
    case 0:
        // The lines for the next document are emptied too, so no text set earlier lingers in
        // either set.
        for (int n = 1; n <= 4; ++n) wrapper_->SetEndorseLine(n, "");
        for (int n = 1; n <= 4; ++n) wrapper_->SetNextEndorseLine(n, "");
        break;
    case 1: {
        // The lines go out as the options have them; ADDCOUNT plays no part here, unlike case 3.
        setZQpEndRearOptions(handle, 1);
        setZQnextEndRearOptions(handle, 0);
        const std::string plain[4] = {textOption("ENDORSELINE1"), textOption("ENDORSELINE2"),
                                      textOption("ENDORSELINE3"), textOption("ENDORSELINE4")};
        for (int n = 1; n <= 4; ++n) wrapper_->SetEndorseLine(n, plain[n - 1]);
        break;
    }
    case 2: {
        setZQpEndRearOptions(handle, 1);
        for (int n = 1; n <= 4; ++n) wrapper_->SetEndorseLine(n, "");
        const std::string& code = lines[0];
        const size_t lastG = code.rfind('g');
        const size_t from = lastG == std::string::npos ? 0 : lastG + 1;
        const size_t firstF = code.find('f');
        const size_t to = firstF == std::string::npos ? code.size() : firstF;
        if (to > from) wrapper_->SetEndorseLine(1, code.substr(from, to - from));
        break;
    }
    case 3: {
        setZQpEndRearOptions(handle, 1);
        setZQnextEndRearOptions(handle, 0);
        const std::array<std::string, 4> counted = endorsementLines(number);
        for (int n = 1; n <= 4; ++n) wrapper_->SetEndorseLine(n, counted[static_cast<size_t>(n - 1)]);
        break;
    }
    case 4: {
        setZQpEndRearOptions(handle, 0);
        setZQnextEndRearOptions(handle, 1);
        setZQnextEndRearPosition(handle, intOption("ENDORSEOFFSET"));
        // These lines are for the following document, hence number + 1: while document 7 is
        // handled, "Paid" goes out as "Paid. DIN=8".
        const std::array<std::string, 4> counted = endorsementLines(number + 1);
        for (int n = 1; n <= 4; ++n) wrapper_->SetNextEndorseLine(n, counted[static_cast<size_t>(n - 1)]);
        break;
    }
    default:
        break;
    }
    // The logo goes with the next document's endorsement in case 4 and with this document's
    // otherwise. It sets the option to 1 itself, so a logo is endorsed even when ENDORSETEXT is 0.
    if (intOption("ENDORSELOGO") != 0) {
        if (text == 4) {
            setZQnextEndRearOptions(handle, 1);
            setZQnextEndRearLogoNumber(handle, 1);
        } else {
            setZQpEndRearOptions(handle, 1);
            setZQpEndRearLogoNumber(handle, 1);
        }
    } else {
        setZQnextEndRearLogoNumber(handle, 0);
        setZQpEndRearLogoNumber(handle, 0);
    }
    ZQDocAccept(handle);
    LogPrintf("DoccReadComplete Handling Issuing DocProcess: %d, %d", number, type);
    ZQDocProcess(handle);
    ShowTrackStatus();
    LogPrintf("DocReadComplete Exit: %d, %d", number, type);
}

void MainForm::OnDocImageComplete(PrandekHandle* handle) {
    const int type = typeOf(handle);
    LogPrintf("DocImageComplete Enter: %d, %d", getZQpAppDocDIN(handle), type);
    const int32_t reader = getZQimgDocId(handle);
    Entry* entry = nullptr;
    {
        std::lock_guard<std::mutex> lock(outstandingLock_);
        auto found = outstanding_.find(reader);
        if (found != outstanding_.end()) entry = found->second.get();
    }
    // The lock is already released, so the window thread can take it while the images are copied.
    // Images without an entry are ignored.
    if (entry) wrapper_->CopyImages(entry);
    LogPrintf("DocImageComplete Exit: %d, %d", getZQpAppDocDIN(handle), type);
}

void MainForm::OnDocComplete(PrandekHandle* handle) {
    completeDocument(getZQcAppDocDIN(handle), static_cast<uint32_t>(getZQcDocCompleteDevInfo(handle)),
                     typeOf(handle));
}

// Finishes one document. An unkept exception is dropped; otherwise the images are written, the
// entry is handed to the window thread, the code lines are saved, and the event thread waits until
// the list has taken the entry.
void MainForm::completeDocument(int32_t number, uint32_t deviceInfo, int type) {
    LogPrintf("DocComplete Enter: %d, %d", number, type);
    int32_t reader = -1;
    Entry* entry = FindOutstandingEntry(number, &reader);
    if (!entry) {
        LogPrintf("No Entry for DocId: %d. oustandingId = %d", number, -1);
        LogPrintf("DocComplete Exit: %d, %d", number, type);
        return;
    }
    LogPrintf("DocComplete Writing Images to files and Sent GUI event: %d, %d", number, type);
    // Such a document leaves no files, no line in "codelines.txt" and no row in the list.
    const bool unkeptException = (deviceInfo & 4u) != 0 &&
                                 intOption("KEEPEXCEPTIONS") != 1;
    if (unkeptException) {
        // The number is given back only when no later document took one since.
        int32_t expected = number + 1;
        // When document 7 is dropped and the counter still stands at 8, it goes back to 7. If
        // document 8 has been read meanwhile, the counter is 9, the exchange fails and 7 stays
        // unused.
        nextDocument_.compare_exchange_strong(expected, number);
        std::lock_guard<std::mutex> lock(outstandingLock_);
        outstanding_.erase(reader);
    } else {
        const std::string folder = imageFolder();
        static constexpr const char* kCompressed[] = {"F1", "F2", "R1", "R2", "S1"};
        static constexpr int kCompressedSlots[] = {kSlotFront1, kSlotFront2, kSlotRear1, kSlotRear2, kSlotSnippet};
        for (size_t i = 0; i < 5; ++i) {
            const int slot = kCompressedSlots[i];
            const uint8_t* bytes = entry->Buffer(slot);
            const size_t size = static_cast<size_t>(entry->Size(slot));
            if (!bytes || size == 0) continue;
            uint32_t offset = 0;
            // An image found to be a JPEG inside a TIFF is written from the JPEG's offset on, as
            // "F1_00007.jpg" for document 7; any other goes out whole as "F1_00007.tif".
            const bool jpeg = ProbeTiffJpeg(nullptr, bytes, size, &offset);
            char path[1024];
            std::snprintf(path, sizeof path, jpeg ? "%s_%05d.jpg" : "%s_%05d.tif", (folder + kCompressed[i]).c_str(),
                          number);
            WriteImageFile(bytes, jpeg ? offset : 0, size, path);
        }
        static constexpr const char* kBitmaps[] = {"F4", "R3", "F5"};
        static constexpr int kBitmapSlots[] = {kSlotFrontColour, kSlotRearColour, kSlotFrontUv};
        for (size_t i = 0; i < 3; ++i) {
            const uint8_t* bytes = entry->Buffer(kBitmapSlots[i]);
            const size_t size = static_cast<size_t>(entry->Size(kBitmapSlots[i]));
            if (!bytes || size == 0) continue;
            char path[1024];
            std::snprintf(path, sizeof path, "%s_%05d.bmp", (folder + kBitmaps[i]).c_str(), number);
            WriteImageFile(bytes, 0, size, path);
        }
        // The line is taken before the hand-over: the entry belongs to the
        // list once the window thread has it.
        char line[512];
        std::snprintf(line, sizeof line, "%d,%s,%s,%s\n", number, entry->codeLines[0], entry->codeLines[1],
                      entry->codeLines[2]);
        LogPrintf("DocComplete emit docComplete to GUI : %d, %d", number, type);
        if (!closing_) {
            // Carries the reader's number because the sink looks the entry up by map key. The sink
            // reverses the casts, so a negative number would survive the trip.
            emit DocComplete(static_cast<ulong>(static_cast<uint32_t>(reader)));
        }
        const std::string codeLines = platform::resolvePath(folder + "codelines.txt");
        // Document 1 starts the file afresh; later numbers add to it.
        if (FILE* file = std::fopen(codeLines.c_str(), number == 1 ? "wb" : "ab")) {
            std::fwrite(line, 1, std::strlen(line), file);
            std::fclose(file);
        }
        if (!closing_) {
            LogPrintf("DocComplete WaitForSingleObject from GUI : %d, %d", number, type);
            // Holds the event thread until DocCompleteSink sets handOver_, so the erase below
            // cannot come before the sink has taken the entry. When closing, both the signal and
            // this wait are skipped.
            platform::waitOne(handOver_, platform::kInfinite);
        }
    }
    LogPrintf("DocComplete Erasing Entry : %d, %d", number, type);
    {
        std::lock_guard<std::mutex> lock(outstandingLock_);
        // After a hand-over this removes a key whose entry has been moved out. After a dropped
        // exception the key is already gone and the erase does nothing.
        outstanding_.erase(reader);
    }
    LogPrintf("DocComplete Exit: %d, %d", number, type);
}

// Runs on the window thread and ends the wait in completeDocument. It sets handOver_ even when no
// entry is found, because that wait has no time limit.
void MainForm::DocCompleteSink(ulong docId) {
    LogPrintf("DocCompleteSink Enter");
    QCoreApplication::processEvents();
    std::unique_ptr<Entry> entry;
    {
        std::lock_guard<std::mutex> lock(outstandingLock_);
        auto found = outstanding_.find(static_cast<int32_t>(static_cast<uint32_t>(docId)));
        // Only the pointer is moved out; the key stays until completeDocument erases it.
        if (found != outstanding_.end()) entry = std::move(found->second);
    }
    if (entry) {
        const bool colour = entry->Size(kSlotFrontColour) > 0 || entry->Size(kSlotFrontUv) > 0 ||
                            entry->Size(kSlotRearColour) > 0;
        listLimit_ = colour ? kListLimitColour : kListLimit;
        const int32_t number = entry->documentNumber;
        EntryListView& list = *ui_->lstScans;
        // The list takes over ownership here, which is why the number and the colour check were
        // read from the entry beforehand.
        list.addEntry(entry.release());
        // At most one row goes per document: 100 plain documents followed by a colour one leave
        // 100 rows, although the limit has dropped to 80.
        if (list.count() > listLimit_) list.removeFirst();
        list.setCurrentRow(list.count() - 1);
        ui_->lblCount->setText(QString::number(number));
        if (featureFitted_) {
            if (!ui_->lblMessage->text().isEmpty()) ui_->lblMessage->setText("");
        } else {
            ui_->lblMessage->setText(kFeatureMissing);
        }
        ++completed_;
    }
    LogPrintf("DocCompleteSink Set docComplete event");
    platform::setEvent(handOver_);
    ShowTrackStatus();
    LogPrintf("DocCompleteSink Exit");
}

// DEMANDFEED decides what follows a stop. With 2 it acts like a press of the stop button, queued
// because that belongs to the window thread. Otherwise the device goes idle if no start is
// requested, and with 1 the flow starts again. With 0 and a start still requested, nothing more
// happens here.
void MainForm::OnFlowStopped(PrandekHandle* handle) {
    LogPrintf("FlowStopped: %s, %d", textOf(handle), typeOf(handle));
    flowRunning_ = false;
    const int demand = intOption("DEMANDFEED");
    if (demand == 2) {
        onWindow([this] { btnStopClicked(); });
    } else if (!startRequested_) {
        ZQGoIdle(handle);
    } else if (demand == 1) {
        ZQFlowStart(handle, demandRestartFlowMode(intOption("FLOWIDCARD")));
        flowRunning_ = true;
    }
}

void MainForm::OnHopperEmpty(PrandekHandle* handle) {
    LogPrintf("HopperEmpty: %s, %d", textOf(handle), typeOf(handle));
    setMessage("Hopper Empty. Click Start Scan after inserting documents");
    onWindow([this] { btnStopClicked(); });
    flowRunning_ = false;
}

void MainForm::OnIdle(PrandekHandle* handle) {
    LogPrintf("Idle: %s, %d", textOf(handle), typeOf(handle));
    platform::setEvent(idle_);
    emit Idle();
    SetTaskbarProgress(8);
}

void MainForm::IdleSink() {
    SetActionsEnabled(true);
    ui_->btnClear->setEnabled(true);
    ui_->btnScan->setEnabled(true);
    ui_->btnStop->setEnabled(false);
}

void MainForm::OnPoweredDown(PrandekHandle* handle) {
    LogPrintf("PoweredDown: %s, %d", textOf(handle), typeOf(handle));
    // Comes before poweredDown_ is set, since a thread waiting on that event may go on at once.
    ShowTrackStatus();
    platform::setEvent(poweredDown_);
}

void MainForm::OnExceptionInProgress(PrandekHandle* handle) {
    const std::string code = wrapper_->GetExceptionCode();
    LogPrintf("ExceptionInProgress: %s, %d: %s", textOf(handle), typeOf(handle), code.c_str());
    SetTaskbarProgress(4);
    ShowTrackStatus();
}

void MainForm::OnExceptionComplete(PrandekHandle* handle) {
    LogPrintf("ExceptionComplete: %s, %d", textOf(handle), typeOf(handle));
    ShowTrackStatus();
    // The user is told to clear the track only while a flow runs; kModeDemoOrSales also mentions a
    // message to close first.
    if (flowRunning_) {
        setMessage(mode_ == kModeDemoOrSales ? "Close Exception Message and Click Clear Track to Continue"
                                             : "Click Clear Track to Continue");
    }
}

// Only reports the refused call; the flow flags stay as they are. The three texts go to %s and
// must not be null.
void MainForm::OnStateException(PrandekHandle* handle, const char* state, const char* method, const char* message) {
    LogPrintf("StateException: %d, current: %s, attempted: %s, message: %s", typeOf(handle), state, method, message);
    ShowTrackStatus();
}
