// Machine settings kept where the original platform had its registry keys
// under HKEY_LOCAL_MACHINE: one INI file whose sections are the key paths
// ("SOFTWARE\MIREVALE\Quindle") and whose values keep their type, text or
// 32-bit number, written as "name=sz:text" and "name=dword:0x0000002A".
//
// The file is /etc/quindle/settings.ini unless the environment variable
// ZQ_SETTINGS_FILE names another (tests use their own). Secret values (the
// network-share password) live apart in "secrets.ini" beside it (or the file
// ZQ_SECRETS_FILE names), always with mode 0640: readable by the owner and by
// the folder's group, the users allowed to run scanners, when the folder is
// set-group-id. A secret is only ever handled as a Secret, which prints as
// "***", and dump() never shows one.
//
// Key paths may start with "HKEY_LOCAL_MACHINE\" or "HKLM\"; key and value
// names match regardless of letter case, as in the registry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>

namespace platform::settings {

constexpr const char* kDefaultSettingsFile = "/etc/quindle/settings.ini";
constexpr const char* kSecretsFileName = "secrets.ini";
constexpr unsigned kSecretsFileMode = 0640;

// Results with the system error numbers the callers print.
constexpr long kOk = 0;
constexpr long kNotFound = 2;     // ERROR_FILE_NOT_FOUND
constexpr long kWrongType = 13;   // ERROR_INVALID_DATA
constexpr long kMoreData = 234;   // ERROR_MORE_DATA

// A value that must not reach a log, trace, dump or report. Printing it shows
// "***"; only reveal() gives the text, for the one call that needs it.
class Secret {
public:
    Secret() = default;
    explicit Secret(std::string value) : value_(std::move(value)) {}
    Secret(const Secret&) = default;
    Secret& operator=(const Secret&) = default;
    ~Secret();

    const std::string& reveal() const { return value_; }
    bool empty() const { return value_.empty(); }
    friend std::ostream& operator<<(std::ostream& out, const Secret& secret);

private:
    std::string value_;
};

std::string settingsFile();
std::string secretsFile();

// True when the key holds at least one value, plain or secret.
bool keyExists(std::string_view key);

long queryString(std::string_view key, std::string_view name, std::string& value);
// Copies the text and its NUL into buffer; kMoreData when they do not fit,
// leaving the buffer untouched, as a registry read with a short buffer does.
long queryString(std::string_view key, std::string_view name, char* buffer, size_t capacity);
long queryDword(std::string_view key, std::string_view name, uint32_t& value);
long querySecret(std::string_view key, std::string_view name, Secret& value);

// A secret's name ("password") is refused by setString; use setSecret.
bool setString(std::string_view key, std::string_view name, std::string_view value);
bool setDword(std::string_view key, std::string_view name, uint32_t value);
bool setSecret(std::string_view key, std::string_view name, const Secret& value);
bool deleteValue(std::string_view key, std::string_view name);

// Every key and value, one per line; a secret shows as "name = ***".
std::string dump();

}  // namespace platform::settings
