// Writes the shipped threshold tables "AT_09_00" to "AT_09_15" and the
// spot/void table "SVLUT2X2" into a folder: make_image_tables <folder>.
#include <cstdio>
#include <string>
#include <vector>

#include "managers/imaging/image_tables.h"

namespace {

bool write(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    const bool ok = f != nullptr && std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    if (f != nullptr && std::fclose(f) != 0) return false;
    if (!ok) std::fprintf(stderr, "make_image_tables: cannot write %s\n", path.c_str());
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_image_tables <folder>\n");
        return 2;
    }
    const std::string folder = std::string(argv[1]) + "/";
    bool ok = true;
    for (int level = 0; level < kvmgr::kShippedThresholdLevels; ++level) {
        char name[32];
        std::snprintf(name, sizeof name, "AT_09_%02d", level);
        ok = write(folder + name, kvmgr::ShippedThresholdFile(level)) && ok;
    }
    ok = write(folder + "SVLUT2X2", kvmgr::SpotVoidFile(kvmgr::ShippedSpotVoidRules())) && ok;
    return ok ? 0 : 1;
}
