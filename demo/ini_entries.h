// Values of the demo program's INI files, one key each. An entry remembers
// where its value lives (section, key, file) and what to use when the key is
// missing; the dialog controls (ini_controls.h) are entries at the same time
// and show the value. Reads follow the Windows profile rules of the
// platform's INI library: key names match in any letter case, a missing file,
// section or key gives the default.
//
// OptionEntry and InternalOptions are the typed values of section "Options"
// that the main window keeps by name.
#pragma once

#include <cstdint>
#include <map>
#include <string>

// A text value as the options read it: at most 259 characters, as a 260-byte
// profile buffer holds.
std::string ReadProfileText(const char* section, const char* key, const std::string& defaultValue,
                            const std::string& file);

// One value of one key of one INI file. Section and key point at string
// constants of the program and are never freed.
template <typename T>
class IniEntry {
public:
    virtual ~IniEntry() = default;

    virtual T Get() const = 0;
    virtual void Set(T value) = 0;
    // Records where the value lives; reads nothing here (the readers below
    // read, then call this).
    virtual IniEntry* Load(const char* section, const char* key, T defaultValue, std::string file) {
        section_ = section;
        key_ = key;
        default_ = std::move(defaultValue);
        file_ = std::move(file);
        return this;
    }

    const char* section() const { return section_; }
    const char* key() const { return key_; }
    const T& defaultValue() const { return default_; }
    const std::string& file() const { return file_; }

private:
    const char* section_ = nullptr;
    const char* key_ = nullptr;
    T default_{};
    std::string file_;
};

class IntIniEntry : public IniEntry<int> {
public:
    IniEntry<int>* Load(const char* section, const char* key, int defaultValue,
                        std::string file) override;
};

class StringIniEntry : public IniEntry<std::string> {
public:
    // At most 259 characters are read, as a 260-byte profile buffer holds.
    IniEntry<std::string>* Load(const char* section, const char* key, std::string defaultValue,
                                std::string file) override;
};

class BoolIniEntry : public IniEntry<bool> {
public:
    // Any stored integer but 0 is true.
    IniEntry<bool>* Load(const char* section, const char* key, bool defaultValue,
                         std::string file) override;
};

// A fixed integer written to its own section and key whenever the combo-box
// item that carries it is selected when its dialog saves. Never read from a
// file.
class ChainedIntOption : public IniEntry<int> {
public:
    ChainedIntOption(const char* section, const char* key, int value);

    int Get() const override { return value_; }
    void Set(int value) override { value_ = value; }

private:
    int value_;
};

// A control that may stand for a chained value.
class ChainedIntContainer {
public:
    virtual ~ChainedIntContainer() = default;
    virtual ChainedIntOption* GetChainedOption() const = 0;
};

// One typed value of section "Options".
class OptionEntry {
public:
    enum Type { kText = 0, kInt = 1, kUnsigned16 = 2, kSigned16 = 3, kUnsigned8 = 4 };

    // value and defaultValue point at storage of the type (std::string for
    // kText, int32_t, uint16_t, int16_t, uint8_t); with owning set the entry
    // frees both.
    OptionEntry(const char* name, void* value, void* defaultValue, int type, bool owning);
    virtual ~OptionEntry();
    OptionEntry(const OptionEntry&) = delete;
    OptionEntry& operator=(const OptionEntry&) = delete;

    // Reads the key into the value; false (nothing read) for an unknown type.
    virtual bool Load(const std::string& file);

    const char* name() const { return name_; }
    void* value() const { return value_; }
    int type() const { return type_; }

private:
    const char* name_;
    void* value_;
    void* default_;
    int type_;
    bool owning_;
};

// The main window's options by name. Does not own the entries.
class InternalOptions {
public:
    virtual ~InternalOptions() = default;

    void Insert(OptionEntry* entry) { entries_[entry->name()] = entry; }
    // The value storage of the named entry, or null.
    void* Find(const std::string& name) const;
    bool Erase(const std::string& name);

private:
    std::map<std::string, OptionEntry*> entries_;
};
