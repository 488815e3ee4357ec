#include "demo/image_form.h"

#include "demo/Generated/ui_ImageForm.h"
#include "platform/ini_file.h"

namespace {

// Image kinds: what "COMPRESSIONTYPE" holds.
enum ImageKind {
    kDisabled = 0,
    kCcitt = 2,
    kJpeg = 3,
    kJpegHighRes = 5,
    kColorBmp = 7,
    kColorJpeg = 8,
    kCcittUv = 9,
    kCcittUvInvert = 10,
    kJpegUv = 11,
    kJpegUvInvert = 12,
    kCcittIr = 13,
    kJpegIr = 14,
    kJpegHighResUv = 15,
    kJpegHighResUvInvert = 16,
    kJpegHighResIr = 17,
    kGrayBmp = 20,
};

constexpr int kColorJpegImageType = 8;
constexpr int kDefaultThreshold = 8;

bool isCcitt(int kind) {
    return kind == kCcitt || kind == kCcittUv || kind == kCcittUvInvert || kind == kCcittIr;
}

// Threshold on for CCITT kinds, JPEG compression for every other kind; both
// off for no image.
void enableByKind(int kind, QSpinBox* threshold, QSpinBox* jpeg) {
    threshold->setEnabled(kind != kDisabled && isCcitt(kind));
    jpeg->setEnabled(kind != kDisabled && !isCcitt(kind));
}

}  // namespace

ImageForm::ImageForm(const std::string& optionsFile, const std::string& capabilitiesFile,
                     std::string imageFile, int mode, bool networkScanner, QWidget* parent)
    : QDialog(parent, Qt::WindowTitleHint | Qt::WindowSystemMenuHint),
      ui_(std::make_unique<Ui::ImageForm>()),
      imageFile_(std::move(imageFile)) {
    ui_->setupUi(this);
    connect(ui_->buttonBox, &QDialogButtonBox::clicked, this, &ImageForm::clicked);
    connect(ui_->cbxFront1, &QComboBox::currentIndexChanged, this, &ImageForm::cbxFront1Changed);
    connect(ui_->cbxRear1, &QComboBox::currentIndexChanged, this, &ImageForm::cbxRear1Changed);
    connect(ui_->cbxFront2, &QComboBox::currentIndexChanged, this, &ImageForm::cbxFront2Changed);
    connect(ui_->cbxRear2, &QComboBox::currentIndexChanged, this, &ImageForm::cbxRear2Changed);
    connect(ui_->cbxFront3, &QComboBox::currentIndexChanged, this, &ImageForm::cbxFront3Changed);

    fillLists(capabilitiesFile, mode, networkScanner);
    loadEntries(optionsFile);

    ui_->lblImageLocation->setText(fromLatin1(FolderOf(imageFile_) + "Images/"));
    const int flip = platform::ini::getInt("GENERAL", "AUTOFLIP", 0, imageFile_.c_str());
    const int rotate = platform::ini::getInt("GENERAL", "AUTOROTATE", 0, imageFile_.c_str());
    ui_->cbxFlipRotate->Set(flip | (rotate * 2));
}

ImageForm::~ImageForm() = default;

