// The profile functions over an arbitrary file: every read form (names, keys,
// sections, values, integers, cut buffers), then writes of a key, a section
// and deletions, each of which must read back and leave the other sections'
// keys as they were.
#include <fuzzer/FuzzedDataProvider.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "platform/ini_file.h"

namespace {

namespace ini = platform::ini;

const std::string& scratchFile() {
    static const std::string& path = *new std::string([] {
        std::string folder = (std::filesystem::exists("/dev/shm") ? "/dev/shm" : "/tmp") +
                             std::string("/zq_ini_fuzz_") + std::to_string(::getpid());
        std::filesystem::create_directories(folder);
        std::atexit([] {
            std::error_code error;
            std::filesystem::remove_all(std::filesystem::path(scratchFile()).parent_path(), error);
        });
        return folder + "/fuzz.ini";
    }());
    return path;
}

// A name the writer can always store and find again: letters and digits,
// taken from the file's own names where it has them.
std::string plainName(const std::vector<std::string>& names, uint8_t choice, const char* fallback) {
    std::string name;
    if (!names.empty())
        for (char c : names[choice % names.size()])
            if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) name += c;
    return name.empty() || choice >= 0xF0 ? fallback : name;
}

// Files this old are read once and then served from the cache; fresh ones
// are parsed again at every read, which would make each input cost seconds.
void age(const std::string& file) {
    std::error_code error;
    std::filesystem::last_write_time(file, std::filesystem::file_time_type::clock::now() - std::chrono::minutes(1),
                                     error);
}

constexpr size_t kNamesLooked = 3;

bool sameNoCase(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// Every key of every section but one, with its value.
std::map<std::string, std::string> keysOutside(const std::string& skipped, const std::string& file) {
    std::map<std::string, std::string> keys;
    std::vector<std::string> sections;
    for (std::string& section : ini::getSectionNames(file))
        if (!sameNoCase(section, skipped)) sections.push_back(std::move(section));
    for (size_t s = 0; s < sections.size() && s < kNamesLooked; ++s) {
        const std::vector<std::string> names = ini::getKeyNames(sections[s], file);
        keys[sections[s] + "\n"] = std::to_string(names.size());
        for (size_t k = 0; k < names.size() && k < kNamesLooked; ++k)
            keys[sections[s] + "\n" + names[k]] = ini::getString(sections[s], names[k], "", file);
    }
    return keys;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    const uint8_t sectionChoice = in.ConsumeIntegral<uint8_t>();
    const uint8_t keyChoice = in.ConsumeIntegral<uint8_t>();
    const std::string value = "v" + std::to_string(in.ConsumeIntegral<uint32_t>());
    const uint32_t cut = in.ConsumeIntegralInRange<uint32_t>(0, 64);
    const std::string content = in.ConsumeRemainingBytesAsString();

    const std::string& file = scratchFile();
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(content.data(), static_cast<std::streamsize>(content.size()));
    }
    age(file);
    ini::clearCache();
    const char* f = file.c_str();
    const std::string section = plainName(ini::getSectionNames(file), sectionChoice, "S");
    const std::string key = plainName(ini::getKeyNames(section, file), keyChoice, "K");

    // Reads, whole and cut.
    std::vector<char> buffer(cut + 1);
    ini::getString(nullptr, nullptr, nullptr, buffer.data(), cut, f);
    ini::getSectionNames(buffer.data(), cut, f);
    const std::vector<std::string> sections = ini::getSectionNames(file);
    for (size_t s = 0; s < sections.size() && s < kNamesLooked; ++s) {
        const char* name = sections[s].c_str();
        ini::getSection(name, buffer.data(), cut, f);
        ini::getString(name, nullptr, "d", buffer.data(), cut, f);
        const std::vector<std::string> keys = ini::getKeyNames(sections[s], file);
        for (size_t k = 0; k < keys.size() && k < kNamesLooked; ++k) {
            ini::getString(name, keys[k].c_str(), "d", buffer.data(), cut, f);
            ini::getInt(name, keys[k].c_str(), 7, f);
        }
    }
    ini::getString(section, key, "d", file);

    // A write finds its key again and touches no other section.
    std::map<std::string, std::string> others = keysOutside(section, file);
    if (!ini::writeString(section, key, value, file)) std::abort();
    age(file);
    if (ini::getString(section, key, "\x01", file) != value) std::abort();
    if (keysOutside(section, file) != others) std::abort();

    // A section written whole holds its entries.
    const std::string entries = key + "=" + value + '\0' + "Z" + key + "=1" + '\0' + '\0';
    if (!ini::writeSection(section.c_str(), entries.c_str(), f)) std::abort();
    age(file);
    if (ini::getInt(section, "Z" + key, 0, file) != 1) std::abort();
    if (keysOutside(section, file) != others) std::abort();

    if (!ini::deleteKey(section, key, file)) std::abort();
    age(file);
    if (ini::getString(section, key, "\x01", file) != "\x01") std::abort();
    if (!ini::deleteSection(section, file)) std::abort();
    age(file);
    if (keysOutside(section, file) != others) std::abort();
    // Nothing of this input stays: the leak check then never needs to look.
    ini::clearCache();
    return 0;
}
