// IniFile: one INI file of the interface library, read and written through
// the platform's profile functions, with an access check on the file's folder
// before every read and write. A read of a missing file, of a file in a folder
// the process cannot read, or of a key with an empty value gives the default,
// as the profile functions themselves do.
//
// PluginIniFileReader: option values out of an XML text the host hands over,
// looked up case-insensitively by INI-style section and key under the text's
// root element ("/root/section/key").
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class XmlFileInfo;

class IniFile {
public:
    explicit IniFile(const char* path = nullptr);
    virtual ~IniFile() = default;

    // Keeps the path and its folder; ignored for null. A bare file name is
    // checked in the folder the profile functions read it from.
    void SetFileName(const char* path);
    const std::string& GetFileName() const { return path_; }

    // With a null section the section names, with a null key the keys of the
    // section, as one list with a comma after every entry ("a,b,").
    std::string GetString(const char* section, const char* key, const char* defaultValue);
    int32_t GetInt(const char* section, const char* key, int32_t defaultValue);
    // 0 on success, nonzero when the folder is not writable or the write fails.
    int32_t WriteString(const char* section, const char* key, const char* value);
    int32_t WriteInt(const char* section, const char* key, int32_t value);

private:
    std::string path_;
    std::string folder_;
    // Reused by every list read; grows to what the file holds.
    std::vector<char> buffer_;
};

class PluginIniFileReader {
public:
    PluginIniFileReader() = default;
    virtual ~PluginIniFileReader() = default;

    // Keeps the text with the tags of its root element lower-cased, and parses
    // it for the reads that follow.
    void SetXml(const std::string& text, const std::string& rootName);
    // The unescaped value at path, in any letter case; empty when absent.
    std::string GetXmlValue(const std::string& path) const;
    std::string GetString(const std::string& section, const std::string& key, const std::string& defaultValue) const;
    // Leading decimal digits of the value; the default when it is empty.
    int32_t GetInt(const std::string& section, const std::string& key, int32_t defaultValue) const;
    // True when the value is "true" in any letter case.
    bool GetBool(const std::string& section, const std::string& key) const;

    const std::string& Text() const { return text_; }

private:
    std::string rootName_;
    std::string text_;
    // text_ parsed once by SetXml; shared by copies, never changed after.
    std::shared_ptr<const XmlFileInfo> parsed_;
};