void ImageForm::fillLists(const std::string& capabilitiesFile, int mode, bool networkScanner) {
    const auto capability = [&](const char* key) {
        return platform::ini::getInt("ACTUAL", key, 0, capabilitiesFile.c_str());
    };
    Ui::ImageForm& ui = *ui_;
    IniIntComboBox* front12[] = {ui.cbxFront1, ui.cbxFront2};
    IniIntComboBox* rear12[] = {ui.cbxRear1, ui.cbxRear2};

    for (IniIntComboBox* box : front12) {
        box->addItem("Disabled", kDisabled);
        box->addItem("CCITT", kCcitt);
        box->addItem("JPEG", kJpeg);
    }
    ui.cbxFront3->addItem("Disabled", kDisabled);
    ui.cbxFront3->addItem("JPEG High Res", kJpegHighRes);
    if (capability("Front4UImageType") == kColorJpegImageType) {
        for (IniIntComboBox* box : front12) box->addItem("COLOR_JPEG", kColorJpeg);
    }
    if (capability("FRONT_UV_IMAGEFITTED") != 0) {
        for (IniIntComboBox* box : front12) {
            box->addItem("CCITT_UV", kCcittUv);
            box->addItem("CCITT_UV_Invert", kCcittUvInvert);
            box->addItem("JPEG_UV", kJpegUv);
            box->addItem("JPEG_UV_Invert", kJpegUvInvert);
        }
        ui.cbxFront3->addItem("JPEG High Res UV", kJpegHighResUv);
        ui.cbxFront3->addItem("JPEG High Res UV Invert", kJpegHighResUvInvert);
    }
    if (capability("FRONT_IR_IMAGEFITTED") != 0) {
        for (IniIntComboBox* box : front12) {
            box->addItem("CCITT_IR", kCcittIr);
            box->addItem("JPEG_IR", kJpegIr);
        }
        ui.cbxFront3->addItem("JPEG High Res IR", kJpegHighResIr);
    }

    const bool engineering = mode == kModeEngineering;
    // An uncompressed kind, once offered, shows its box and caption.
    const auto offer = [](IniIntComboBox* box, QLabel* caption, const char* text, int kind) {
        box->addItem(text, kind);
        box->setEnabled(true);
        box->setVisible(true);
        caption->setEnabled(true);
        caption->setVisible(true);
    };
    if (engineering) {
        ui.groupUncompressed->setEnabled(true);
        ui.cbxFront4->addItem("Disabled", kDisabled);
        if (capability("FrontColorImageFitted") != 0) offer(ui.cbxFront4, ui.label_9, "Color BMP", kColorBmp);
        if (capability("FrontGrayBMPImageFitted") != 0) offer(ui.cbxFront4, ui.label_9, "Gray BMP", kGrayBmp);
        ui.cbxFront5->addItem("Disabled", kDisabled);
        if (capability("FrontUvBMPImageFitted") != 0) offer(ui.cbxFront5, ui.label_10, "UV Gray BMP", kGrayBmp);
    }

    for (IniIntComboBox* box : rear12) {
        box->addItem("Disabled", kDisabled);
        box->addItem("CCITT", kCcitt);
        box->addItem("JPEG", kJpeg);
        box->addItem("JPEG High Res", kJpegHighRes);
    }
    if (capability("Rear4UImageType") == kColorJpegImageType) {
        for (IniIntComboBox* box : rear12) box->addItem("COLOR_JPEG", kColorJpeg);
    }
    if (capability("REAR_UV_IMAGEFITTED") != 0) {
        for (IniIntComboBox* box : rear12) {
            box->addItem("CCITT_UV", kCcittUv);
            box->addItem("CCITT_UV_Invert", kCcittUvInvert);
            box->addItem("JPEG_UV", kJpegUv);
            box->addItem("JPEG_UV_Invert", kJpegUvInvert);
        }
    }
    if (capability("REAR_IR_IMAGEFITTED") != 0) {
        for (IniIntComboBox* box : rear12) {
            box->addItem("CCITT_IR", kCcittIr);
            box->addItem("JPEG_IR", kJpegIr);
        }
    }
    if (engineering) {
        ui.cbxRear3->addItem("Disabled", kDisabled);
        if (capability("RearColorImageFitted") != 0) offer(ui.cbxRear3, ui.label_11, "Color BMP", kColorBmp);
        if (capability("RearGrayBMPImageFitted") != 0) offer(ui.cbxRear3, ui.label_11, "Gray BMP", kGrayBmp);
    }

    ui.cbxDpi->addItem("240 dpi", 0);
    ui.cbxDpi->addItem("200 dpi", 1);
    if (!networkScanner) ui.cbxDpi->addItem("300 dpi", 3);

    ui.cbxFlipRotate->addItem("None", 0);
    ui.cbxFlipRotate->addItem("Flip", 1);
    ui.cbxFlipRotate->addItem("Rotate", 2);
    ui.cbxFlipRotate->addItem("Flip And Rotate", 3);
}

