// The main window's commands (buttons and menus) and the helpers they share
// with the document flow.
#include <filesystem>

#include <QAction>
#include <QContextMenuEvent>
#include <QMenu>
#include <QShowEvent>

#include "demo/Generated/ui_MainForm.h"
#include "demo/debug_form.h"
#include "demo/demo_log.h"
#include "demo/endorse_form.h"
#include "demo/feeder_form.h"
#include "demo/image_form.h"
#include "demo/ini_entries.h"
#include "demo/main_form.h"
#include "demo/options_form.h"
#include "demo/reader_form.h"
#include "demo/scan_list.h"
#include "platform/ini_file.h"
#include "platform/paths.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kOptionsSection = "Options";
constexpr const char* kAboutVersion = "9.3.3.1";

// Copies a file over another; a missing source or a locked target is ignored.
void copyOver(const std::string& from, const std::string& to) {
    // The error_code overload keeps copy_file from throwing, so a file that cannot be copied
    // leaves the target as it was and the caller carries on with its next file.
    std::error_code ignored;
    fs::copy_file(platform::resolvePath(from), platform::resolvePath(to), fs::copy_options::overwrite_existing, ignored);
}

// The type picks the width of the storage registerOptions allocates. A default for a kUnsigned8
// option has to fit 0 to 255, because it is narrowed to uint8_t there.
struct IntOption {
    const char* name;
    int type;
    int defaultValue;
};

}  // namespace

// Builds the table that intOption and textOption search. Each entry is entered twice: as a raw
// pointer in options_ and as the owning pointer in optionEntries_. An option missing here reads as
// 0 or as empty text, whatever options.ini holds.
void MainForm::registerOptions() {
    options_ = std::make_unique<InternalOptions>();
    const IntOption ints[] = {
        {"POCKETBLANK", OptionEntry::kInt, 1},    {"KEEPEXCEPTIONS", OptionEntry::kInt, 0},
        {"FRANK", OptionEntry::kInt, 0},          {"DEMANDFEED", OptionEntry::kInt, 0},
        {"ENDORSETEXT", OptionEntry::kInt, 0},    {"ENDORSELOGO", OptionEntry::kInt, 0},
        {"ENDORSEOFFSET", OptionEntry::kInt, 5},  {"DOUBLEDOC", OptionEntry::kUnsigned8, 0},
        {"PRESETSTART", OptionEntry::kInt, 1},    {"PRESETINCREMENT", OptionEntry::kInt, 1},
        {"ADDCOUNT", OptionEntry::kInt, 0},       {"PRECONFIG", OptionEntry::kInt, 0},
        {"FLOWIDCARD", OptionEntry::kInt, 0},
    };
    for (const IntOption& option : ints) {
        OptionEntry* entry = nullptr;
        // The cells must have the width the type names, since intOption casts value() by type().
        // An int32_t cell registered as kUnsigned8 would be read one byte wide.
        if (option.type == OptionEntry::kUnsigned8) {
            entry = new OptionEntry(option.name, new uint8_t(0), new uint8_t(static_cast<uint8_t>(option.defaultValue)),
                                    option.type, true);
        } else {
            entry = new OptionEntry(option.name, new int32_t(0), new int32_t(option.defaultValue), option.type, true);
        }
        // An entry already held under this name gives way first, so the name leads to the new
        // entry alone.
        options_->Erase(option.name);
        options_->Insert(entry);
        optionEntries_.emplace_back(entry);
    }
    for (const char* name : {"ENDORSELINE1", "ENDORSELINE2", "ENDORSELINE3", "ENDORSELINE4", "IMAGEFOLDER"}) {
        auto* entry = new OptionEntry(name, new std::string(), new std::string(), OptionEntry::kText, true);
        options_->Erase(name);
        options_->Insert(entry);
        optionEntries_.emplace_back(entry);
    }
}

