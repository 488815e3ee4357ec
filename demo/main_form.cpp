#include "demo/main_form.h"

#include <QGraphicsDropShadowEffect>
#include <QImageReader>
#include <QPixmap>

#include <chrono>

#include <QCoreApplication>
#include <QFileDialog>
#include <QMessageBox>
#include <QSignalBlocker>

#include "demo/Generated/ui_MainForm.h"
#include "demo/debug_form.h"
#include "demo/device_form.h"
#include "demo/ini_entries.h"
#include "demo/program_folder.h"
#include "platform/crash_dump.h"
#include "platform/debug_output.h"
#include "platform/ini_file.h"
#include "platform/process.h"
#include "demo/demo_log.h"
#include "demo/options_form.h"
#include "demo/scan_list.h"

namespace {

constexpr const char* kImageNames[8] = {"Front1", "Front2", "Rear1", "Rear2", "Snip", "Front4Bmp", "Rear3Bmp", "Front5Bmp"};
constexpr uint32_t kIdleWaitMs = 1000;
constexpr uint32_t kPoweredDownWaitMs = 2000;
// Time the exception-handler program is given to close before it is ended.
constexpr uint32_t kCravishCloseMs = 1000;

// Waits for an event while the window thread keeps delivering what the event
// thread queued for it (a hand-over blocks the event thread until it is
// delivered, and would hold the awaited event back).
void waitDelivering(const platform::Handle& event, uint32_t limitMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    while (std::chrono::steady_clock::now() < end) {
        if (platform::waitOne(event, 10) == platform::kWaitObject0) return;
        QCoreApplication::processEvents();
    }
}

}  // namespace

