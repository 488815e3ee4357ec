#include "demo/endorse_form.h"

#include <QDir>
#include <QFileDialog>

#include "demo/Generated/ui_EndorseForm.h"
#include "demo/font_list.h"
#include "platform/ini_file.h"

namespace {

constexpr const char* kEndorserSection = "MJEREAR";
constexpr const char* kOptionsSection = "Options";
constexpr int kProductLineNextDocOnly = 3;
// Item data beside the font's file name: the full path, which is what the
// endorser's renderer opens.
constexpr int kFontPathRole = Qt::UserRole + 1;

enum EndorseMode { kOff = 0, kPreset = 1, kAccountNumber = 2, kDynamic = 3, kNextDoc = 4 };

}  // namespace

EndorseForm::EndorseForm(const std::string& capabilitiesFile, std::string endorserFile,
                         std::string optionsFile, int mode, QWidget* parent)
    : QDialog(parent, Qt::WindowTitleHint | Qt::WindowSystemMenuHint),
      ui_(std::make_unique<Ui::EndorseForm>()) {
    ui_->setupUi(this);
    ui_->groupBox_4->setVisible(mode == kModeEngineering);
    connect(ui_->buttonBox, &QDialogButtonBox::clicked, this, &EndorseForm::clicked);
    connect(ui_->btnBrowseLogo, &QPushButton::clicked, this, &EndorseForm::btnBrowseLogoClicked);
    connect(ui_->cbxEndorse, &QComboBox::currentIndexChanged, this, &EndorseForm::cbxEndorseChanged);
    endorserFile_ = std::move(endorserFile);
    optionsFile_ = std::move(optionsFile);

    IniIntComboBox* modes = ui_->cbxEndorse;
    modes->addItem("Off", kOff);
    modes->addItem("1 - 4 line print", kPreset);
    const int productLine = platform::ini::getInt("ACTUAL", "PRODUCTLINE", 1, capabilitiesFile.c_str());
    if (productLine != kProductLineNextDocOnly) {
        modes->addItem("1 line with Acct/Num", kAccountNumber);
        if (mode == kModeEngineering) {
            modes->addItem("1 - 4 line print (Dynamic)", kDynamic);
            modes->addItem("1 - 4 line print (NextDoc)", kNextDoc);
        }
    } else {
        modes->addItem("1 - 4 line print (NextDoc)", kNextDoc);
    }

    ui_->cbxDensity->addItem("Economy", 0);
    ui_->cbxDensity->addItem("Standard", 1);
    ui_->cbxDensity->addItem("Premium", 2);

    ui_->cbxFont->addItem("");
    for (const InstalledFont& font : ListTrueTypeFonts()) {
        ui_->cbxFont->addItem(fromLatin1(font.name), fromLatin1(font.fileName));
        ui_->cbxFont->setItemData(ui_->cbxFont->count() - 1, fromLatin1(font.path), kFontPathRole);
    }
    const std::string fontFile = ReadProfileText(kEndorserSection, "FONTFILE9", "", endorserFile_);
    ui_->cbxFont->Set(FileNameOf(fontFile));

    stringEntries.push_back(ui_->txtLogo->Load(kEndorserSection, "LOGO1", "", endorserFile_));
    stringEntries.push_back(ui_->txtLine1->Load(kOptionsSection, "ENDORSELINE1", "", optionsFile_));
    stringEntries.push_back(ui_->txtLine2->Load(kOptionsSection, "ENDORSELINE2", "", optionsFile_));
    stringEntries.push_back(ui_->txtLine3->Load(kOptionsSection, "ENDORSELINE3", "", optionsFile_));
    stringEntries.push_back(ui_->txtLine4->Load(kOptionsSection, "ENDORSELINE4", "", optionsFile_));
    intEntries.push_back(ui_->cbxEndorse->Load(kOptionsSection, "ENDORSETEXT", kOff, optionsFile_));
    intEntries.push_back(ui_->spinOffset->Load(kOptionsSection, "ENDORSEOFFSET", 5, optionsFile_));
    intEntries.push_back(ui_->cbxDensity->Load(kEndorserSection, "PRINTDENSITY", 2, endorserFile_));
    intEntries.push_back(ui_->spinLogoDensity->Load(kEndorserSection, "PRINTDENSITYLOGO1", 5, endorserFile_));
    boolEntries.push_back(ui_->chkEnableLogo->Load(kOptionsSection, "ENDORSELOGO", false, optionsFile_));
    boolEntries.push_back(ui_->chkFrank->Load(kOptionsSection, "FRANK", false, optionsFile_));
    intEntries.push_back(ui_->spinStart->Load(kOptionsSection, "PRESETSTART", 1, optionsFile_));
    intEntries.push_back(ui_->spinInc->Load(kOptionsSection, "PRESETINCREMENT", 1, optionsFile_));
    boolEntries.push_back(ui_->chkAddCount->Load(kOptionsSection, "ADDCOUNT", false, optionsFile_));
    for (StringIniLineEdit* line : {ui_->txtLine1, ui_->txtLine2, ui_->txtLine3, ui_->txtLine4}) {
        chainedEntries.push_back(line);
    }
}

