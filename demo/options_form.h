// What every option dialog of the demo shares: the lists of the INI entries
// it loaded, written back in one go when the user presses OK. Also two small
// helpers of the main window that live beside it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "demo/ini_entries.h"

class QAbstractButton;
class QDialog;
class QDialogButtonBox;
class QPixmap;
class QWidget;

// Program modes given on the command line.
enum ProgramMode { kModeDemoOrSales = 0, kModeOutOfBox = 1, kModeEngineering = 2 };

class OptionsForm {
public:
    virtual ~OptionsForm() = default;

    // SaveExtra first, then every registered entry to its own file.
    virtual void Save();
    // The dialog's own writes besides its lists.
    virtual void SaveExtra() {}
    virtual void WriteInt(const char* section, const char* key, int value, const std::string& file);

protected:
    // A write that fails is logged with its file, section and key, so the
    // dialog closing as usual never hides a setting that was not kept.
    void WriteText(const char* section, const char* key, const std::string& value,
                   const std::string& file);
    // The common handling of the OK and Cancel buttons: OK saves; either
    // ends the modal run.
    void HandleButton(QDialog* dialog, QDialogButtonBox* box, QAbstractButton* button);

    std::vector<IniEntry<int>*> intEntries;
    std::vector<IniEntry<bool>*> boolEntries;
    std::vector<IniEntry<std::string>*> stringEntries;
    std::vector<ChainedIntContainer*> chainedEntries;
};

// Whether a little-endian TIFF holds a JPEG stream in its strip. The strip's
// offset goes to offset (0 for a strip that is not JPEG); with a pixmap the
// stream is decoded into it and the result is whether that worked. Never
// reads outside the image.
bool ProbeTiffJpeg(QPixmap* pixmap, const uint8_t* image, size_t size, uint32_t* offset);

// Hides an engineering-only widget outside the engineering mode.
void HideUnlessEngineering(QWidget* widget, int mode);

// The folder of a file path, separator included ("" when there is none);
// either separator counts.
std::string FolderOf(const std::string& path);