// Walks the entries by name and widens a one-byte value to int, so a stored 200 comes back as 200
// and not as a negative number. An unknown name or a text option gives 0. The lock is not
// recursive, so callers must not hold optionsLock_. It covers one read only: two calls in a row
// can fall on either side of a reload.
int MainForm::intOption(const char* name) const {
    std::lock_guard<std::mutex> lock(optionsLock_);
    for (const auto& entry : optionEntries_) {
        if (std::string(entry->name()) != name) continue;
        if (entry->type() == OptionEntry::kUnsigned8) return *static_cast<uint8_t*>(entry->value());
        if (entry->type() == OptionEntry::kInt) return *static_cast<int32_t*>(entry->value());
    }
    return 0;
}

// Returns a copy made under the lock, so the caller's text stays intact when btnScanClicked loads
// the options again. An unknown name or a numeric option gives empty text, which callers such as
// SetupEndorser take as "not set".
std::string MainForm::textOption(const char* name) const {
    std::lock_guard<std::mutex> lock(optionsLock_);
    for (const auto& entry : optionEntries_) {
        if (std::string(entry->name()) == name && entry->type() == OptionEntry::kText) {
            return *static_cast<std::string*>(entry->value());
        }
    }
    return {};
}

// Hands out a copy under foldersLock_, because btnScanClicked rewrites the folder at each scan.
// The text ends in a slash once a scan has set it, so a file name can be appended directly.
std::string MainForm::imageFolder() const {
    std::lock_guard<std::mutex> lock(foldersLock_);
    return imageFolder_;
}

// Prepares folders and options, opens the device on first use, then takes the one step that fits
// the present track state: power up, go ready or start the flow. The options have to be loaded
// before the feature, the image folder and the flow mode are worked out, as all three are read
// from them.
void MainForm::btnScanClicked() {
    for (const char* folder : {"Runtime", "Images"}) platform::createFolderPath(programFolder_ + folder);
    platform::createFolderPath(programFolder_ + "Runtime/bin");
    copyOver(programFolder_ + "Patching/device.ini", programFolder_ + "Runtime/bin/device.ini");
    {
        // One lock spans the whole load, so no reader gets a value while an entry is being
        // changed.
        std::lock_guard<std::mutex> lock(optionsLock_);
        for (const auto& entry : optionEntries_) entry->Load(programFolder_ + "options.ini");
    }
    // A feature picked in the list wins. With no selection or the first item, the stored PRECONFIG
    // number decides, and it is translated to a list position because feature numbers and
    // positions need not agree. A number the list does not have stays in feature_ while the
    // selection is left alone.
    if (ui_->cbxFeatures->currentIndex() <= 0) {
        feature_ = intOption("PRECONFIG");
        if (feature_ != 0) {
            const int index = ui_->cbxFeatures->IndexOf(feature_);
            if (index >= 0) ui_->cbxFeatures->setCurrentIndex(index);
        }
    }
    {
        // The plain images folder is set first, so it remains in force if the sub-folder below is
        // refused or cannot be created.
        std::lock_guard<std::mutex> lock(foldersLock_);
        imageBaseFolder_ = programFolder_ + "Images/";
        imageFolder_ = imageBaseFolder_;
    }
    const std::string sub = textOption("IMAGEFOLDER");
    if (!sub.empty()) {
        // Only a plain sub-folder name: nothing that leaves the images folder.
        const std::optional<std::string> joined = platform::checkedJoin(programFolder_ + "Images", sub);
        // A name with either slash is refused even where the join succeeds. "batch7" gives
        // Images/batch7/, while "a/b" is logged and the images stay in Images/.
        const bool plain = joined && sub.find_first_of("/\\") == std::string::npos;
        if (plain && platform::createFolderPath(*joined)) {
            std::lock_guard<std::mutex> lock(foldersLock_);
            imageFolder_ = *joined + "/";
        } else {
            LogPrintf("Failed to Create Image SubFolder");
        }
    }

    // Built at the first scan with this window as its event sink, and kept for later scans, which
    // then go straight to the handle check.
    if (!wrapper_) {
        wrapper_ = std::make_unique<Prandek>(this);
    }
    const intptr_t handleValue = wrapper_->HandleValue();
    // Zero and negative values are open results, not handles. This leaves before startRequested_
    // is set or a button changes, and closes the log window first so that it does not stay open
    // after the main window.
    if (handleValue <= 0) {
        LogPrintf("Open result %ld", static_cast<long>(handleValue));
        dialogs_.information("QuindleDemo", handleValue == -1011
                                                ? "Another Quindle Manager is running. Application is exiting."
                                                : "Failed to start Quindle Manager. Application is exiting.");
        if (debugForm_->isVisible()) debugForm_->close();
        close();
        return;
    }
    PrandekHandle* handle = wrapper_->Handle();

    // Raised before any device call below, so an event that arrives on the event thread during the
    // call already finds the request.
    startRequested_ = true;
    ui_->cbxFeatures->setEnabled(false);
    ui_->lblFeature->setEnabled(false);
    ui_->btnClearTrack->setEnabled(true);
    ui_->btnScan->setEnabled(false);
    ui_->btnStop->setEnabled(true);
    ui_->btnClear->setEnabled(false);
    setMessage("");
    UpdateReaderCaptions();

    switch (getZQtTrackState(handle)) {
    case 1:
        // The network settings go in ahead of ZQPowerUp, which is the call that needs them. A base
        // port of -1 means none was configured, and the device's own value is left in place.
        if (networkScanner_) {
            setZQpupSorterIdentifier(handle, sorterIdentifier_.c_str());
            setZQpupIpAddressBase(handle, addressBase_.c_str());
            if (basePort_ != -1) setZQpupBaseNetworkPortNumber(handle, basePort_);
        }
        ZQPowerUp(handle);
        break;
    case 2:
        // The endorser settings are written while the track is still in state 2, before it is told
        // to get ready.
        SetupEndorser();
        ZQGoReadyToProcess(handle);
        break;
    case 4: {
        if (intOption("ENDORSETEXT") == 4) PrimeNextEndorsement();
        const int flowMode = startFlowMode(false);
        // A FLOWIDCARD outside 0 to 2 gives -1. Nothing is started then, and flowRunning_ keeps
        // its value.
        if (flowMode >= 0) {
            ZQFlowStart(handle, flowMode);
            flowRunning_ = true;
        }
        break;
    }
    // In other states no device call is made here; the request stays recorded in startRequested_.
    default:
        break;
    }
    ClearImagesAndCodelines();
    SetActionsEnabled(false);
}

