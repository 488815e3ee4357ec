// "Image options": for every image the scanner can return, its kind (or
// off), CCITT threshold and JPEG compression; the resolution, flip/rotate and
// the images subfolder. The kinds offered follow the scanner's capabilities
// file, the program mode and whether the scanner is on the network.
#pragma once

#include <memory>
#include <string>

#include <QDialog>

#include "demo/options_form.h"

class QAbstractButton;
class QSpinBox;
namespace Ui { class ImageForm; }

class ImageForm : public QDialog, public OptionsForm {
    Q_OBJECT
public:
    ImageForm(const std::string& optionsFile, const std::string& capabilitiesFile,
              std::string imageFile, int mode, bool networkScanner, QWidget* parent);
    ~ImageForm() override;

    void SaveExtra() override;

private slots:
    void clicked(QAbstractButton* button);
    void cbxFront1Changed(int currIdx);
    void cbxRear1Changed(int currIdx);
    void cbxFront2Changed(int currIdx);
    void cbxRear2Changed(int currIdx);
    void cbxFront3Changed(int currIdx);

private:
    void fillLists(const std::string& capabilitiesFile, int mode, bool networkScanner);
    void loadEntries(const std::string& optionsFile);

    std::unique_ptr<Ui::ImageForm> ui_;
    std::string imageFile_;
};
