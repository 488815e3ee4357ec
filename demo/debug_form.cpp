#include "demo/debug_form.h"

#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QTextCursor>

#include "demo/Generated/ui_DebugForm.h"

DebugForm::DebugForm() : ui_(std::make_unique<Ui::DebugForm>()) {
    ui_->setupUi(this);
    askSaveFileName = [](QWidget* parent) {
        return QFileDialog::getSaveFileName(parent, "Save log file", QDir::currentPath(), "*.txt");
    };
    LogManager::GetInstance(true).AddCallback(this);
    connect(this, &DebugForm::OnLogMessageUi, this, &DebugForm::OnLogMessageSink);
    connect(ui_->btnSave, &QPushButton::clicked, this, &DebugForm::btnSaveClicked);
    connect(ui_->btnClose, &QPushButton::clicked, this, &DebugForm::btnCloseClicked);
}

DebugForm::~DebugForm() {
    // Once this returns the log thread never calls the window again.
    LogManager::GetInstance(true).RemoveCallback(this);
}

void DebugForm::OnLogLine(const std::string& line) {
    emit OnLogMessageUi(QString::fromLatin1(line.data(), static_cast<qsizetype>(line.size())));
}

void DebugForm::OnLogMessageSink(QString text) {
    // Appended at the end rather than rebuilding the whole text per line: the
    // view shows the same text, at a cost that does not grow with the log.
    QTextCursor end(ui_->txtLog->document());
    end.movePosition(QTextCursor::End);
    end.insertText(text);
    saved_ += text;
    saved_ += '\n';
}

void DebugForm::btnSaveClicked() {
    const QString name = askSaveFileName ? askSaveFileName(this) : QString();
    if (name.isEmpty()) return;
    QFile file(name);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) return;
    file.write(saved_.toLatin1());
}

void DebugForm::btnCloseClicked() { hide(); }
