#include "demo/program_folder.h"

#include <cstdlib>
#include <filesystem>

namespace fs = std::filesystem;

namespace {

// What the program ships beside itself and a program folder of its own needs.
constexpr const char* kShipped[] = {"imageDefault.ini",   "readerDefault.ini", "endorseDefault.ini",
                                    "optionsDefault.ini", "Patching/deviceDefault.ini", "TolvarinLogo.bmp"};

std::string withSlash(std::string folder) {
    if (folder.empty() || (folder.back() != '/' && folder.back() != '\\')) folder += '/';
    return folder;
}

}  // namespace

std::string DemoProgramFolder() {
    std::error_code error;
    const std::string programFile = withSlash(fs::read_symlink("/proc/self/exe", error).parent_path().string());
    const char* given = std::getenv("ZQ_DEMO_FOLDER");
    if (!given || !*given) return programFile;
    const std::string folder = withSlash(given);
    for (const char* name : kShipped) {
        const fs::path target = fs::path(folder) / name;
        if (fs::exists(target, error)) continue;
        fs::create_directories(target.parent_path(), error);
        fs::copy_file(fs::path(programFile) / name, target, error);
    }
    return folder;
}
