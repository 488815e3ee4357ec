// "Device options": a scanner on USB or on the network, and for the latter
// the scanner's sorter identifier and the address of the network card the
// network manager binds to. Shown at every start of the program.
#pragma once

#include <memory>
#include <string>

#include <QDialog>

#include "demo/options_form.h"

class QAbstractButton;
namespace Ui { class DeviceForm; }

class DeviceForm : public QDialog, public OptionsForm {
    Q_OBJECT
public:
    DeviceForm(QWidget* parent, std::string deviceFile);
    ~DeviceForm() override;

    void SaveExtra() override;

private slots:
    void clicked(QAbstractButton* button);
    void radioOstrelClicked();
    void radioOrvaneClicked();

private:
    void enableNetworkWidgets(bool enabled);

    std::unique_ptr<Ui::DeviceForm> ui_;
    std::string file_;
};
