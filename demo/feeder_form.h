// "Feeder options": auto-feed time-out and start button, paper handling of
// the reader file, and the main window's feeding options.
#pragma once

#include <memory>
#include <string>

#include <QDialog>

#include "demo/options_form.h"

class QAbstractButton;
namespace Ui { class FeederForm; }

class FeederForm : public QDialog, public OptionsForm {
    Q_OBJECT
public:
    FeederForm(std::string readerFile, std::string optionsFile, QWidget* parent);
    ~FeederForm() override;

private slots:
    void clicked(QAbstractButton* button);
    void chkDisableButtonChanged(int state);

private:
    std::unique_ptr<Ui::FeederForm> ui_;
    std::string optionsFile_;
    bool loading_ = false;  // the start-button box is being loaded: keep the time-out as stored
};