// FLOWIDCARD picks a pair of modes and DEMANDFEED the member of the pair. Card setting 1 differs:
// it gives 9 only when fromReady is also true. With DEMANDFEED 1 and FLOWIDCARD 1, btnScanClicked
// passes false and gets 8, whereas a start from ready gets 9.
int MainForm::startFlowMode(bool fromReady) const {
    const bool demand = intOption("DEMANDFEED") != 0;
    switch (intOption("FLOWIDCARD")) {
    case 0: return demand ? 1 : 0;
    case 1: return demand && fromReady ? 9 : 8;
    case 2: return demand ? 13 : 12;
    default: return -1;
    }
}

// For card settings 0, 1 and 2 this gives 1, 9 and 13, the same as startFlowMode(true) with demand
// feed on. Keep the two in step when a mode changes.
int MainForm::demandRestartFlowMode(int flowIdCard) { return flowIdCard == 0 ? 1 : flowIdCard == 2 ? 13 : 9; }

// The buttons are first set as if everything had stopped. States 4, 5 and 6 turn Scan off and Stop
// on again, because there the device has only been asked to go idle or stop its flow and has not
// yet finished.
void MainForm::btnStopClicked() {
    ui_->btnScan->setEnabled(true);
    ui_->btnStop->setEnabled(false);
    ui_->cbxFeatures->setEnabled(true);
    ui_->lblFeature->setEnabled(true);
    if (wrapper_ && wrapper_->Handle()) {
        PrandekHandle* handle = wrapper_->Handle();
        const int state = getZQtTrackState(handle);
        // Withdrawn before ZQGoIdle or ZQFlowStop is called, so events that follow the stop no
        // longer see a wanted scan. In the remaining states this is all that is done to end it.
        startRequested_ = false;
        if (state == 4) {
            ui_->btnScan->setEnabled(false);
            ui_->btnStop->setEnabled(true);
            ZQGoIdle(handle);
        } else if (state == 5 || state == 6) {
            ZQFlowStop(handle);
            ui_->btnScan->setEnabled(false);
            ui_->btnStop->setEnabled(true);
        }
    }
    SetTaskbarProgress(0);
}