void ImageForm::loadEntries(const std::string& optionsFile) {
    Ui::ImageForm& ui = *ui_;
    const std::string& file = imageFile_;
    const struct {
        IniIntComboBox* box;
        const char* section;
        int defaultKind;
    } kinds[] = {
        {ui.cbxFront1, "FRONTIMG1", kJpeg},        {ui.cbxFront2, "FRONTIMG2", kCcitt},
        {ui.cbxRear1, "REARIMG1", kJpeg},          {ui.cbxRear2, "REARIMG2", kCcitt},
        {ui.cbxFront3, "FRONTSNIP1", kDisabled},   {ui.cbxFront4, "FRONTCOLORIMAGE", kDisabled},
        {ui.cbxFront5, "FRONTUVIMAGE", kDisabled}, {ui.cbxRear3, "REARCOLORIMAGE", kDisabled},
    };
    for (const auto& kind : kinds) {
        intEntries.push_back(kind.box->Load(kind.section, "COMPRESSIONTYPE", kind.defaultKind, file));
    }
    intEntries.push_back(ui.cbxDpi->Load("GENERAL", "200DPI", 0, file));

    const struct {
        const char* section;
        NumericIniSpinner* jpeg;
        int jpegDefault;
        NumericIniSpinner* threshold;  // none for the snippet
    } spins[] = {
        {"FRONTIMG1", ui.spinF1Jpeg, 3, ui.spinF1Threshold},
        {"FRONTIMG2", ui.spinF2Jpeg, 3, ui.spinF2Threshold},
        {"FRONTSNIP1", ui.spinF3Jpeg, 8, nullptr},
        {"REARIMG1", ui.spinR1Jpeg, 3, ui.spinR1Threshold},
        {"REARIMG2", ui.spinR2Jpeg, 3, ui.spinR2Threshold},
    };
    for (const auto& spin : spins) {
        intEntries.push_back(spin.jpeg->Load(spin.section, "JPEGCOMPRESSION", spin.jpegDefault, file));
        if (spin.threshold) {
            intEntries.push_back(spin.threshold->Load(spin.section, "THRESHOLD", kDefaultThreshold, file));
        }
    }
    stringEntries.push_back(ui.txtFolder->Load("Options", "IMAGEFOLDER", "", optionsFile));
}

void ImageForm::SaveExtra() {
    const int value = ui_->cbxFlipRotate->Get();
    WriteInt("GENERAL", "AUTOFLIP", value & 1, imageFile_);
    WriteInt("GENERAL", "AUTOROTATE", (value >> 1) & 1, imageFile_);
}

void ImageForm::clicked(QAbstractButton* button) { HandleButton(this, ui_->buttonBox, button); }

void ImageForm::cbxFront1Changed(int) { enableByKind(ui_->cbxFront1->Get(), ui_->spinF1Threshold, ui_->spinF1Jpeg); }
void ImageForm::cbxRear1Changed(int) { enableByKind(ui_->cbxRear1->Get(), ui_->spinR1Threshold, ui_->spinR1Jpeg); }
void ImageForm::cbxFront2Changed(int) { enableByKind(ui_->cbxFront2->Get(), ui_->spinF2Threshold, ui_->spinF2Jpeg); }
void ImageForm::cbxRear2Changed(int) { enableByKind(ui_->cbxRear2->Get(), ui_->spinR2Threshold, ui_->spinR2Jpeg); }
void ImageForm::cbxFront3Changed(int) { ui_->spinF3Jpeg->setEnabled(ui_->cbxFront3->Get() != kDisabled); }
