// The log window: every line of the program log since the main window was
// built, and a copy of them saved to a text file. Lines arrive on the log
// manager's thread and reach the widgets on the window thread by a queued
// signal.
#pragma once

#include <functional>
#include <memory>

#include <QDialog>
#include <QString>

#include "interface/common/log_manager.h"

namespace Ui { class DebugForm; }

class DebugForm : public QDialog, public LogManager::ILogCallback {
    Q_OBJECT
public:
    DebugForm();
    ~DebugForm() override;

    void OnLogLine(const std::string& line) override;

    // Where "&Save..." asks for the file name; an empty answer saves nothing.
    // Tests answer it themselves.
    std::function<QString(QWidget* parent)> askSaveFileName;

signals:
    void OnLogMessageUi(QString text);

private slots:
    void OnLogMessageSink(QString text);
    void btnSaveClicked();
    void btnCloseClicked();

private:
    QString saved_;  // every line received, each followed by a line feed
    std::unique_ptr<Ui::DebugForm> ui_;
};
