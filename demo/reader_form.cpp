#include "demo/reader_form.h"

#include "demo/Generated/ui_ReaderForm.h"

namespace {

constexpr int kReaderDisabled = 10;
constexpr int kReaderCmc7 = 0;
// With this font and a magnetic reader other than CMC-7 the optical reader
// reads the magnetic line's zone, so its own zone does not apply.
constexpr const char* kMicrOcrFont = "MICROCR.FON";
constexpr const char* kOriginalMicr = "Original MICR";

constexpr const char* kFonts[] = {
    "A1OCRANS.FON", "A21428.FON",   "A2407.FON",    "A2E13B.FON",   "A2OCR7B.FON",
    "A2OCRAAS.FON", "A2OCRANS.FON", "A2OCRBAS.FON", "A2OCRBNS.FON", "A4E13SBN.FON",
    "A4OASBAS.FON", "A4OASE13.FON", "A4OBSE13.FON", "MICROCR.FON",  "BARCODE.FON",
};

}  // namespace

ReaderForm::ReaderForm(std::string readerFile, QWidget* parent)
    : QDialog(parent, Qt::WindowTitleHint | Qt::WindowSystemMenuHint),
      ui_(std::make_unique<Ui::ReaderForm>()),
      readerFile_(std::move(readerFile)) {
    Ui::ReaderForm& ui = *ui_;
    ui.setupUi(this);
    connect(ui.buttonBox, &QDialogButtonBox::clicked, this, &ReaderForm::clicked);
    connect(ui.cbxReader2, &QComboBox::currentIndexChanged, this, &ReaderForm::cbxReader2Changed);
    connect(ui.cbxReader3, &QComboBox::currentIndexChanged, this, &ReaderForm::cbxReader3Changed);
    connect(ui.cbxFont2, &QComboBox::currentIndexChanged, this, &ReaderForm::cbxFont2Changed);
    connect(ui.cbxFont3, &QComboBox::currentIndexChanged, this, &ReaderForm::cbxFont3Changed);

    // The chained values go to the reader file, beside each reader's READERID.
    for (ChainedIntOption* option : {&reader2Off_, &reader2On_, &reader3Off_, &reader3On_, &reader3Micr_}) {
        option->Load(option->section(), option->key(), 0, readerFile_);
    }

    ui.cbxReader1->addItem("Disabled", kReaderDisabled);
    ui.cbxReader1->addItem("Auto detect", 11);
    ui.cbxReader1->addItem("CMC7", kReaderCmc7);
    ui.cbxReader1->addItem("E13B Alg1", 3);
    ui.cbxReader1->addItem("E13B Alg1 (compat)", 1);
    ui.cbxReader1->addItem("E13B Alg2", 2);
    ui.cbxReader1->addItem("E13B Combine", 9);
    ui.cbxReader1->addItem("E13B Combine (compat)", 8);
    ui.cbxReader2->AddItem("Disabled", kReaderDisabled, &reader2Off_);
    ui.cbxReader2->AddItem("OCR Reader1", 4, &reader2On_);
    ui.cbxReader3->AddItem("Disabled", kReaderDisabled, &reader3Off_);
    ui.cbxReader3->AddItem("OCR Reader2", 6, &reader3On_);
    ui.cbxReader3->AddItem(kOriginalMicr, 12, &reader3Micr_);
    for (IniStringComboBox* box : {ui.cbxFont2, ui.cbxFont3}) {
        for (const char* font : kFonts) box->addItem(font, QString(font));
    }

    const std::string& file = readerFile_;
    intEntries.push_back(ui.cbxReader1->Load("READER1", "READERID", 11, file));
    intEntries.push_back(ui.cbxReader2->Load("READER2", "READERID", kReaderDisabled, file));
    intEntries.push_back(ui.cbxReader3->Load("READER3", "READERID", kReaderDisabled, file));
    intEntries.push_back(ui.spinBottom2->Load("READER2", "BOTTOMPOSITION", 0, file));
    intEntries.push_back(ui.spinLeft2->Load("READER2", "LEFTPOSITION", 0, file));
    intEntries.push_back(ui.spinRight2->Load("READER2", "RIGHTPOSITION", 0, file));
    intEntries.push_back(ui.spinTop2->Load("READER2", "TOPPOSITION", 0, file));
    intEntries.push_back(ui.spinBottom3->Load("READER3", "BOTTOMPOSITION", 0, file));
    intEntries.push_back(ui.spinLeft3->Load("READER3", "LEFTPOSITION", 0, file));
    intEntries.push_back(ui.spinRight3->Load("READER3", "RIGHTPOSITION", 0, file));
    intEntries.push_back(ui.spinTop3->Load("READER3", "TOPPOSITION", 0, file));
    stringEntries.push_back(ui.cbxFont2->Load("READER2", "FONTNAME", "", file));
    stringEntries.push_back(ui.cbxFont3->Load("READER3", "FONTNAME", "", file));
    boolEntries.push_back(ui.chkNoSpaces->Load("GENERAL", "NOSPACESFROMREADER", false, file));
    boolEntries.push_back(ui.chkNoLeadingSpaces2->Load("READER2", "NOLEADINGSPACES", false, file));
    boolEntries.push_back(ui.chkNoLeadingSpaces3->Load("READER3", "NOLEADINGSPACES", false, file));
    chainedEntries.push_back(ui.cbxReader2);
    chainedEntries.push_back(ui.cbxReader3);
}

