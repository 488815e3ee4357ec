#include "demo/ini_entries.h"

#include <gtest/gtest.h>

#include <fstream>

#include "demo/demo_log.h"
#include "demo/ini_controls.h"
#include "demo/options_form.h"
#include "demo/testing/demo_test_support.h"

namespace {

using demo_testing::LogCapture;
using demo_testing::ProgramFolder;
using demo_testing::readKey;
using demo_testing::writeFile;

class IniEntriesTest : public ::testing::Test {
protected:
    void SetUp() override { demo_testing::application(); }
    ProgramFolder folder_;
    std::string file_ = folder_.file("options.ini");
};

TEST_F(IniEntriesTest, ControlsLoadAsTheProfileRulesSay) {
    writeFile(file_, "[S]\r\nLONG=" + std::string(300, 'x') + "\r\nFLAG=2\r\nBIG=9000\r\nLOW=-5\r\nOcrEnabled=7\r\n");

    StringIniLineEdit line;
    line.Load("S", "LONG", "", file_);
    EXPECT_EQ(line.Get(), std::string(259, 'x'));

    IniCheckBox check;
    check.Load("S", "FLAG", false, file_);
    EXPECT_TRUE(check.Get());

    NumericIniSpinner above, below;
    above.setRange(0, 5000);
    below.setRange(0, 40);
    above.Load("S", "BIG", 0, file_);
    below.Load("S", "LOW", 0, file_);
    EXPECT_EQ(above.Get(), 5000);
    EXPECT_EQ(below.Get(), 0);

    // Keys match in any letter case.
    NumericIniSpinner cased;
    cased.setRange(0, 100);
    cased.Load("S", "OCREnabled", 0, file_);
    EXPECT_EQ(cased.Get(), 7);

    // A missing key gives the default and records where the value lives.
    IniCheckBox missing;
    IniEntry<bool>* entry = missing.Load("S", "NOKEY", true, file_);
    EXPECT_EQ(entry, static_cast<IniEntry<bool>*>(&missing));
    EXPECT_TRUE(missing.Get());
    EXPECT_STREQ(entry->section(), "S");
    EXPECT_STREQ(entry->key(), "NOKEY");
    EXPECT_EQ(entry->file(), file_);
}

TEST_F(IniEntriesTest, ComboBoxesSelectTheFirstItemWithTheValue) {
    IniIntComboBox numbers;
    ChainedIntOption chained("SEC", "KEY", 5);
    numbers.AddItem("first", 1, &chained);
    numbers.AddItem("second", 1, nullptr);
    numbers.addItem("plain", 2);
    numbers.Set(1);
    EXPECT_EQ(numbers.currentIndex(), 0);
    EXPECT_EQ(numbers.GetChainedOption(), &chained);
    numbers.Set(2);
    EXPECT_EQ(numbers.Get(), 2);
    EXPECT_EQ(numbers.GetChainedOption(), nullptr);  // added without a chained slot
    numbers.Set(99);
    EXPECT_EQ(numbers.currentIndex(), -1);
    EXPECT_EQ(numbers.Get(), 0);
    EXPECT_EQ(numbers.GetChainedOption(), nullptr);

    IniStringComboBox texts;
    texts.addItem("");  // no data
    texts.addItem("A", QString("A"));
    texts.Set("A");
    EXPECT_EQ(texts.currentIndex(), 1);
    texts.Set("");
    EXPECT_EQ(texts.currentIndex(), 0);
    texts.Set("a");  // case-sensitive
    EXPECT_EQ(texts.currentIndex(), -1);
    EXPECT_EQ(texts.Get(), "");
}

TEST_F(IniEntriesTest, OptionEntriesReadEachType) {
    writeFile(file_, "[Options]\r\nTEXT=hello\r\nINT=-7\r\nU16=70000\r\nS16=65535\r\nU8=300\r\n");
    struct Case {
        const char* name;
        int type;
        int64_t expected;
    };
    const Case cases[] = {{"INT", 1, -7}, {"U16", 2, 70000 & 0xFFFF}, {"S16", 3, -1}, {"U8", 4, 44}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int64_t value = 0;
        switch (c.type) {
        case 1: {
            OptionEntry entry(c.name, new int32_t(0), new int32_t(0), c.type, true);
            ASSERT_TRUE(entry.Load(file_));
            value = *static_cast<int32_t*>(entry.value());
            break;
        }
        case 2: {
            OptionEntry entry(c.name, new uint16_t(0), new uint16_t(0), c.type, true);
            ASSERT_TRUE(entry.Load(file_));
            value = *static_cast<uint16_t*>(entry.value());
            break;
        }
        case 3: {
            OptionEntry entry(c.name, new int16_t(0), new int16_t(0), c.type, true);
            ASSERT_TRUE(entry.Load(file_));
            value = *static_cast<int16_t*>(entry.value());
            break;
        }
        default: {
            OptionEntry entry(c.name, new uint8_t(0), new uint8_t(0), c.type, true);
            ASSERT_TRUE(entry.Load(file_));
            value = *static_cast<uint8_t*>(entry.value());
            break;
        }
        }
        EXPECT_EQ(value, c.expected);
    }

    std::string text, textDefault = "dflt";
    OptionEntry textEntry("TEXT", &text, &textDefault, 0, false);
    ASSERT_TRUE(textEntry.Load(file_));
    EXPECT_EQ(text, "hello");
    OptionEntry missing("NONE", &text, &textDefault, 0, false);
    ASSERT_TRUE(missing.Load(file_));
    EXPECT_EQ(text, "dflt");

    int32_t untouched = 42, fallback = 0;
    OptionEntry unknown("INT", &untouched, &fallback, 5, false);
    EXPECT_FALSE(unknown.Load(file_));
    EXPECT_EQ(untouched, 42);

    InternalOptions options;
    options.Insert(&textEntry);
    EXPECT_EQ(options.Find("TEXT"), &text);
    EXPECT_EQ(options.Find("NONE"), nullptr);
    EXPECT_TRUE(options.Erase("TEXT"));
    EXPECT_FALSE(options.Erase("TEXT"));
    EXPECT_EQ(options.Find("TEXT"), nullptr);
}

// A dialog base with entries of every kind, its extra step logged so the
// order shows.
class RecordingForm : public OptionsForm {
public:
    void SaveExtra() override { LogPrintf("extra step"); }
    using OptionsForm::boolEntries;
    using OptionsForm::chainedEntries;
    using OptionsForm::intEntries;
    using OptionsForm::stringEntries;
};

TEST_F(IniEntriesTest, SaveWritesEveryListInOrderAndLogsIt) {
    NumericIniSpinner spin;
    spin.setRange(-100, 100);
    IniCheckBox on, off;
    StringIniLineEdit text, unnamed;
    IniIntComboBox chainedBox, unchainedBox;
    ChainedIntOption loaded("CHAINED", "VALUE", 7), neverLoaded("CHAINED", "OTHER", 8);
    loaded.Load("CHAINED", "VALUE", 0, file_);
    chainedBox.AddItem("seven", 1, &loaded);
    unchainedBox.AddItem("eight", 1, &neverLoaded);

    RecordingForm form;
    form.intEntries.push_back(spin.Load("S", "INT", -12, file_));
    form.boolEntries.push_back(on.Load("S", "ON", true, file_));
    form.boolEntries.push_back(off.Load("S", "OFF", false, file_));
    form.stringEntries.push_back(text.Load("S", "TEXT", "", file_));
    text.setText(QString::fromLatin1("caf\xe9"));
    form.stringEntries.push_back(&unnamed);  // never loaded: no section or key
    form.chainedEntries.push_back(&chainedBox);
    form.chainedEntries.push_back(&unchainedBox);
    form.chainedEntries.push_back(&text);

    LogCapture log;
    form.Save();
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "extra step", "Saving 1 int entries", "Saving 2 bool entries",
                               "Saving 2 string entries", "Saving chained int entry to " + file_,
                               "Skipping chained int entry", "Skipping chained int entry"}));
    EXPECT_EQ(readKey(file_, "S", "INT"), "-12");
    EXPECT_EQ(readKey(file_, "S", "ON"), "1");
    EXPECT_EQ(readKey(file_, "S", "OFF"), "0");
    EXPECT_EQ(readKey(file_, "S", "TEXT"), "caf\xe9");
    EXPECT_EQ(readKey(file_, "CHAINED", "VALUE"), "7");
    EXPECT_EQ(readKey(file_, "CHAINED", "OTHER"), "<missing>");
}

TEST_F(IniEntriesTest, AFailedWriteIsLoggedAndTheRestStillWritten) {
    writeFile(folder_.file("blocker"), "a file, not a folder");
    const std::string unwritable = folder_.file("blocker/options.ini");
    IniCheckBox lost, kept;
    RecordingForm form;
    form.boolEntries.push_back(lost.Load("S", "LOST", true, unwritable));
    form.boolEntries.push_back(kept.Load("S", "KEPT", true, file_));

    LogCapture log;
    form.Save();
    const std::vector<std::string> lines = log.lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Failed to write " + unwritable + " [S] LOST"), lines.end());
    EXPECT_EQ(readKey(file_, "S", "KEPT"), "1");
}

}  // namespace
