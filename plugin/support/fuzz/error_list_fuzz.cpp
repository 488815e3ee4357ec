// The error list over an arbitrary file: loading, then lookups of the codes
// it names, of codes taken from the input, and of the conversion alone.
#include <fuzzer/FuzzedDataProvider.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "plugin/support/error_database.h"

namespace {

const std::string& scratchFile() {
    static const std::string& path = *new std::string([] {
        std::string folder = (std::filesystem::exists("/dev/shm") ? "/dev/shm" : "/tmp") +
                             std::string("/zq_errorlist_fuzz_") + std::to_string(::getpid());
        std::filesystem::create_directories(folder);
        std::atexit([] {
            std::error_code error;
            std::filesystem::remove_all(std::filesystem::path(scratchFile()).parent_path(), error);
        });
        return folder + "/ErrorList.xml";
    }());
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    char code[24];
    std::snprintf(code, sizeof code, "%llX", static_cast<unsigned long long>(in.ConsumeIntegral<uint64_t>()));
    const bool keepStartButton = in.ConsumeBool();
    const std::string content = in.ConsumeRemainingBytesAsString();
    {
        std::ofstream out(scratchFile(), std::ios::binary | std::ios::trunc);
        out.write(content.data(), static_cast<std::streamsize>(content.size()));
    }
    ErrorDatabase list;
    list.Load(scratchFile());
    ErrorEntry entry;
    list.Lookup(code, entry, keepStartButton);
    for (const char* known : {"0", "1", "0x00000001", "FFFFFFFFFFFFFFFF", "12345678"}) list.Lookup(known, entry, false);
    ErrorDatabase::ConvertCode(code);
    ErrorDatabase::ConvertCode(content.substr(0, 64));
    return 0;
}
