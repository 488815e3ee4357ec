#include "demo/main_form.h"

#include <QGraphicsDropShadowEffect>
#include <QImageReader>
#include <QPixmap>

#include "demo/Generated/ui_MainForm.h"
#include "demo/demo_log.h"
#include "demo/options_form.h"
#include "demo/scan_list.h"

namespace {
constexpr const char* kImageNames[8] = {"Front1", "Front2", "Rear1", "Rear2", "Snip", "Front4Bmp", "Rear3Bmp", "Front5Bmp"};
}

MainForm::MainForm(int mode, QWidget* parent)
    : QMainWindow(parent), mode_(mode), ui_(std::make_unique<Ui::MainForm>()) {
    ui_->setupUi(this);
    Ui::MainForm& ui = *ui_;
    thumbnails_ = {ui.lblFront1, ui.lblFront2, ui.lblRear1, ui.lblRear2,
                   ui.lblSnip,   ui.lblF4Bmp,  ui.lblR3Bmp, ui.lblF5Bmp};
    connect(ui.lblFront1, &Label::clicked, this, &MainForm::lblFront1Clicked);
    connect(ui.lblFront2, &Label::clicked, this, &MainForm::lblFront2Clicked);
    connect(ui.lblRear1, &Label::clicked, this, &MainForm::lblRear1Clicked);
    connect(ui.lblRear2, &Label::clicked, this, &MainForm::lblRear2Clicked);
    connect(ui.lblSnip, &Label::clicked, this, &MainForm::lblSnipClicked);
    connect(ui.lblF4Bmp, &Label::clicked, this, &MainForm::lblF4BmpClicked);
    connect(ui.lblR3Bmp, &Label::clicked, this, &MainForm::lblR3BmpClicked);
    connect(ui.lblF5Bmp, &Label::clicked, this, &MainForm::lblF5BmpClicked);
    connect(ui.lstScans, &QListWidget::itemSelectionChanged, this, &MainForm::lstScansSelectionChanged);
    if (mode_ == kModeEngineering) {
        ui.actionShow_debug_form->setVisible(true);
        ui.actionShow_debug_form->setEnabled(true);
    }
    SelectImage(0);
    // \todo The rest of the window's construction (options, device dialog,
    // features, exception handler) comes with its commands.
}

MainForm::~MainForm() {
    // The widgets outlive this body and the list signals a selection change as
    // it empties: no slot of a half-destroyed window may run then.
    ui_->lstScans->disconnect(this);
    for (Label* thumbnail : thumbnails_) thumbnail->disconnect(this);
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
