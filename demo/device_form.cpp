#include "demo/device_form.h"

#include "demo/Generated/ui_DeviceForm.h"
#include "platform/ini_file.h"

namespace {
constexpr const char* kSection = "OSTREL";
}

DeviceForm::DeviceForm(QWidget* parent, std::string deviceFile)
    : QDialog(parent, Qt::WindowTitleHint | Qt::WindowSystemMenuHint),
      ui_(std::make_unique<Ui::DeviceForm>()),
      file_(std::move(deviceFile)) {
    ui_->setupUi(this);
    connect(ui_->buttonBox, &QDialogButtonBox::clicked, this, &DeviceForm::clicked);
    connect(ui_->radioOstrel, &QRadioButton::clicked, this, &DeviceForm::radioOstrelClicked);
    connect(ui_->radioOrvane, &QRadioButton::clicked, this, &DeviceForm::radioOrvaneClicked);

    ui_->txtOstrelSorterID->Set(ReadProfileText(kSection, "IDENTIFIER", "", file_));
    ui_->txtIpAddressBase->Set(ReadProfileText(kSection, "IPADDRESSBASE", "", file_));
    if (platform::ini::getInt(kSection, "DEVICE", 0, file_.c_str()) != 0) ui_->radioOstrel->click();
}

DeviceForm::~DeviceForm() = default;

void DeviceForm::SaveExtra() {
    WriteInt(kSection, "DEVICE", ui_->radioOstrel->isChecked() ? 1 : 0, file_);
    WriteText(kSection, "IDENTIFIER", ui_->txtOstrelSorterID->Get(), file_);
    WriteText(kSection, "IPADDRESSBASE", ui_->txtIpAddressBase->Get(), file_);
}

void DeviceForm::clicked(QAbstractButton* button) { HandleButton(this, ui_->buttonBox, button); }

void DeviceForm::radioOstrelClicked() { enableNetworkWidgets(true); }

void DeviceForm::radioOrvaneClicked() { enableNetworkWidgets(false); }

void DeviceForm::enableNetworkWidgets(bool enabled) {
    ui_->lblSortID->setEnabled(enabled);
    ui_->txtOstrelSorterID->setEnabled(enabled);
    ui_->lblIpAddressBase->setEnabled(enabled);
    ui_->txtIpAddressBase->setEnabled(enabled);
}
