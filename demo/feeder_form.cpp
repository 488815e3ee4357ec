#include "demo/feeder_form.h"

#include "demo/Generated/ui_FeederForm.h"

namespace {

constexpr int kDefaultAutoFeedTimeout = 300;

struct Item {
    const char* text;
    int value;
};

void fill(IniIntComboBox* box, std::initializer_list<Item> items) {
    for (const Item& item : items) box->addItem(item.text, item.value);
}

}  // namespace

FeederForm::FeederForm(std::string readerFile, std::string optionsFile, QWidget* parent)
    : QDialog(parent, Qt::WindowTitleHint | Qt::WindowSystemMenuHint),
      ui_(std::make_unique<Ui::FeederForm>()) {
    ui_->setupUi(this);
    connect(ui_->buttonBox, &QDialogButtonBox::clicked, this, &FeederForm::clicked);
    connect(ui_->chkDisableButton, &QCheckBox::stateChanged, this, &FeederForm::chkDisableButtonChanged);
    optionsFile_ = std::move(optionsFile);

    intEntries.push_back(ui_->spinTimeout->Load("PAPERHANDLING", "AUTOFEEDTIMEOUT",
                                                kDefaultAutoFeedTimeout, readerFile));
    loading_ = true;
    boolEntries.push_back(ui_->chkDisableButton->Load("PAPERHANDLING", "DISABLESTARTBUTTON", true, readerFile));
    loading_ = false;
    boolEntries.push_back(ui_->chkKeepExceptions->Load("Options", "KEEPEXCEPTIONS", false, optionsFile_));
    boolEntries.push_back(ui_->chkPocketOnBlank->Load("Options", "POCKETBLANK", true, optionsFile_));

    fill(ui_->cbxDoubleDoc, {{"Use .ini file (default)", 0}, {"Enabled", 1}, {"Disabled", 2}});
    intEntries.push_back(ui_->cbxDoubleDoc->Load("Options", "DOUBLEDOC", 0, optionsFile_));
    fill(ui_->cbxAddMachineTape, {{"Off (default)", 0}, {"Capture Front", 1}, {"Capture Rear", 2}});
    intEntries.push_back(ui_->cbxAddMachineTape->Load("PAPERHANDLING", "ADDINGMACHINETAPE", 0, readerFile));
    fill(ui_->cbxPageMaxLen, {{"11.7 inches (A4 default)", 0}, {"9.25 inches", 1}, {"14.2 inches", 2}});
    intEntries.push_back(ui_->cbxPageMaxLen->Load("PAPERHANDLING", "MAXPAGELENGTH", 0, readerFile));
    fill(ui_->cbxIDCard, {{"Off", 0}, {"On", 1}, {"Any entry", 2}});
    intEntries.push_back(ui_->cbxIDCard->Load("Options", "FLOWIDCARD", 0, optionsFile_));
    fill(ui_->cbxFlowType, {{"AutoFeed (default)", 0}, {"Demand Feed", 1}, {"Single Item", 2}});
    intEntries.push_back(ui_->cbxFlowType->Load("Options", "DEMANDFEED", 0, optionsFile_));
}

FeederForm::~FeederForm() = default;

void FeederForm::clicked(QAbstractButton* button) { HandleButton(this, ui_->buttonBox, button); }

void FeederForm::chkDisableButtonChanged(int state) {
    if (loading_) return;
    ui_->spinTimeout->setValue(state == Qt::Checked ? kDefaultAutoFeedTimeout : 0);
}
