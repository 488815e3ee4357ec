// "Reader options": the magnetic reader's algorithm or font family, and for
// the two optical readers their font, read zone and space handling.
#pragma once

#include <memory>
#include <string>

#include <QDialog>

#include "demo/ini_entries.h"
#include "demo/options_form.h"

class QAbstractButton;
namespace Ui { class ReaderForm; }

class ReaderForm : public QDialog, public OptionsForm {
    Q_OBJECT
public:
    ReaderForm(std::string readerFile, QWidget* parent);
    ~ReaderForm() override;

private slots:
    void clicked(QAbstractButton* button);
    void cbxReader2Changed(int currIdx);
    void cbxReader3Changed(int currIdx);
    void cbxFont2Changed(int currIdx);
    void cbxFont3Changed(int currIdx);

private:
    // The font box, and the zone widgets with the leading-spaces box, of
    // optical reader 2 or 3.
    void switchFont(int reader, bool on);
    void switchZone(int reader, bool on);
    void applyFontRule(int reader);

    std::unique_ptr<Ui::ReaderForm> ui_;
    std::string readerFile_;
    // What "OCREnabled" becomes for each item of the reader 2 and 3 boxes.
    ChainedIntOption reader2Off_{"READER2", "OCREnabled", 0};
    ChainedIntOption reader2On_{"READER2", "OcrEnabled", 1};
    ChainedIntOption reader3Off_{"READER3", "OCREnabled", 0};
    ChainedIntOption reader3On_{"READER3", "OCREnabled", 1};
    ChainedIntOption reader3Micr_{"READER3", "OCREnabled", 1};
};
