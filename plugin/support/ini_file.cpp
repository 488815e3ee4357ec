/*
 * Reads and writes option values kept in two forms: an INI file on disk and an XML text held in
 * memory. IniFile fixes its path and folder once; each read or write then checks access to the
 * folder and passes the unresolved path to the platform's profile functions. The integer calls go
 * through the string calls, so they share those checks and defaults. PluginIniFileReader needs
 * SetXml first: it lower-cases the root element's tags and parses the result, and the lookups
 * lower-case their path to match.
 */
#include "plugin/support/ini_file.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>

#include "platform/ini_file.h"
#include "platform/paths.h"
#include "plugin/support/xml_element_info.h"

namespace {

// First size of the list buffer; doubled while a list comes back cut.
constexpr uint32_t kListBufferStart = 4096;
// 4096 reaches this limit of 67108864 bytes after 14 doublings; at that size the list is taken as
// it was read.
constexpr uint32_t kListBufferLimit = 64u << 20;

std::string lowerCase(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

bool folderAllows(const std::string& folder, int mode) { return ::access(folder.c_str(), mode) == 0; }

}  // namespace

IniFile::IniFile(const char* path) {
    if (path) SetFileName(path);
}

void IniFile::SetFileName(const char* path) {
    if (!path) return;
    path_ = path;
    // The resolved path serves just to find the folder for the access check. A path without a
    // parent gives an empty folder, which access() would reject, hence the ".".
    const std::filesystem::path resolved(platform::resolvePath(path_));
    folder_ = resolved.parent_path().string();
    if (folder_.empty()) folder_ = ".";
}

std::string IniFile::GetString(const char* section, const char* key, const char* defaultValue) {
    const std::string fallback = defaultValue ? defaultValue : "";
    if (!folderAllows(folder_, R_OK)) return fallback;
    if (section && key) {
        const std::string value = platform::ini::getString(section, key, fallback, path_);
        // A key that is present but empty counts as absent, so "empty=" gives the default as well.
        return value.empty() ? fallback : value;
    }
    // A list: read whole, however long it has grown since the last read.
    if (buffer_.empty()) buffer_.resize(kListBufferStart);
    uint32_t read = 0;
    while (true) {
        std::fill(buffer_.begin(), buffer_.end(), '\0');
        const auto size = static_cast<uint32_t>(buffer_.size());
        read = platform::ini::getString(section, key, fallback.c_str(), buffer_.data(), size, path_.c_str());
        // A cut list comes back two characters short of the buffer, for the two closing nulls.
        // With 4096 bytes, 4093 read means the list is complete, while 4094 may mean it was cut,
        // so the buffer doubles and the read is repeated.
        if (read + 2 < size || size >= kListBufferLimit) break;
        buffer_.resize(static_cast<size_t>(size) * 2);
    }
    // Leaving here on an empty list also keeps list.back() below valid.
    if (read == 0) return fallback;
    std::string list(buffer_.data(), read);
    std::replace(list.begin(), list.end(), '\0', ',');
    // The comma is added just when the text read did not already end in a separator, so "a,b" and
    // "a,b," both come out as "a,b,".
    if (list.back() != ',') list += ',';
    return list;
}

int32_t IniFile::GetInt(const char* section, const char* key, int32_t defaultValue) {
    // The default travels as text and is parsed like a stored value: 17 becomes "17" and comes
    // back as 17. A stored text without leading digits is no reason to use the default.
    const std::string fallback = std::to_string(defaultValue);
    return platform::ini::parseInt(GetString(section, key, fallback.c_str()));
}

int32_t IniFile::WriteString(const char* section, const char* key, const char* value) {
    if (!folderAllows(folder_, W_OK)) return 1;
    return platform::ini::writeString(section, key, value, path_.c_str()) ? 0 : 1;
}

int32_t IniFile::WriteInt(const char* section, const char* key, int32_t value) {
    const std::string text = std::to_string(value);
    return WriteString(section, key, text.c_str());
}

namespace {

// The text with the tags of its root element lower-cased. The root is the
// first tag whose whole text has a closing tag somewhere: a declaration or a
// comment before it has none, and a root tag with attributes never qualifies.
std::string withRootTagsLowered(const std::string& text) {
    size_t open = text.find('<');
    while (open != std::string::npos) {
        const size_t close = text.find('>', open);
        if (close == std::string::npos) break;
        const std::string closingTag = "</" + text.substr(open + 1, close - open - 1) + ">";
        // Searching from the end pairs the root with its last closing tag, so an inner element of
        // the same name does not end the range early.
        const size_t closing = text.rfind(closingTag);
        if (closing != std::string::npos && closing > open) {
            const size_t end = closing + closingTag.size();
            std::string middle = text.substr(open, end - open);
            bool inTag = false;
            for (char& c : middle) {
                // The flag is set before the character is lowered and cleared after it, so both
                // brackets belong to the tag and the text between tags keeps its case.
                if (c == '<') inTag = true;
                if (inTag) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                if (c == '>') inTag = false;
            }
            return text.substr(0, open) + middle + text.substr(end);
        }
        open = text.find('<', close);
    }
    return text;
}

}  // namespace

void PluginIniFileReader::SetXml(const std::string& text, const std::string& rootName) {
    rootName_ = rootName;
    text_ = withRootTagsLowered(text);
    auto parsed = std::make_shared<XmlFileInfo>();
    parsed->Parse(text_);
    // The new parse replaces the pointer instead of changing the old object, so a copy of this
    // reader made earlier keeps its values.
    parsed_ = std::move(parsed);
}

std::string PluginIniFileReader::GetXmlValue(const std::string& path) const {
    return parsed_ ? parsed_->GetValue(lowerCase(path), true) : std::string();
}

std::string PluginIniFileReader::GetString(const std::string& section, const std::string& key,
                                           const std::string& defaultValue) const {
    const std::string value = GetXmlValue("/" + rootName_ + "/" + section + "/" + key);
    return value.empty() ? defaultValue : value;
}

int32_t PluginIniFileReader::GetInt(const std::string& section, const std::string& key, int32_t defaultValue) const {
    const std::string value = GetXmlValue("/" + rootName_ + "/" + section + "/" + key);
    return value.empty() ? defaultValue : platform::ini::parseInt(value);
}

bool PluginIniFileReader::GetBool(const std::string& section, const std::string& key) const {
    // A missing value is empty and so reads as false.
    return lowerCase(GetXmlValue("/" + rootName_ + "/" + section + "/" + key)) == "true";
}
