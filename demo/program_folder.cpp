#include "demo/program_folder.h"

#include <cstdlib>
#include <filesystem>

std::string DemoProgramFolder() {
    std::string folder;
    if (const char* given = std::getenv("ZQ_DEMO_FOLDER"); given && *given) {
        folder = given;
    } else {
        std::error_code error;
        folder = std::filesystem::read_symlink("/proc/self/exe", error).parent_path().string();
    }
    if (folder.empty() || (folder.back() != '/' && folder.back() != '\\')) folder += '/';
    return folder;
}