void MainForm::btnClearClicked() {
    ui_->lstScans->clear();
    ui_->lblCount->setText(" 0");
    setMessage("");
    // Numbering starts over together with the list. btnScanClicked disables this button before it
    // starts anything, which keeps the numbers of a scan from restarting halfway.
    nextDocument_ = 1;
    ClearImagesAndCodelines();
}

void MainForm::btnClearTrackClicked() {
    if (wrapper_ && wrapper_->Handle()) ZQClearTrack(wrapper_->Handle());
    ShowTrackStatus();
}

void MainForm::btnTestStringsClicked() {
    if (!wrapper_) return;
    // The c_str() pointers come from values that last until the end of this full statement, so the
    // call has to stay one statement; pointers kept from temporaries would dangle.
    const QString text = QString::asprintf("pupTrkBaseConfigPath: %s\npupTrkBaseWritePath: %s\ntSerialNumber0: %s",
                                           wrapper_->GetTrkBaseConfigPath().c_str(),
                                           wrapper_->GetTrkBaseWritePath().c_str(), wrapper_->GetSerialNumber().c_str());
    dialogs_.information("Test various strings", text);
}

// The dialog lives on the stack, so runModal must not return before it is closed. It works on the
// ini files, not on the loaded entries: a changed option reaches intOption and textOption only at
// the next load, such as the one in btnScanClicked.
void MainForm::action_ImageClicked() {
    ImageForm dialog(programFolder_ + "options.ini", programFolder_ + "Runtime/Quindle/HVE/quindlecfg.ini",
                     programFolder_ + "image.ini", mode_, networkScanner_, this);
    dialogs_.runModal(dialog);
}

void MainForm::action_EndorserClicked() {
    EndorseForm dialog(programFolder_ + "Runtime/Quindle/HVE/quindlecfg.ini", programFolder_ + "endorse.ini",
                       programFolder_ + "options.ini", mode_, this);
    dialogs_.runModal(dialog);
}

void MainForm::action_FeederClicked() {
    FeederForm dialog(programFolder_ + "reader.ini", programFolder_ + "options.ini", this);
    dialogs_.runModal(dialog);
}

void MainForm::action_ReaderClicked() {
    ReaderForm dialog(programFolder_ + "reader.ini", this);
    dialogs_.runModal(dialog);
}

void MainForm::action_OpenConfigClicked() {
    const QString folder = dialogs_.chooseFolder("Load configuration from existing folder",
                                                 QString::fromStdString(programFolder_));
    // A cancelled choice comes back empty. Going on would make the source "/" and copy from the
    // root folder.
    if (folder.isEmpty()) return;
    const std::string from = folder.toStdString() + "/";
    // A file the chosen folder lacks leaves the current one in place, so a partial folder gives a
    // mix of loaded and present settings.
    for (const char* name : {"image.ini", "reader.ini", "endorse.ini", "options.ini"}) {
        copyOver(from + name, programFolder_ + name);
    }
    // Goes to Patching, the master copy; btnScanClicked carries it on to Runtime/bin at the next
    // scan.
    copyOver(from + "device.ini", programFolder_ + "Patching/device.ini");
    // The loaded files stay: the list goes back to no feature without the
    // feature change, which would restore the defaults over them.
    const QSignalBlocker quiet(ui_->cbxFeatures);
    ui_->cbxFeatures->setCurrentIndex(0);
    // Set by hand, since the blocked signal keeps cbxFeaturesChanged from doing it.
    feature_ = 0;
}

void MainForm::action_SaveConfigClicked() {
    const QString folder = dialogs_.chooseFolder("Select or create a new folder to save current configuration",
                                                 QString::fromStdString(programFolder_));
    if (folder.isEmpty()) return;
    const std::string to = folder.toStdString() + "/";
    for (const char* name : {"image.ini", "reader.ini", "endorse.ini", "options.ini"}) {
        copyOver(programFolder_ + name, to + name);
    }
    copyOver(programFolder_ + "Patching/device.ini", to + "device.ini");
}

