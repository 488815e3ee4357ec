// The device, feeder and endorser dialogs: what they show from the INI files,
// what OK writes and what Cancel leaves alone.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QRadioButton>
#include <QSpinBox>

#include "demo/device_form.h"
#include "demo/endorse_form.h"
#include "demo/feeder_form.h"
#include "demo/testing/demo_test_support.h"

namespace {

using demo_testing::child;
using demo_testing::LogCapture;
using demo_testing::ProgramFolder;
using demo_testing::press;
using demo_testing::readKey;
using demo_testing::writeFile;

class DialogTest : public ::testing::Test {
protected:
    void SetUp() override { demo_testing::application(); }
    ProgramFolder folder_;
};

// ---- Device options ----

class DeviceFormTest : public DialogTest {
protected:
    std::string file_ = folder_.file("OstrelIdentifier.ini");
};

TEST_F(DeviceFormTest, WithoutAFileTheUsbScannerIsChosenAndTheNetworkFieldsAreOff) {
    DeviceForm dialog(nullptr, file_);
    EXPECT_EQ(dialog.windowTitle(), "Device options");
    EXPECT_TRUE(child<QRadioButton>(dialog, "radioOrvane")->isChecked());
    EXPECT_EQ(child<QRadioButton>(dialog, "radioOrvane")->text(), "Kelmaris / Zentor");
    for (const char* name : {"lblSortID", "txtOstrelSorterID", "lblIpAddressBase", "txtIpAddressBase"}) {
        EXPECT_FALSE(child<QWidget>(dialog, name)->isEnabled()) << name;
    }

    LogCapture log;
    press(dialog, QDialogButtonBox::Ok);
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"Saving 0 int entries", "Saving 0 bool entries",
                                                     "Saving 0 string entries"}));
    EXPECT_EQ(readKey(file_, "OSTREL", "DEVICE"), "0");
    EXPECT_EQ(readKey(file_, "OSTREL", "IDENTIFIER"), "");
    EXPECT_FALSE(dialog.isVisible());
}

TEST_F(DeviceFormTest, ANetworkScannerEnablesItsFieldsAndTheUsbChoiceKeepsWhatWasTyped) {
    writeFile(file_, "[OSTREL]\r\nDEVICE=1\r\nIDENTIFIER=" + std::string(300, 'i') + "\r\nIPADDRESSBASE=10.0.0.5\r\n");
    DeviceForm dialog(nullptr, file_);
    EXPECT_TRUE(child<QRadioButton>(dialog, "radioOstrel")->isChecked());
    for (const char* name : {"lblSortID", "txtOstrelSorterID", "lblIpAddressBase", "txtIpAddressBase"}) {
        EXPECT_TRUE(child<QWidget>(dialog, name)->isEnabled()) << name;
    }
    EXPECT_EQ(child<QLineEdit>(dialog, "txtOstrelSorterID")->text().size(), 255);

    child<QRadioButton>(dialog, "radioOrvane")->click();
    EXPECT_FALSE(child<QWidget>(dialog, "txtIpAddressBase")->isEnabled());
    child<QLineEdit>(dialog, "txtIpAddressBase")->setText("192.168.1.9");
    press(dialog, QDialogButtonBox::Ok);
    EXPECT_EQ(readKey(file_, "OSTREL", "DEVICE"), "0");
    EXPECT_EQ(readKey(file_, "OSTREL", "IDENTIFIER"), std::string(255, 'i'));
    EXPECT_EQ(readKey(file_, "OSTREL", "IPADDRESSBASE"), "192.168.1.9");
}

TEST_F(DeviceFormTest, CancelAndClosingWriteNothing) {
    writeFile(file_, "[OSTREL]\r\nDEVICE=1\r\n");
    {
        DeviceForm dialog(nullptr, file_);
        child<QRadioButton>(dialog, "radioOrvane")->click();
        press(dialog, QDialogButtonBox::Cancel);
        EXPECT_FALSE(dialog.isVisible());
    }
    {
        DeviceForm dialog(nullptr, file_);
        child<QRadioButton>(dialog, "radioOrvane")->click();
        dialog.show();
        dialog.close();
    }
    EXPECT_EQ(readKey(file_, "OSTREL", "DEVICE"), "1");
    EXPECT_EQ(readKey(file_, "OSTREL", "IDENTIFIER"), "<missing>");
}

// ---- Feeder options ----

class FeederFormTest : public DialogTest {
protected:
    std::string reader_ = folder_.file("reader.ini");
    std::string options_ = folder_.file("options.ini");
};

