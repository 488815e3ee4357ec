// "Endorser / Franker options": what the scanner prints on the back of each
// document (mode, lines, density, font, offset, logo, preset sequence
// numbers) and whether it franks. Shaped by the scanner's product line and
// the program mode.
#pragma once

#include <memory>
#include <string>

#include <QDialog>

#include "demo/options_form.h"

class QAbstractButton;
namespace Ui { class EndorseForm; }

class EndorseForm : public QDialog, public OptionsForm {
    Q_OBJECT
public:
    EndorseForm(const std::string& capabilitiesFile, std::string endorserFile,
                std::string optionsFile, int mode, QWidget* parent);
    ~EndorseForm() override;

    void SaveExtra() override;

private slots:
    void clicked(QAbstractButton* button);
    void btnBrowseLogoClicked();
    void cbxEndorseChanged(int currIdx);

private:
    std::unique_ptr<Ui::EndorseForm> ui_;
    std::string endorserFile_;
    std::string optionsFile_;
    bool preset_ = false;  // "1 - 4 line print" is the current mode
};