MainForm::MainForm(int mode, QWidget* parent, const DemoDialogs* dialogs)
    : QMainWindow(parent), mode_(mode), ui_(std::make_unique<Ui::MainForm>()) {
    dialogs_.runModal = [](QDialog& dialog) { dialog.exec(); };
    dialogs_.information = [this](const QString& title, const QString& text) {
        QMessageBox::information(this, title, text);
    };
    dialogs_.chooseFolder = [this](const QString& title, const QString& start) {
        return QFileDialog::getExistingDirectory(this, title, start, QFileDialog::ShowDirsOnly);
    };
    if (dialogs) {
        if (dialogs->runModal) dialogs_.runModal = dialogs->runModal;
        if (dialogs->information) dialogs_.information = dialogs->information;
        if (dialogs->chooseFolder) dialogs_.chooseFolder = dialogs->chooseFolder;
    }

    ui_->setupUi(this);
    Ui::MainForm& ui = *ui_;
    debugForm_ = std::make_unique<DebugForm>();
    thumbnails_ = {ui.lblFront1, ui.lblFront2, ui.lblRear1, ui.lblRear2,
                   ui.lblSnip,   ui.lblF4Bmp,  ui.lblR3Bmp, ui.lblF5Bmp};

    bool subscribed = true;
    const auto link = [&](bool made) { subscribed = subscribed && made; };
    link(connect(ui.actionShow_debug_form, &QAction::triggered, this, &MainForm::actionShowDebugForm));
    link(connect(ui.btnScan, &QPushButton::clicked, this, &MainForm::btnScanClicked));
    link(connect(ui.btnStop, &QPushButton::clicked, this, &MainForm::btnStopClicked));
    link(connect(ui.btnClear, &QPushButton::clicked, this, &MainForm::btnClearClicked));
    if (!connected_) {
        // The event thread waits in the emit until the window thread ran the slot.
        link(connect(this, &MainForm::DocComplete, this, &MainForm::DocCompleteSink, Qt::BlockingQueuedConnection));
        connected_ = true;
    }
    link(connect(this, &MainForm::Idle, this, &MainForm::IdleSink));
    link(connect(ui.lblFront1, &Label::clicked, this, &MainForm::lblFront1Clicked));
    link(connect(ui.lblFront2, &Label::clicked, this, &MainForm::lblFront2Clicked));
    link(connect(ui.lblRear1, &Label::clicked, this, &MainForm::lblRear1Clicked));
    link(connect(ui.lblRear2, &Label::clicked, this, &MainForm::lblRear2Clicked));
    link(connect(ui.lblSnip, &Label::clicked, this, &MainForm::lblSnipClicked));
    link(connect(ui.lblF4Bmp, &Label::clicked, this, &MainForm::lblF4BmpClicked));
    link(connect(ui.lblR3Bmp, &Label::clicked, this, &MainForm::lblR3BmpClicked));
    link(connect(ui.lblF5Bmp, &Label::clicked, this, &MainForm::lblF5BmpClicked));
    link(connect(ui.action_Image, &QAction::triggered, this, &MainForm::action_ImageClicked));
    link(connect(ui.action_Endorser, &QAction::triggered, this, &MainForm::action_EndorserClicked));
    link(connect(ui.action_Feeder, &QAction::triggered, this, &MainForm::action_FeederClicked));
    link(connect(ui.action_Readers, &QAction::triggered, this, &MainForm::action_ReaderClicked));
    link(connect(ui.action_Open_config, &QAction::triggered, this, &MainForm::action_OpenConfigClicked));
    link(connect(ui.action_Save_config, &QAction::triggered, this, &MainForm::action_SaveConfigClicked));
    link(connect(ui.action_Restore_default_config, &QAction::triggered, this,
                 &MainForm::action_RestoreDefaultConfigClicked));
    link(connect(ui.actionE_xit, &QAction::triggered, this, &MainForm::action_ExitClicked));
    link(connect(ui.action_About, &QAction::triggered, this, &MainForm::action_AboutClicked));
    link(connect(ui.lstScans, &QListWidget::itemSelectionChanged, this, &MainForm::lstScansSelectionChanged));
    link(connect(ui.btnClearTrack, &QPushButton::clicked, this, &MainForm::btnClearTrackClicked));
    link(connect(ui.btnTestStrings, &QPushButton::clicked, this, &MainForm::btnTestStringsClicked));
    link(connect(ui.cbxFeatures, &QComboBox::currentIndexChanged, this, &MainForm::cbxFeaturesChanged));
    if (!subscribed) LogPrintf("Unable to subscribe to UI events");
    LogPrintf("Finish to subscribe to UI events");

    programFolder_ = DemoProgramFolder();
    UpdateReaderCaptions();
    ui.btnStop->setEnabled(false);
    if (mode_ == kModeEngineering) {
        ui.actionShow_debug_form->setVisible(true);
        ui.actionShow_debug_form->setEnabled(true);
    }
    handOver_ = platform::createEvent(false, false);
    idle_ = platform::createEvent(false, false);
    menuActions_ = {ui.action_Open_config, ui.action_Save_config, ui.action_Restore_default_config,
                    ui.action_Endorser,    ui.action_Feeder,      ui.action_Readers,
                    ui.action_Image};
    ui.txtCodeline1->setFont(QFont("Document Processor Font"));
    ui.txtCodeline2->setFont(QFont("Document Processor Font"));
    ui.txtCodeline3->setFont(QFont("Document Processor Font"));
    ui.lstScans->setFont(QFont("Document Processor Font"));
    SelectImage(0);
    registerOptions();
    poweredDown_ = platform::createEvent(false, false);
    RestoreDefaultConfig();

    const std::string deviceFile = programFolder_ + "OstrelIdentifier.ini";
    {
        DeviceForm device(this, deviceFile);
        dialogs_.runModal(device);
    }
    networkScanner_ = platform::ini::getInt("OSTREL", "DEVICE", 0, deviceFile.c_str()) != 0;

    static constexpr const char* kFeatures[] = {"",    "MOCR",   "Franker",      "Endorser",     "Barcode",   "UV",
                                                "OCRA/B", "Tape Spooler", "Enhanced B/W", "IDCard", "ColorJPEG", "Compliance"};
    {
        const QSignalBlocker quiet(ui.cbxFeatures);
        for (int feature = 0; feature < static_cast<int>(std::size(kFeatures)); ++feature) {
            if (feature == 7 && networkScanner_) continue;
            ui.cbxFeatures->addItem(kFeatures[feature], feature);
        }
    }
    if (networkScanner_) {
        sorterIdentifier_ = ReadProfileText("OSTREL", "IDENTIFIER", "", deviceFile).substr(0, 255);
        addressBase_ = ReadProfileText("OSTREL", "IPADDRESSBASE", "", deviceFile).substr(0, 255);
        basePort_ = platform::ini::getInt("OSTREL", "BASENETWORKPORTNUMBER", -1, deviceFile.c_str());
    }
    startCravish();
}