void MainForm::action_RestoreDefaultConfigClicked() { RestoreDefaultConfig(); }

void MainForm::action_ExitClicked() {
    if (debugForm_->isVisible()) debugForm_->close();
    close();
}

void MainForm::action_AboutClicked() {
    dialogs_.information("About Quindle Demo",
                         QString::asprintf("Tolvarin Quindle Demo version %s\n%s.", kAboutVersion,
                                           "A demonstration of the ZQ interface on Linux"));
}

void MainForm::actionShowDebugForm() { debugForm_->show(); }

void MainForm::showEvent(QShowEvent* event) {
    QMainWindow::showEvent(event);
    if (mode_ != kModeEngineering) {
        HideUnlessEngineering(ui_->btnTestStrings, mode_);
        HideUnlessEngineering(ui_->lblTrackStatus, mode_);
    }
}

void MainForm::contextMenuEvent(QContextMenuEvent* event) {
    // In place of the window's system menu entry.
    QMenu menu(this);
    QAction* showLog = menu.addAction("Show &log...");
    // A dismissed menu returns null, which never equals showLog. The menu owns the action, so the
    // pointer is good only within this function.
    if (menu.exec(event->globalPos()) == showLog) actionShowDebugForm();
}

// Goes back to the default files before applying the new feature, because ApplyFeature writes only
// the settings that differ. Going from feature 9 to 11, the restored options.ini drops
// FLOWIDCARD=1 before DEMANDFEED=1 is written. A feature of 0 or less leaves the plain defaults.
void MainForm::cbxFeaturesChanged(int) {
    if (!ui_->lblMessage->text().isEmpty()) setMessage("");
    RestoreDefaultConfig();
    feature_ = ui_->cbxFeatures->Get();
    if (feature_ > 0) ApplyFeature();
}

// The status is read on the calling thread and passed on by value, and only the label is touched
// on the window thread. That lets the event handlers call this too. Without an open device it
// shows 0.
void MainForm::ShowTrackStatus() {
    const int status = wrapper_ && wrapper_->Handle() ? getZQtTrackStatus(wrapper_->Handle()) : 0;
    onWindow([this, status] { ui_->lblTrackStatus->setText(QString::number(status)); });
}

void MainForm::SetTaskbarProgress(int state) { taskbarState_ = state; }

void MainForm::SetActionsEnabled(bool on) {
    // The pointers start out null and are not checked, so all seven must be filled in before the
    // first call.
    for (QAction* action : menuActions_) action->setEnabled(on);
}

// Derives the captions from the reader numbers in reader.ini. If the file is missing, the
// fallbacks 11, 10 and 10 give "MICR:", "Disabled" and "Disabled". Feature 4 writes 10, 4 and 6,
// which gives "Disabled", "First OCR:" and "Second OCR:".
void MainForm::UpdateReaderCaptions() {
    const std::string file = programFolder_ + "reader.ini";
    const int reader1 = platform::ini::getInt("READER1", "READERID", 11, file.c_str());
    const int reader2 = platform::ini::getInt("READER2", "READERID", 10, file.c_str());
    const int reader3 = platform::ini::getInt("READER3", "READERID", 10, file.c_str());
    const std::string font2 = ReadProfileText("READER2", "FONTNAME", "", file).substr(0, 15);
    // Reader 1 is named after reader 2's font: "MOCR:" needs reader 2 set to 4 and exactly
    // "MICROCR.FON", in capitals.
    ui_->lblReader1->setText(reader1 == 10 ? "Disabled"
                             : (reader2 == 4 && font2 == "MICROCR.FON") ? "MOCR:"
                                                                        : "MICR:");
    ui_->lblReader2->setText(reader2 == 4 ? "First OCR:" : "Disabled");
    ui_->lblReader3->setText(reader3 == 6 ? "Second OCR:" : reader3 == 12 ? "Original MICR:" : "Disabled");
}

