// Dialog controls that are INI entries at the same time: each shows the value
// its entry loads and hands back what the user left in it. Widget text and
// INI text are Latin-1 both ways.
#pragma once

#include <string>
#include <vector>

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QSpinBox>
#include <QString>
#include <QVariant>

#include "demo/ini_entries.h"

QString fromLatin1(const std::string& text);
std::string toLatin1(const QString& text);

// A combo box whose items carry a value of type T as their user data.
template <typename T>
class ComboBox : public QComboBox {
public:
    explicit ComboBox(QWidget* parent = nullptr) : QComboBox(parent) {}

    // The first item whose data equals the value exactly, or -1. An item
    // without data counts as 0 or the empty text.
    virtual int IndexOf(const T& value) const {
        for (int i = 0; i < count(); ++i) {
            if (dataOf(i) == value) return i;
        }
        return -1;
    }

protected:
    T dataOf(int index) const {
        const QVariant data = itemData(index);
        if constexpr (std::is_same_v<T, int>) {
            return data.isValid() ? data.toInt() : 0;
        } else {
            return data.isValid() ? toLatin1(data.toString()) : std::string();
        }
    }
};

class IniIntComboBox : public ComboBox<int>, public IntIniEntry, public ChainedIntContainer {
public:
    explicit IniIntComboBox(QWidget* parent = nullptr) : ComboBox<int>(parent) {}

    // Appends an item and its chained value (none allowed). The option is
    // borrowed: the dialog that adds it keeps it for the dialog's life.
    virtual void AddItem(const QString& text, int data, ChainedIntOption* chained);

    int Get() const override;
    void Set(int value) override;
    ChainedIntOption* GetChainedOption() const override;

private:
    std::vector<ChainedIntOption*> chained_;
};

class IniStringComboBox : public ComboBox<std::string>, public StringIniEntry {
public:
    explicit IniStringComboBox(QWidget* parent = nullptr) : ComboBox<std::string>(parent) {}

    std::string Get() const override;
    void Set(std::string value) override;
};

class StringIniLineEdit : public QLineEdit, public StringIniEntry, public ChainedIntContainer {
public:
    explicit StringIniLineEdit(QWidget* parent = nullptr) : QLineEdit(parent) {}

    std::string Get() const override { return toLatin1(text()); }
    void Set(std::string value) override { setText(fromLatin1(value)); }
    // A line of text never stands for a chained value.
    ChainedIntOption* GetChainedOption() const override { return nullptr; }
};

class EndorseLineEdit : public StringIniLineEdit {
public:
    explicit EndorseLineEdit(QWidget* parent = nullptr) : StringIniLineEdit(parent) {}
};

class NumericIniSpinner : public QSpinBox, public IntIniEntry {
public:
    explicit NumericIniSpinner(QWidget* parent = nullptr) : QSpinBox(parent) {}

    int Get() const override { return value(); }
    // The spin box clamps the value to its range.
    void Set(int value) override { setValue(value); }
};

class IniCheckBox : public QCheckBox, public BoolIniEntry {
public:
    explicit IniCheckBox(QWidget* parent = nullptr) : QCheckBox(parent) {}

    bool Get() const override { return isChecked(); }
    void Set(bool value) override { setChecked(value); }
};
