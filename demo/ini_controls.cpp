#include "demo/ini_controls.h"

QString fromLatin1(const std::string& text) {
    return QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size()));
}

std::string toLatin1(const QString& text) {
    const QByteArray bytes = text.toLatin1();
    return std::string(bytes.constData(), static_cast<size_t>(bytes.size()));
}

void IniIntComboBox::AddItem(const QString& text, int data, ChainedIntOption* chained) {
    addItem(text, data);
    chained_.push_back(chained);
}

int IniIntComboBox::Get() const {
    const int index = currentIndex();
    return index < 0 ? 0 : dataOf(index);
}

void IniIntComboBox::Set(int value) { setCurrentIndex(IndexOf(value)); }

ChainedIntOption* IniIntComboBox::GetChainedOption() const {
    const int index = currentIndex();
    if (index < 0 || static_cast<size_t>(index) >= chained_.size()) return nullptr;
    return chained_[static_cast<size_t>(index)];
}

std::string IniStringComboBox::Get() const {
    const int index = currentIndex();
    return index < 0 ? std::string() : dataOf(index);
}

void IniStringComboBox::Set(std::string value) { setCurrentIndex(IndexOf(value)); }