ReaderForm::~ReaderForm() = default;

void ReaderForm::clicked(QAbstractButton* button) { HandleButton(this, ui_->buttonBox, button); }

void ReaderForm::switchFont(int reader, bool on) {
    (reader == 2 ? ui_->cbxFont2 : ui_->cbxFont3)->setEnabled(on);
}

void ReaderForm::switchZone(int reader, bool on) {
    Ui::ReaderForm& ui = *ui_;
    QWidget* two[] = {ui.spinTop2,  ui.spinBottom2,    ui.spinLeft2,      ui.spinRight2,
                      ui.lblTop2,   ui.lblBottom2,     ui.lblLeft2,       ui.lblRight2,
                      ui.lblLeftRange2, ui.lblRightRange2, ui.chkNoLeadingSpaces2};
    QWidget* three[] = {ui.spinTop3,  ui.spinBottom3,    ui.spinLeft3,      ui.spinRight3,
                        ui.lblTop3,   ui.lblBottom3,     ui.lblLeft3,       ui.lblRight3,
                        ui.lblLeftRange3, ui.lblRightRange3, ui.chkNoLeadingSpaces3};
    for (QWidget* widget : (reader == 2 ? two : three)) widget->setEnabled(on);
}

void ReaderForm::applyFontRule(int reader) {
    IniIntComboBox* readerBox = reader == 2 ? ui_->cbxReader2 : ui_->cbxReader3;
    IniStringComboBox* fontBox = reader == 2 ? ui_->cbxFont2 : ui_->cbxFont3;
    if (readerBox->currentIndex() == 0 || (reader == 3 && readerBox->currentText() == kOriginalMicr)) {
        switchFont(reader, false);
        switchZone(reader, false);
        return;
    }
    switchFont(reader, true);
    switchZone(reader, !(fontBox->currentText() == kMicrOcrFont && ui_->cbxReader1->Get() != kReaderCmc7));
}

void ReaderForm::cbxReader2Changed(int currIdx) {
    if (currIdx != 1) {
        switchFont(2, false);
        switchZone(2, false);
        return;
    }
    switchFont(2, true);
    switchZone(2, true);
    cbxFont2Changed(ui_->cbxFont2->currentIndex());
}

void ReaderForm::cbxReader3Changed(int currIdx) {
    if (currIdx != 1) {
        switchFont(3, false);
        switchZone(3, false);
        return;
    }
    switchFont(3, true);
    switchZone(3, true);
    cbxFont3Changed(ui_->cbxFont3->currentIndex());
}

void ReaderForm::cbxFont2Changed(int) { applyFontRule(2); }

void ReaderForm::cbxFont3Changed(int) { applyFontRule(3); }