// Turns the loaded options into device settings for the coming run; text for a single document is
// left to PrimeNextEndorsement. Without an open device it does nothing.
void MainForm::SetupEndorser() {
    if (!wrapper_ || !wrapper_->Handle()) return;
    PrandekHandle* handle = wrapper_->Handle();
    const int text = intOption("ENDORSETEXT");
    const auto enableLines = [&] {
        if (!textOption("ENDORSELINE1").empty() || intOption("ADDCOUNT") == 1) wrapper_->EnableEndorserLine(1);
        if (!textOption("ENDORSELINE2").empty()) wrapper_->EnableEndorserLine(2);
        if (!textOption("ENDORSELINE3").empty()) wrapper_->EnableEndorserLine(3);
        if (!textOption("ENDORSELINE4").empty()) wrapper_->EnableEndorserLine(4);
    };
    switch (text) {
    case 0: setZQiEndorserLines(handle, 0); break;
    case 1:
        setZQiEndRearSequenceNumberStart(handle, intOption("PRESETSTART"));
        setZQiEndRearSequenceNumberIncrement(handle, intOption("PRESETINCREMENT"));
        enableLines();
        break;
    case 3:
    case 4: enableLines(); break;
    case 2: wrapper_->EnableEndorserLine(1); break;
    default: break;
    }
    // Comes after the switch on purpose: with a logo the value 15 replaces whatever was chosen
    // above, including the 0 of text mode 0.
    if (intOption("ENDORSELOGO") != 0) setZQiEndorserLines(handle, 15);
    setZQiOptions(handle, intOption("DOUBLEDOC"));
    // The bit of value 4 follows the text mode alone, whatever DOUBLEDOC says. If 3 is read back,
    // mode 4 makes it 7; if 5 is read back, another mode makes it 1.
    uint32_t options = static_cast<uint32_t>(getZQiOptions(handle));
    options = text == 4 ? (options | 4u) : (options & ~4u);
    setZQiOptions(handle, static_cast<int32_t>(options));
}

// Sets the endorsement of the next document only, so it has to run again for each one. The lines
// are built from nextDocument_, which must therefore already hold that document's number.
void MainForm::PrimeNextEndorsement() {
    if (!wrapper_ || !wrapper_->Handle()) return;
    PrandekHandle* handle = wrapper_->Handle();
    // Cleared first, so that a setting from the document before does not carry over when neither
    // text mode 4 nor a logo applies.
    setZQnextEndRearOptions(handle, 0);
    if (intOption("ENDORSETEXT") == 4) {
        setZQnextEndRearOptions(handle, 1);
        setZQnextEndRearPosition(handle, intOption("ENDORSEOFFSET"));
        const std::array<std::string, 4> lines = endorsementLines(nextDocument_);
        for (int n = 1; n <= 4; ++n) wrapper_->SetNextEndorseLine(n, lines[static_cast<size_t>(n - 1)]);
    }
    if (intOption("ENDORSELOGO") != 0) {
        // Repeated here because a logo without text mode 4 also needs the option on.
        setZQnextEndRearOptions(handle, 1);
        setZQnextEndRearLogoNumber(handle, 1);
    } else {
        setZQnextEndRearLogoNumber(handle, 0);
    }
}

// Nonzero means fitted, but the result is often the raw ini value, so test it against 0 and not
// against 1. With no capabilities file the features looked up there count as not fitted, while
// numbers without a case, such as 8 and 11, count as fitted.
int MainForm::FeatureFitted(int feature) {
    const std::string capabilities = programFolder_ + "Runtime/Quindle/HVE/quindlecfg.ini";
    const auto actual = [&](const char* key, int fallback = 0) {
        return platform::ini::getInt("ACTUAL", key, fallback, capabilities.c_str());
    };
    switch (feature) {
    case 1: return actual("ReaderFitted");
    case 2: return actual("FrontStampFitted") != 0 ? actual("FrontStampFitted") : actual("RearStampFitted");
    case 3: return actual("EndorserFitted");
    case 4:
    case 6: return actual("FullHeightOCRFitted");
    case 5: return actual("Front_UV_ImageFitted");
    case 7: {
        const std::string events = programFolder_ + "Runtime/Quindle/latestEvents.ini";
        const int build = platform::ini::getInt("Quindle0", "FlashBuildNumber", 0, events.c_str());
        // Builds 2 to 4 and 40 to 84 lack the feature: 84 gives 0, 85 gives 1. A missing build
        // number reads as 0, lies outside both ranges and so counts as fitted.
        return !((build >= 2 && build <= 4) || (build >= 40 && build <= 84));
    }
    case 9: return actual("ProductLine", 1) == 3 && actual("IDCardEntryFitted") != 0;
    case 10: return actual("Front4UImageType") == 8;
    default: return 1;
    }
}

