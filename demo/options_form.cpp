#include "demo/options_form.h"

#include <cstdio>
#include <cstring>

#include <QAbstractButton>
#include <QDialog>
#include <QDialogButtonBox>
#include <QPixmap>
#include <QWidget>

#include "demo/demo_log.h"
#include "platform/ini_file.h"

void OptionsForm::WriteText(const char* section, const char* key, const std::string& value,
                            const std::string& file) {
    if (!platform::ini::writeString(section, key, value.c_str(), file.c_str())) {
        LogPrintf("Failed to write %s [%s] %s", file.c_str(), section, key);
    }
}

void OptionsForm::WriteInt(const char* section, const char* key, int value,
                           const std::string& file) {
    WriteText(section, key, std::to_string(value), file);
}

void OptionsForm::Save() {
    SaveExtra();

    LogPrintf("Saving %d int entries", static_cast<int>(intEntries.size()));
    for (IniEntry<int>* entry : intEntries) {
        WriteInt(entry->section(), entry->key(), entry->Get(), entry->file());
    }
    LogPrintf("Saving %d bool entries", static_cast<int>(boolEntries.size()));
    for (IniEntry<bool>* entry : boolEntries) {
        WriteText(entry->section(), entry->key(), entry->Get() ? "1" : "0", entry->file());
    }
    LogPrintf("Saving %d string entries", static_cast<int>(stringEntries.size()));
    for (IniEntry<std::string>* entry : stringEntries) {
        if (!entry->section() || !entry->key()) continue;
        WriteText(entry->section(), entry->key(), entry->Get(), entry->file());
    }
    for (ChainedIntContainer* container : chainedEntries) {
        ChainedIntOption* option = container->GetChainedOption();
        // A chained value that was never given a file has nowhere to go.
        if (!option || option->file().empty()) {
            LogPrintf("Skipping chained int entry");
            continue;
        }
        LogPrintf("Saving chained int entry to %s", option->file().c_str());
        WriteInt(option->section(), option->key(), option->Get(), option->file());
    }
}

void OptionsForm::HandleButton(QDialog* dialog, QDialogButtonBox* box, QAbstractButton* button) {
    if (box->buttonRole(button) == QDialogButtonBox::AcceptRole) Save();
    dialog->hide();
}

namespace {

constexpr uint16_t kTiffMagic = 42;
constexpr uint16_t kStripOffsetsTag = 273;
constexpr size_t kDirectoryEntrySize = 12;

uint16_t read16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t read32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

}  // namespace

bool ProbeTiffJpeg(QPixmap* pixmap, const uint8_t* image, size_t size, uint32_t* offset) {
    if (!image || size < 8 || read16(image + 2) != kTiffMagic) return false;
    const uint32_t directory = read32(image + 4);
    if (directory > size - 2) return false;
    const uint16_t count = read16(image + directory);
    for (uint16_t i = 0; i < count; ++i) {
        const size_t entry = directory + 2 + i * kDirectoryEntrySize;
        if (entry + kDirectoryEntrySize > size) return false;
        if (read16(image + entry) != kStripOffsetsTag) continue;
        const uint32_t strip = read32(image + entry + 8);
        if (strip != 0 && strip <= size - 2 && image[strip] == 0xFF && image[strip + 1] == 0xD8) {
            if (offset) *offset = strip;
            if (!pixmap) return true;
            return pixmap->loadFromData(image + strip, static_cast<uint>(size - strip));
        }
        if (offset) *offset = 0;
    }
    return false;
}

void HideUnlessEngineering(QWidget* widget, int mode) {
    if (mode == kModeEngineering) return;
    widget->setVisible(false);
    LogPrintf("Setting widget %s visible to %d", widget->objectName().toLatin1().constData(), 0);
}

std::string FolderOf(const std::string& path) {
    const size_t last = path.find_last_of("/\\");
    return last == std::string::npos ? std::string() : path.substr(0, last + 1);
}