// The exception-handler program runs once for all demo programs: one already
// running (whoever started it) is left alone, and only its starter closes it.
void MainForm::startCravish() {
    const char* program = networkScanner_ ? "CravishOstrel.exe" : "Cravish.exe";
    if (platform::isProgramRunning(program)) return;
    std::string error;
    if (!cravish_.start(program, {}, programFolder_, &error))
        platform::debugOutput(std::string(program) + " not started: " + error + "\n");
}

void MainForm::closeCravish() {
    if (cravish_.started()) cravish_.requestClose(kCravishCloseMs);
    cravish_ = platform::ChildProcess();
}

MainForm::~MainForm() {
    shutDown();
    closeCravish();
    // The widgets outlive this body and the list signals a selection change as
    // it empties: no slot of a half-destroyed window may run then.
    ui_->lstScans->disconnect(this);
    for (Label* thumbnail : thumbnails_) thumbnail->disconnect(this);
    disconnect(this, nullptr, this, nullptr);
}

void MainForm::shutDown() {
    if (!wrapper_) return;
    PrandekHandle* handle = wrapper_->Handle();
    if (handle) {
        const int state = getZQtTrackState(handle);
        // A flow in any running state is stopped as the stop command does.
        if (state == 4 || state == 5 || state == 6) btnStopClicked();
        waitDelivering(idle_, kIdleWaitMs);
        ZQPowerDown(handle);
        waitDelivering(poweredDown_, kPoweredDownWaitMs);
    }
    // Hand-overs from here on write their files but wait for no window.
    closing_ = true;
    QCoreApplication::processEvents();
    // Deleted in place: callbacks still running during the close reach the
    // wrapper through the member, which must not turn null under them.
    delete wrapper_.get();
    (void)wrapper_.release();
}

void MainForm::SelectImage(int index) {
    if (index < 0 || index >= static_cast<int>(thumbnails_.size())) return;
    selected_ = index;
    for (int i = 0; i < static_cast<int>(thumbnails_.size()); ++i) {
        thumbnails_[i]->setGraphicsEffect(i == index ? new QGraphicsDropShadowEffect(thumbnails_[i]) : nullptr);
    }
}

void MainForm::FindAvailableImage(Entry* entry) {
    for (int slot = 0; slot < kImageSlotCount; ++slot) {
        if (entry->Buffer(slot)) {
            SelectImage(slot);
            return;
        }
    }
}

void MainForm::SetImageHelper(Label* label, const void* bytes, unsigned long size, const char* name) {
    const bool selected = label == thumbnails_[static_cast<size_t>(selected_)];
    if (!bytes) {
        label->clear();
        if (selected) ui_->lblLarge->clear();
        return;
    }
    QPixmap picture;
    bool loaded = picture.loadFromData(static_cast<const uchar*>(bytes), static_cast<uint>(size));
    if (!loaded) loaded = ProbeTiffJpeg(&picture, static_cast<const uint8_t*>(bytes), size, nullptr);
    if (!loaded) {
        LogPrintf("Error when reading %s image for docId: %d", name, shownDocument_);
        label->clear();
        return;
    }
    QPalette palette = label->palette();
    palette.setColor(QPalette::Window, Qt::white);
    label->setPalette(palette);
    label->setPixmap(picture.scaled(label->size(), Qt::KeepAspectRatio, Qt::FastTransformation));
    if (selected) {
        ui_->lblLarge->setPixmap(picture.scaled(ui_->lblLarge->size(), Qt::KeepAspectRatio, Qt::FastTransformation));
    }
}