// Writes the ini settings that make up the chosen feature. It expects the defaults to be in place,
// as cbxFeaturesChanged arranges, and changes only the files; the loaded options follow at the
// next load. A failed write is logged and the rest still go ahead.
void MainForm::ApplyFeature() {
    const std::string options = programFolder_ + "Options.ini";
    const std::string endorse = programFolder_ + "endorse.ini";
    const std::string reader = programFolder_ + "reader.ini";
    const std::string image = programFolder_ + "image.ini";
    const auto taken = [&](const char* key, const char* fallback) {
        return ReadProfileText("OPTIONS", key, fallback, options).substr(0, 255);
    };
    const auto write = [](const std::string& file, const char* section, const std::string& key, const std::string& value) {
        if (!platform::ini::writeString(section, key, value, file)) {
            LogPrintf("Failed to write %s [%s] %s", file.c_str(), section, key.c_str());
        }
    };
    const int feature = feature_;
    // Stored so that a later scan with nothing picked in the list finds the feature again through
    // PRECONFIG.
    write(options, "OPTIONS", "PRECONFIG", std::to_string(feature));
    switch (feature) {
    case 1:
        write(reader, "READER1", "READERID", "11");
        write(reader, "READER2", "READERID", "4");
        write(reader, "READER3", "READERID", "12");
        break;
    case 2:
        write(endorse, "MJEREAR", "PAGEPRESETFRANK", "1");
        write(options, "OPTIONS", "FRANK", "1");
        break;
    case 3: {
        write(options, "OPTIONS", "ENDORSETEXT", "1");
        write(options, "OPTIONS", "ENDORSELOGO", "1");
        write(endorse, "MJEREAR", "PRESETENDORSEMENT", "1");
        for (int n = 1; n <= 4; ++n) {
            const std::string line = taken(("CONFIGENDORSELINE" + std::to_string(n)).c_str(), "");
            write(options, "OPTIONS", "ENDORSELINE" + std::to_string(n), line);
            write(endorse, "MJEREAR", "ENDREARLINE" + std::to_string(n), line);
            write(endorse, "MJEREAR", "PAGEENDREARLINE" + std::to_string(n), line);
        }
        write(endorse, "MJEREAR", "ENDREARLOGONUMBER", "1");
        write(endorse, "MJEREAR", "PAGEPRESETENDORSEMENT", "1");
        // The program folder is put in front, so CONFIGLOGO1 has to be a name relative to it.
        const std::string logo = programFolder_ + taken("CONFIGLOGO1", "TolvarinLogo.bmp");
        write(endorse, "MJEREAR", "LOGO1", logo);
        write(endorse, "MJEREAR", "PAGELOGO", logo);
        break;
    }
    case 4:
        write(reader, "READER1", "READERID", "10");
        write(reader, "READER2", "READERID", "4");
        write(reader, "READER3", "READERID", "6");
        // Both readers get the same font and the same window, unlike feature 6, which gives each
        // its own.
        for (const char* section : {"READER2", "READER3"}) {
            write(reader, section, "FONTNAME", taken("BCFONTNAME", "BARCODE.FON"));
            write(reader, section, "BOTTOMPOSITION", taken("BCBOTTOM", "1"));
            write(reader, section, "LEFTPOSITION", taken("BCLEFT", "65"));
            write(reader, section, "RIGHTPOSITION", taken("BCRIGHT", "0"));
            write(reader, section, "TOPPOSITION", taken("BCTOP", "5"));
        }
        break;
    case 5:
        write(image, "FRONTIMG1", "COMPRESSIONTYPE", "9");
        write(image, "FRONTIMG2", "COMPRESSIONTYPE", "11");
        write(image, "REARIMG1", "COMPRESSIONTYPE", "0");
        write(image, "REARIMG2", "COMPRESSIONTYPE", "0");
        break;
    case 6:
        write(reader, "READER1", "READERID", "10");
        write(reader, "READER2", "READERID", "4");
        write(reader, "READER3", "READERID", "6");
        write(reader, "READER2", "FONTNAME", taken("OCRAFONTNAME", "A2OCRANS.FON"));
        write(reader, "READER2", "BOTTOMPOSITION", taken("OCRABOTTOM", "22"));
        write(reader, "READER2", "LEFTPOSITION", taken("OCRALEFT", "63"));
        write(reader, "READER2", "RIGHTPOSITION", taken("OCRARIGHT", "0"));
        write(reader, "READER2", "TOPPOSITION", taken("OCRATOP", "26"));
        write(reader, "READER3", "FONTNAME", taken("OCRBFONTNAME", "A2OCRBNS.FON"));
        write(reader, "READER3", "BOTTOMPOSITION", taken("OCRBBOTTOM", "10"));
        write(reader, "READER3", "LEFTPOSITION", taken("OCRBLEFT", "63"));
        write(reader, "READER3", "RIGHTPOSITION", taken("OCRBRIGHT", "0"));
        write(reader, "READER3", "TOPPOSITION", taken("OCRBTOP", "14"));
        break;
    case 7:
        write(reader, "PAPERHANDLING", "ADDINGMACHINETAPE", "2");
        write(reader, "PAPERHANDLING", "DISABLESTARTBUTTON", "0");
        write(reader, "PAPERHANDLING", "AUTOFEEDTIMEOUT", "0");
        break;
    case 8: write(image, "FRONTIMG1", "THRESHOLD", taken("BWTHRESHOLD", "-2")); break;
    // With this setting startFlowMode picks from modes 8 and 9.
    case 9: write(options, "OPTIONS", "FLOWIDCARD", "1"); break;
    case 10:
        write(image, "FRONTIMG1", "COMPRESSIONTYPE", "8");
        write(image, "FRONTIMG2", "COMPRESSIONTYPE", "2");
        write(image, "REARIMG1", "COMPRESSIONTYPE", "8");
        write(image, "REARIMG2", "COMPRESSIONTYPE", "2");
        break;
    case 11:
        // With FLOWIDCARD at 0 this makes startFlowMode return 1 in place of 0.
        write(options, "OPTIONS", "DEMANDFEED", "1");
        write(reader, "PAPERHANDLING", "DISABLESTARTBUTTON", "1");
        write(reader, "PAPERHANDLING", "AUTOFEEDTIMEOUT", "100");
        write(options, "OPTIONS", "ENDORSETEXT", "1");
        write(endorse, "MJEREAR", "PRESETENDORSEMENT", "1");
        write(options, "OPTIONS", "ENDORSELINE1", taken("CONFIGENDORSELINE1", ""));
        write(endorse, "MJEREAR", "ENDREARLINE1", taken("CONFIGENDORSELINE1", ""));
        break;
    default:
        break;
    }
}

// Puts the default files over the working ones. A missing default leaves its working file
// unchanged. PRECONFIG is replaced along with the rest of options.ini, which is why ApplyFeature
// writes it afresh.
void MainForm::RestoreDefaultConfig() {
    copyOver(programFolder_ + "imageDefault.ini", programFolder_ + "image.ini");
    copyOver(programFolder_ + "readerDefault.ini", programFolder_ + "reader.ini");
    copyOver(programFolder_ + "endorseDefault.ini", programFolder_ + "endorse.ini");
    copyOver(programFolder_ + "optionsDefault.ini", programFolder_ + "options.ini");
    copyOver(programFolder_ + "Patching/deviceDefault.ini", programFolder_ + "Patching/device.ini");
    // The copies bypass platform::ini, so its cache is dropped last; otherwise the reads in
    // ApplyFeature and UpdateReaderCaptions could still see the old contents.
    platform::ini::clearCache();
}
