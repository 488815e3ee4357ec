#include "demo/ini_entries.h"

#include <array>

#include "platform/ini_file.h"

namespace {

// The profile buffers of the options are 260 bytes: 259 characters and the NUL.
constexpr uint32_t kProfileBufferSize = 260;

}  // namespace

std::string ReadProfileText(const char* section, const char* key, const std::string& defaultValue,
                            const std::string& file) {
    std::array<char, kProfileBufferSize> buffer{};
    platform::ini::getString(section, key, defaultValue.c_str(), buffer.data(), buffer.size(),
                             file.c_str());
    return buffer.data();
}

IniEntry<int>* IntIniEntry::Load(const char* section, const char* key, int defaultValue,
                                 std::string file) {
    Set(platform::ini::getInt(section, key, defaultValue, file.c_str()));
    return IniEntry<int>::Load(section, key, defaultValue, std::move(file));
}

IniEntry<std::string>* StringIniEntry::Load(const char* section, const char* key,
                                            std::string defaultValue, std::string file) {
    Set(ReadProfileText(section, key, defaultValue, file));
    return IniEntry<std::string>::Load(section, key, std::move(defaultValue), std::move(file));
}

IniEntry<bool>* BoolIniEntry::Load(const char* section, const char* key, bool defaultValue,
                                   std::string file) {
    Set(platform::ini::getInt(section, key, defaultValue ? 1 : 0, file.c_str()) != 0);
    return IniEntry<bool>::Load(section, key, defaultValue, std::move(file));
}

ChainedIntOption::ChainedIntOption(const char* section, const char* key, int value)
    : value_(value) {
    IniEntry<int>::Load(section, key, 0, std::string());
}

OptionEntry::OptionEntry(const char* name, void* value, void* defaultValue, int type, bool owning)
    : name_(name), value_(value), default_(defaultValue), type_(type), owning_(owning) {}

OptionEntry::~OptionEntry() {
    if (!owning_) return;
    switch (type_) {
    case kText:
        delete static_cast<std::string*>(value_);
        delete static_cast<std::string*>(default_);
        break;
    case kInt:
        delete static_cast<int32_t*>(value_);
        delete static_cast<int32_t*>(default_);
        break;
    case kUnsigned16:
        delete static_cast<uint16_t*>(value_);
        delete static_cast<uint16_t*>(default_);
        break;
    case kSigned16:
        delete static_cast<int16_t*>(value_);
        delete static_cast<int16_t*>(default_);
        break;
    case kUnsigned8:
        delete static_cast<uint8_t*>(value_);
        delete static_cast<uint8_t*>(default_);
        break;
    default:
        break;  // an unknown type was never given storage the entry knows how to free
    }
}

bool OptionEntry::Load(const std::string& file) {
    constexpr const char* kSection = "Options";
    switch (type_) {
    case kText:
        *static_cast<std::string*>(value_) =
            ReadProfileText(kSection, name_, *static_cast<std::string*>(default_), file);
        return true;
    case kInt:
        *static_cast<int32_t*>(value_) =
            platform::ini::getInt(kSection, name_, *static_cast<int32_t*>(default_), file.c_str());
        return true;
    case kUnsigned16:
        *static_cast<uint16_t*>(value_) = static_cast<uint16_t>(
            platform::ini::getInt(kSection, name_, *static_cast<uint16_t*>(default_), file.c_str()));
        return true;
    case kSigned16:
        *static_cast<int16_t*>(value_) = static_cast<int16_t>(
            platform::ini::getInt(kSection, name_, *static_cast<int16_t*>(default_), file.c_str()));
        return true;
    case kUnsigned8:
        *static_cast<uint8_t*>(value_) = static_cast<uint8_t>(
            platform::ini::getInt(kSection, name_, *static_cast<uint8_t*>(default_), file.c_str()));
        return true;
    default:
        return false;
    }
}

void* InternalOptions::Find(const std::string& name) const {
    const auto it = entries_.find(name);
    return it == entries_.end() ? nullptr : it->second->value();
}

bool InternalOptions::Erase(const std::string& name) { return entries_.erase(name) != 0; }