TEST_F(FeederFormTest, DefaultsShowAndOkCreatesBothFiles) {
    FeederForm dialog(reader_, options_, nullptr);
    EXPECT_EQ(dialog.windowTitle(), "Feeder options");
    EXPECT_EQ(child<QSpinBox>(dialog, "spinTimeout")->value(), 300);
    EXPECT_TRUE(child<QCheckBox>(dialog, "chkDisableButton")->isChecked());
    EXPECT_FALSE(child<QCheckBox>(dialog, "chkKeepExceptions")->isChecked());
    EXPECT_TRUE(child<QCheckBox>(dialog, "chkPocketOnBlank")->isChecked());
    for (const char* box : {"cbxDoubleDoc", "cbxAddMachineTape", "cbxPageMaxLen", "cbxIDCard", "cbxFlowType"}) {
        EXPECT_EQ(child<QComboBox>(dialog, box)->currentIndex(), 0) << box;
    }
    EXPECT_EQ(child<QComboBox>(dialog, "cbxPageMaxLen")->itemText(2), "14.2 inches");

    press(dialog, QDialogButtonBox::Ok);
    const std::pair<const char*, const char*> readerKeys[] = {
        {"AUTOFEEDTIMEOUT", "300"}, {"DISABLESTARTBUTTON", "1"}, {"ADDINGMACHINETAPE", "0"}, {"MAXPAGELENGTH", "0"}};
    for (const auto& [key, value] : readerKeys) EXPECT_EQ(readKey(reader_, "PAPERHANDLING", key), value) << key;
    const std::pair<const char*, const char*> optionKeys[] = {
        {"KEEPEXCEPTIONS", "0"}, {"POCKETBLANK", "1"}, {"DOUBLEDOC", "0"}, {"FLOWIDCARD", "0"}, {"DEMANDFEED", "0"}};
    for (const auto& [key, value] : optionKeys) EXPECT_EQ(readKey(options_, "Options", key), value) << key;
}

TEST_F(FeederFormTest, TheStartButtonBoxSetsTheTimeOutOnlyWhenTheUserChangesIt) {
    writeFile(reader_, "[PAPERHANDLING]\r\nDISABLESTARTBUTTON=1\r\nAUTOFEEDTIMEOUT=120\r\n");
    FeederForm dialog(reader_, options_, nullptr);
    auto* timeout = child<QSpinBox>(dialog, "spinTimeout");
    auto* button = child<QCheckBox>(dialog, "chkDisableButton");
    EXPECT_EQ(timeout->value(), 120);
    button->click();
    EXPECT_EQ(timeout->value(), 0);
    button->click();
    EXPECT_EQ(timeout->value(), 300);
}

TEST_F(FeederFormTest, OutOfRangeValuesShowAndSaveWhatTheWidgetsHold) {
    writeFile(reader_, "[PAPERHANDLING]\r\nAUTOFEEDTIMEOUT=9000\r\n");
    writeFile(options_, "[Options]\r\nFLOWIDCARD=3\r\n");
    FeederForm dialog(reader_, options_, nullptr);
    EXPECT_EQ(child<QSpinBox>(dialog, "spinTimeout")->value(), 5000);
    EXPECT_EQ(child<QComboBox>(dialog, "cbxIDCard")->currentIndex(), -1);
    press(dialog, QDialogButtonBox::Ok);
    EXPECT_EQ(readKey(reader_, "PAPERHANDLING", "AUTOFEEDTIMEOUT"), "5000");
    EXPECT_EQ(readKey(options_, "Options", "FLOWIDCARD"), "0");
}

// ---- Endorser / Franker options ----

class EndorseFormTest : public DialogTest {
protected:
    void SetUp() override {
        DialogTest::SetUp();
        // Two fonts of our own, so the list does not depend on the machine.
        const std::string fonts = folder_.file("fonts");
        std::filesystem::create_directories(fonts);
        for (const char* name : {"DejaVuSans.ttf", "DejaVuSansMono.ttf"}) {
            std::filesystem::copy_file(std::string("/usr/share/fonts/truetype/dejavu/") + name, fonts + "/" + name);
        }
        const std::string config = folder_.file("fonts.conf");
        writeFile(config, "<?xml version=\"1.0\"?>\n<!DOCTYPE fontconfig SYSTEM \"fonts.dtd\">\n<fontconfig><dir>" +
                              fonts + "</dir><cachedir>" + folder_.file("fontcache") + "</cachedir></fontconfig>\n");
        previousConfig_ = std::getenv("FONTCONFIG_FILE") ? std::getenv("FONTCONFIG_FILE") : "";
        ::setenv("FONTCONFIG_FILE", config.c_str(), 1);
    }
    void TearDown() override {
        if (previousConfig_.empty()) {
            ::unsetenv("FONTCONFIG_FILE");
        } else {
            ::setenv("FONTCONFIG_FILE", previousConfig_.c_str(), 1);
        }
    }