void MainForm::SetImages(Entry* entry) {
    if (!entry) return;
    shownDocument_ = entry->documentNumber;
    if (!entry->Buffer(selected_)) FindAvailableImage(entry);
    for (int slot = 0; slot < kImageSlotCount; ++slot) {
        SetImageHelper(thumbnails_[static_cast<size_t>(slot)], entry->Buffer(slot),
                       static_cast<unsigned long>(entry->Size(slot)), kImageNames[slot]);
    }
}

void MainForm::SetCodelines(Entry* entry) {
    if (!entry) return;
    QPlainTextEdit* boxes[] = {ui_->txtCodeline1, ui_->txtCodeline2, ui_->txtCodeline3};
    for (int i = 0; i < 3; ++i) {
        boxes[i]->setPlainText(QString::fromLatin1(entry->codeLines[i],
                                                   static_cast<qsizetype>(strnlen(entry->codeLines[i], Entry::kCodeLineSize))));
    }
}

void MainForm::lblsUpdateHelper() {
    const QList<QListWidgetItem*> selected = ui_->lstScans->selectedItems();
    if (selected.isEmpty()) return;
    auto* item = dynamic_cast<EntryListViewItem*>(selected.first());
    Entry* entry = item ? item->entry() : nullptr;
    SetImages(entry);
    SetCodelines(entry);
}

void MainForm::lblsUpdateHelper(int index) {
    SelectImage(index);
    lblsUpdateHelper();
}

void MainForm::lblFront1Clicked() { lblsUpdateHelper(kSlotFront1); }
void MainForm::lblFront2Clicked() { lblsUpdateHelper(kSlotFront2); }
void MainForm::lblRear1Clicked() { lblsUpdateHelper(kSlotRear1); }
void MainForm::lblRear2Clicked() { lblsUpdateHelper(kSlotRear2); }
void MainForm::lblSnipClicked() { lblsUpdateHelper(kSlotSnippet); }
void MainForm::lblF4BmpClicked() { lblsUpdateHelper(kSlotFrontColour); }
void MainForm::lblR3BmpClicked() { lblsUpdateHelper(kSlotRearColour); }
void MainForm::lblF5BmpClicked() { lblsUpdateHelper(kSlotFrontUv); }

void MainForm::lstScansSelectionChanged() { lblsUpdateHelper(); }

void MainForm::resizeEvent(QResizeEvent* event) {
    QMainWindow::resizeEvent(event);
    lblsUpdateHelper();
}

void MainForm::ClearImagesAndCodelines() {
    ui_->lblLarge->clear();
    for (Label* thumbnail : thumbnails_) thumbnail->clear();
    ui_->txtCodeline1->clear();
    ui_->txtCodeline2->clear();
    ui_->txtCodeline3->clear();
}

bool CheckImageReaders() {
    const QList<QByteArray> formats = QImageReader::supportedImageFormats();
    std::string missing;
    for (const char* format : {"jpeg", "tiff"}) {
        if (!formats.contains(format)) missing += missing.empty() ? format : std::string(", ") + format;
    }
    if (!missing.empty()) LogPrintf("Image readers missing: %s", missing.c_str());
    return missing.empty();
}

bool EnableDumpIfAsked(const std::string& commandLine) {
    if (commandLine.find("enabledump") == std::string::npos) return false;
    return platform::installCrashDump("QuindleDemo.dmp");
}

int ProgramModeOf(const std::string& commandLine) {
    int mode = kModeDemoOrSales;
    if (commandLine.find("-m outofbox") != std::string::npos) mode = kModeOutOfBox;
    if (commandLine.find("-m engineering") != std::string::npos) mode = kModeEngineering;
    if (commandLine.find("-m demoorsales") != std::string::npos) mode = kModeDemoOrSales;
    return mode;
}
