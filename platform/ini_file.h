// INI profile files with the semantics of the Windows private-profile
// functions, which every configuration reader and writer of the stack was
// written against.
//
// File names are Windows-style paths and go through resolvePath (paths.h).
// Section and key names match regardless of ASCII letter case; whitespace
// around names and values is trimmed; bytes above 0x7F pass through unchanged.
// Lines are written with CR LF; CR LF and LF are both read. A line whose first
// non-blank character is ';' is a comment. Keys above the first section header
// belong to the section named "", which the section-name lists leave out.
//
// Every write rewrites the whole file into a temporary file beside it and
// renames it over the original under an flock on the folder, so concurrent
// writers (threads or processes) never lose a file or each other's keys, and
// readers always see one complete version. Parsed files are cached and
// re-read when the file's mtime, size or inode change.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::ini {

// GetPrivateProfileString. With a null section, lists the section names; with
// a null key, the keys of the section; each name NUL-terminated and the list
// ended by a second NUL; the key list of a section that does not exist is the
// default, copied as a value. A null default is "". Returns the characters
// copied without the final NUL: a cut value returns size - 1, a cut list
// size - 2. A null buffer or size 0 returns 0.
uint32_t getString(const char* section, const char* key, const char* defaultValue, char* buffer,
                   uint32_t size, const char* file);

// GetPrivateProfileInt: optional sign then leading decimal digits, wrapping at
// 32 bits; the default when the key is missing or its value is empty.
int32_t getInt(const char* section, const char* key, int32_t defaultValue, const char* file);

// GetPrivateProfileSection: every line of the section but comments and blank
// lines ("key=value", or the trimmed line when it has no '='), NUL-separated,
// double-NUL ended. Cut like a list read.
uint32_t getSection(const char* section, char* buffer, uint32_t size, const char* file);

// GetPrivateProfileSectionNames.
uint32_t getSectionNames(char* buffer, uint32_t size, const char* file);

// WritePrivateProfileString: a null value deletes the key, a null key the
// section; all three null only flushes. Creates the file and the section; a
// new key goes to the end of its section, an existing one is replaced in
// place. Returns false when the file cannot be written.
bool writeString(const char* section, const char* key, const char* value, const char* file);

// WritePrivateProfileSection: replaces the section's body with the entries of
// a NUL-separated, double-NUL-ended list; a null list deletes the section.
bool writeSection(const char* section, const char* entries, const char* file);

// Writes are never held back, so a flush only makes the file durable.
bool flush(const char* file);

// Conveniences over the above.
std::string getString(std::string_view section, std::string_view key, std::string_view defaultValue,
                      std::string_view file);
int32_t getInt(std::string_view section, std::string_view key, int32_t defaultValue,
               std::string_view file);
std::vector<std::string> getSectionNames(std::string_view file);
std::vector<std::string> getKeyNames(std::string_view section, std::string_view file);
bool writeString(std::string_view section, std::string_view key, std::string_view value,
                 std::string_view file);
bool deleteKey(std::string_view section, std::string_view key, std::string_view file);
bool deleteSection(std::string_view section, std::string_view file);

// Several keys of one section set in one read-change-replace of the file, in
// their order, as that many writeString calls would leave it: readers see all
// of them or none, and the file is rewritten once instead of once a key.
bool writeStrings(std::string_view section, const std::vector<std::pair<std::string, std::string>>& keys,
                  std::string_view file);

// The integer conversion of getInt, for callers that read a text first.
int32_t parseInt(std::string_view text);

// Drops every cached file (tests, and callers that changed files behind the
// library's back with the same size within the same clock tick).
void clearCache();

namespace detail {
// writeString for files that must never exist with a wider mode, even for a
// moment: the file is created with exactly this mode and keeps it.
bool writeStringWithMode(std::string_view section, std::string_view key, const char* value,
                         std::string_view file, unsigned mode);
}  // namespace detail

}  // namespace platform::ini
