/*
 * Reads and writes typed settings as tagged text in INI files, one for plain values and one for
 * secrets. A call turns the key into a section name, picks the file, and adds or checks the type
 * tag around the access to it. No path is cached: the environment is consulted on each call, so a
 * changed variable takes effect at the next one. Names listed as secret are turned away by the
 * plain text functions and masked in the dump.
 */
#include "platform/settings_store.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ostream>

#include "platform/ini_file.h"
#include "platform/text.h"

namespace platform::settings {

namespace {

constexpr std::string_view kStringTag = "sz:";
constexpr std::string_view kDwordTag = "dword:";
constexpr std::string_view kHiddenText = "***";
constexpr std::string_view kRootPrefixes[] = {"HKEY_LOCAL_MACHINE\\", "HKLM\\"};
// Values that are secrets by their name, wherever they are found.
constexpr std::string_view kSecretNames[] = {"password"};
// A number is written as 0x and eight digits, 10 characters plus the NUL, so 11 of the 16 bytes
// are used.
constexpr size_t kDwordTextSize = 16;


bool isSecretName(std::string_view name) {
    for (std::string_view secret : kSecretNames)
        if (equalNoCase(name, secret)) return true;
    return false;
}

// Gives the section name for a caller's key: HKLM\SOFTWARE/X becomes SOFTWARE\X. At most one root
// prefix is dropped, and it is matched before the slashes are turned.
std::string keyPath(std::string_view key) {
    for (std::string_view prefix : kRootPrefixes)
        if (key.size() >= prefix.size() && equalNoCase(key.substr(0, prefix.size()), prefix)) {
            key.remove_prefix(prefix.size());
            break;
        }
    std::string path(key);
    for (char& c : path)
        if (c == '/') c = '\\';
    return path;
}

std::string raw(std::string_view file, std::string_view key, std::string_view name) {
    return ini::getString(keyPath(key), name, "", file);
}

// Empty stored text means there is no such value. An empty string set by a caller is different: it
// is stored as "sz:" and decodes to kOk with empty text. On an error, value is left alone.
long decodeString(const std::string& stored, std::string& value) {
    if (stored.empty()) return kNotFound;
    if (stored.compare(0, kStringTag.size(), kStringTag) != 0) return kWrongType;
    value = stored.substr(kStringTag.size());
    return kOk;
}

}  // namespace

Secret::~Secret() {
    // Leave no copy of the text in freed memory.
    volatile char* p = value_.data();
    for (size_t i = 0; i < value_.size(); ++i) p[i] = 0;
}

std::ostream& operator<<(std::ostream& out, const Secret&) { return out << kHiddenText; }

std::string settingsFile() {
    const char* given = std::getenv("ZQ_SETTINGS_FILE");
    return given && *given ? std::string(given) : std::string(kDefaultSettingsFile);
}

std::string secretsFile() {
    if (const char* given = std::getenv("ZQ_SECRETS_FILE"); given && *given) return given;
    std::string settings = settingsFile();
    size_t slash = settings.find_last_of("/\\");
    // For /etc/quindle/settings.ini the last slash is at index 12, so 13 characters are kept,
    // giving /etc/quindle/secrets.ini. A bare settings name gives a bare secrets.ini, relative to
    // the current folder.
    return (slash == std::string::npos ? std::string() : settings.substr(0, slash + 1)) + kSecretsFileName;
}

bool keyExists(std::string_view key) {
    std::string path = keyPath(key);
    return !ini::getKeyNames(path, settingsFile()).empty() || !ini::getKeyNames(path, secretsFile()).empty();
}

long queryString(std::string_view key, std::string_view name, std::string& value) {
    if (isSecretName(name)) return kNotFound;
    return decodeString(raw(settingsFile(), key, name), value);
}

long queryString(std::string_view key, std::string_view name, char* buffer, size_t capacity) {
    std::string value;
    long rc = queryString(key, name, value);
    if (rc != kOk) return rc;
    // The NUL counts, so "D" needs a capacity of 2. A null buffer gets the same answer as a short
    // one.
    if (!buffer || value.size() + 1 > capacity) return kMoreData;
    std::memcpy(buffer, value.c_str(), value.size() + 1);
    return kOk;
}

long queryDword(std::string_view key, std::string_view name, uint32_t& value) {
    std::string stored = raw(settingsFile(), key, name);
    if (stored.empty()) return kNotFound;
    if (stored.compare(0, kDwordTag.size(), kDwordTag) != 0) return kWrongType;
    const char* digits = stored.c_str() + kDwordTag.size();
    char* end = nullptr;
    // Base 0 also takes numbers typed by hand: 0x2A and 42 give the same value, while a leading 0
    // means octal, so 010 is 8.
    unsigned long parsed = std::strtoul(digits, &end, 0);
    // Refuses a tag without digits, trailing characters as in 12x and, where long has 64 bits,
    // numbers too large such as 0x100000000.
    if (end == digits || *end != '\0' || parsed > UINT32_MAX) return kWrongType;
    value = uint32_t(parsed);
    return kOk;
}

long querySecret(std::string_view key, std::string_view name, Secret& value) {
    std::string text;
    long rc = decodeString(raw(secretsFile(), key, name), text);
    if (rc == kOk) value = Secret(std::move(text));
    std::fill(text.begin(), text.end(), '\0');
    return rc;
}

bool setString(std::string_view key, std::string_view name, std::string_view value) {
    if (isSecretName(name)) return false;
    return ini::writeString(keyPath(key), name, std::string(kStringTag) + std::string(value), settingsFile());
}

bool setDword(std::string_view key, std::string_view name, uint32_t value) {
    char text[kDwordTextSize];
    std::snprintf(text, sizeof text, "0x%08X", value);
    return ini::writeString(keyPath(key), name, std::string(kDwordTag) + text, settingsFile());
}

bool setSecret(std::string_view key, std::string_view name, const Secret& value) {
    std::string stored = std::string(kStringTag) + value.reveal();
    bool ok = ini::detail::writeStringWithMode(keyPath(key), name, stored.c_str(), secretsFile(), kSecretsFileMode);
    std::fill(stored.begin(), stored.end(), '\0');
    return ok;
}

// A secret is removed by passing a null value to the same routine that setSecret() writes with,
// under the same file mode.
bool deleteValue(std::string_view key, std::string_view name) {
    if (isSecretName(name))
        return ini::detail::writeStringWithMode(keyPath(key), name, nullptr, secretsFile(), kSecretsFileMode);
    return ini::deleteKey(keyPath(key), name, settingsFile());
}

std::string dump() {
    std::string out;
    auto listFile = [&](const std::string& file, bool secrets) {
        for (const std::string& key : ini::getSectionNames(file)) {
            out += "[" + key + "]\n";
            for (const std::string& name : ini::getKeyNames(key, file)) {
                out += name + " = ";
                // A secret's text is not even fetched. Other values show their type: text appears
                // in quotes, a number with its tag, as in dword:0x0000002A.
                std::string stored = secrets || isSecretName(name) ? std::string() : ini::getString(key, name, "", file);
                if (secrets || isSecretName(name))
                    out += kHiddenText;
                else if (stored.compare(0, kStringTag.size(), kStringTag) == 0)
                    out += "\"" + stored.substr(kStringTag.size()) + "\"";
                else
                    out += stored;
                out += "\n";
            }
        }
    };
    listFile(settingsFile(), false);
    listFile(secretsFile(), true);
    return out;
}

}  // namespace platform::settings