EndorseForm::~EndorseForm() = default;

void EndorseForm::clicked(QAbstractButton* button) { HandleButton(this, ui_->buttonBox, button); }

void EndorseForm::btnBrowseLogoClicked() {
    const QString file = QFileDialog::getOpenFileName(this, "Open .bmp logo file", QDir::currentPath(), "*.bmp");
    if (!file.isEmpty()) ui_->txtLogo->setText(file);
}

void EndorseForm::cbxEndorseChanged(int currIdx) {
    preset_ = false;
    if (currIdx == 0) {
        ui_->groupBox_2->setEnabled(false);
        ui_->groupBox_3->setEnabled(false);
        ui_->groupBox_4->setEnabled(false);
        ui_->chkEnableLogo->setChecked(false);
        return;
    }
    ui_->groupBox_2->setEnabled(true);
    ui_->groupBox_3->setEnabled(true);
    ui_->groupBox_4->setEnabled(true);
    if (currIdx == 1) {
        preset_ = true;
        ui_->chkAddCount->setEnabled(false);
        return;
    }
    ui_->groupBox_4->setEnabled(false);
    const int stored = ui_->cbxEndorse->Get();
    ui_->chkAddCount->setEnabled(stored == kDynamic || stored == kNextDoc);
}

void EndorseForm::SaveExtra() {
    const QVariant fontPath = ui_->cbxFont->currentData(kFontPathRole);
    const bool hasFont = ui_->cbxFont->currentIndex() >= 0 && ui_->cbxFont->currentData().isValid();
    WriteText(kEndorserSection, "FONTFILE9", hasFont ? toLatin1(fontPath.toString()) : std::string(), endorserFile_);
    WriteText(kEndorserSection, "PAGELOGO", ui_->txtLogo->Get(), endorserFile_);
    if (!preset_) {
        WriteInt(kEndorserSection, "PRESETENDORSEMENT", 0, endorserFile_);
        WriteInt(kEndorserSection, "PAGEPRESETENDORSEMENT", 0, endorserFile_);
        return;
    }
    const StringIniLineEdit* lines[] = {ui_->txtLine1, ui_->txtLine2, ui_->txtLine3, ui_->txtLine4};
    static constexpr const char* kRearLines[] = {"ENDREARLINE1", "ENDREARLINE2", "ENDREARLINE3", "ENDREARLINE4"};
    static constexpr const char* kPageLines[] = {"PAGEENDREARLINE1", "PAGEENDREARLINE2", "PAGEENDREARLINE3",
                                                 "PAGEENDREARLINE4"};
    WriteInt(kEndorserSection, "PRESETENDORSEMENT", 1, endorserFile_);
    for (size_t i = 0; i < 4; ++i) WriteText(kEndorserSection, kRearLines[i], lines[i]->Get(), endorserFile_);
    WriteInt(kEndorserSection, "ENDREARPOSITION", ui_->spinOffset->Get(), endorserFile_);
    WriteInt(kEndorserSection, "PRINTDENSITY", ui_->cbxDensity->Get(), endorserFile_);
    WriteInt(kEndorserSection, "ENDREARLOGONUMBER", ui_->chkEnableLogo->isChecked() ? 1 : 0, endorserFile_);
    WriteInt(kEndorserSection, "PRINTDENSITYLOGO1", ui_->spinLogoDensity->Get(), endorserFile_);
    WriteInt(kEndorserSection, "PAGEPRESETENDORSEMENT", 1, endorserFile_);
    for (size_t i = 0; i < 4; ++i) WriteText(kEndorserSection, kPageLines[i], lines[i]->Get(), endorserFile_);
    WriteInt(kEndorserSection, "PAGEENDREARPOSITION", ui_->spinOffset->Get(), endorserFile_);
    WriteInt(kEndorserSection, "PAGEPRINTDENSITYLOGO", ui_->spinLogoDensity->Get(), endorserFile_);
}