    std::unique_ptr<EndorseForm> open(int mode) {
        return std::make_unique<EndorseForm>(capabilities_, endorser_, options_, mode, nullptr);
    }
    std::vector<std::string> modes(EndorseForm& dialog) {
        std::vector<std::string> texts;
        auto* box = child<QComboBox>(dialog, "cbxEndorse");
        for (int i = 0; i < box->count(); ++i) texts.push_back(box->itemText(i).toStdString());
        return texts;
    }

    std::string capabilities_ = folder_.file("Runtime/Quindle/HVE/quindlecfg.ini");
    std::string endorser_ = folder_.file("endorse.ini");
    std::string options_ = folder_.file("options.ini");
    std::string previousConfig_;
};

TEST_F(EndorseFormTest, ModesOfferedByProductLineAndProgramMode) {
    const std::string plain[] = {"Off", "1 - 4 line print", "1 line with Acct/Num"};
    const std::string engineering[] = {"Off", "1 - 4 line print", "1 line with Acct/Num",
                                       "1 - 4 line print (Dynamic)", "1 - 4 line print (NextDoc)"};
    const std::string nextDoc[] = {"Off", "1 - 4 line print", "1 - 4 line print (NextDoc)"};
    struct Case {
        int productLine;
        int mode;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {1, kModeDemoOrSales, {std::begin(plain), std::end(plain)}},
        {1, kModeEngineering, {std::begin(engineering), std::end(engineering)}},
        {3, kModeDemoOrSales, {std::begin(nextDoc), std::end(nextDoc)}},
        {3, kModeEngineering, {std::begin(nextDoc), std::end(nextDoc)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "product line " << c.productLine << ", mode " << c.mode);
        writeFile(capabilities_, "[ACTUAL]\r\nPRODUCTLINE=" + std::to_string(c.productLine) + "\r\n");
        platform::ini::clearCache();
        auto dialog = open(c.mode);
        EXPECT_EQ(modes(*dialog), c.expected);
        // "PreSet Param" only in the engineering mode.
        EXPECT_EQ(child<QGroupBox>(*dialog, "groupBox_4")->isVisibleTo(dialog.get()), c.mode == kModeEngineering);
    }
}

TEST_F(EndorseFormTest, ModeOffDisablesTheGroupsYetTheLogoBoxShowsItsValue) {
    writeFile(options_, "[Options]\r\nENDORSETEXT=0\r\nENDORSELOGO=1\r\n");
    auto dialog = open(kModeEngineering);
    for (const char* group : {"groupBox_2", "groupBox_3", "groupBox_4"}) {
        EXPECT_FALSE(child<QGroupBox>(*dialog, group)->isEnabled()) << group;
    }
    auto* logo = child<QCheckBox>(*dialog, "chkEnableLogo");
    EXPECT_TRUE(logo->isChecked());
    auto* modeBox = child<QComboBox>(*dialog, "cbxEndorse");
    modeBox->setCurrentIndex(1);
    EXPECT_TRUE(logo->isChecked());
    modeBox->setCurrentIndex(0);
    EXPECT_FALSE(logo->isChecked());
}

TEST_F(EndorseFormTest, PresetPrintWritesThePresetKeysAndOtherModesClearThem) {
    writeFile(endorser_, "[MJEREAR]\r\nENDREARLINE1=kept\r\n");
    {
        auto dialog = open(kModeEngineering);
        child<QComboBox>(*dialog, "cbxEndorse")->setCurrentIndex(1);
        child<QLineEdit>(*dialog, "txtLine1")->setText("PAY TO");
        child<QLineEdit>(*dialog, "txtLine4")->setText("LAST");
        child<QSpinBox>(*dialog, "spinOffset")->setValue(12);
        child<QComboBox>(*dialog, "cbxDensity")->setCurrentIndex(1);
        child<QCheckBox>(*dialog, "chkEnableLogo")->setChecked(true);
        child<QSpinBox>(*dialog, "spinLogoDensity")->setValue(3);
        child<QLineEdit>(*dialog, "txtLogo")->setText("logo.bmp");
        LogCapture log;
        press(*dialog, QDialogButtonBox::Ok);
        const std::vector<std::string> lines = log.lines();
        EXPECT_EQ(std::count(lines.begin(), lines.end(), "Skipping chained int entry"), 4);
    }
    const std::pair<const char*, const char*> written[] = {
        {"PRESETENDORSEMENT", "1"},     {"ENDREARLINE1", "PAY TO"},    {"ENDREARLINE2", ""},
        {"ENDREARLINE4", "LAST"},       {"ENDREARPOSITION", "12"},     {"PRINTDENSITY", "1"},
        {"ENDREARLOGONUMBER", "1"},     {"PRINTDENSITYLOGO1", "3"},    {"PAGEPRESETENDORSEMENT", "1"},
        {"PAGEENDREARLINE1", "PAY TO"}, {"PAGEENDREARLINE4", "LAST"},  {"PAGEENDREARPOSITION", "12"},
        {"PAGEPRINTDENSITYLOGO", "3"},  {"PAGELOGO", "logo.bmp"},      {"LOGO1", "logo.bmp"},
    };
    for (const auto& [key, value] : written) EXPECT_EQ(readKey(endorser_, "MJEREAR", key), value) << key;
    EXPECT_EQ(readKey(options_, "Options", "ENDORSETEXT"), "1");

    writeFile(endorser_, "[MJEREAR]\r\nENDREARLINE1=kept\r\n");
    platform::ini::clearCache();
    {
        auto dialog = open(kModeEngineering);
        child<QComboBox>(*dialog, "cbxEndorse")->setCurrentIndex(2);
        child<QLineEdit>(*dialog, "txtLine1")->setText("changed");
        press(*dialog, QDialogButtonBox::Ok);
    }
    EXPECT_EQ(readKey(endorser_, "MJEREAR", "PRESETENDORSEMENT"), "0");
    EXPECT_EQ(readKey(endorser_, "MJEREAR", "PAGEPRESETENDORSEMENT"), "0");
    EXPECT_EQ(readKey(endorser_, "MJEREAR", "ENDREARLINE1"), "kept");
    EXPECT_EQ(readKey(endorser_, "MJEREAR", "PAGEENDREARLINE1"), "<missing>");
}

TEST_F(EndorseFormTest, AStoredModeTheScannerDoesNotOfferSavesAsOff) {
    writeFile(capabilities_, "[ACTUAL]\r\nPRODUCTLINE=3\r\n");
    writeFile(options_, "[Options]\r\nENDORSETEXT=3\r\n");
    auto dialog = open(kModeEngineering);
    EXPECT_EQ(child<QComboBox>(*dialog, "cbxEndorse")->currentIndex(), -1);
    press(*dialog, QDialogButtonBox::Ok);
    EXPECT_EQ(readKey(options_, "Options", "ENDORSETEXT"), "0");
}

TEST_F(EndorseFormTest, TheFontFileRoundTripsByItsFileName) {
    const std::string fonts = folder_.file("fonts");
    struct Case {
        std::string stored;
        std::string selectedText;  // "" for the empty item, "-" for none
        std::string written;
    };
    const Case cases[] = {
        {fonts + "/DejaVuSansMono.ttf", "DejaVu Sans Mono Book (TrueType)", fonts + "/DejaVuSansMono.ttf"},
        {"C:\\Windows\\Fonts\\DejaVuSans.ttf", "DejaVu Sans Book (TrueType)", fonts + "/DejaVuSans.ttf"},
        {"", "", ""},
        {"C:\\Windows\\Fonts\\dejavusans.TTF", "-", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored);
        writeFile(endorser_, "[MJEREAR]\r\nFONTFILE9=" + c.stored + "\r\n");
        platform::ini::clearCache();
        auto dialog = open(kModeDemoOrSales);
        auto* font = child<QComboBox>(*dialog, "cbxFont");
        ASSERT_EQ(font->count(), 3);
        if (c.selectedText == "-") {
            EXPECT_EQ(font->currentIndex(), -1);
        } else {
            EXPECT_EQ(font->currentText().toStdString(), c.selectedText);
        }
        press(*dialog, QDialogButtonBox::Ok);
        EXPECT_EQ(readKey(endorser_, "MJEREAR", "FONTFILE9"), c.written);
    }
}

}  // namespace
