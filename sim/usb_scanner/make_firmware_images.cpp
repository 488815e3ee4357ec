// Writes the synthetic images the managers ship into the folder given on the
// command line (managers/resources/firmware/ of the source tree).
#include <cstdio>
#include <fstream>
#include <string>

#include "sim/usb_scanner/firmware_images.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <folder>\n", argv[0]);
        return 2;
    }
    for (const auto& image : sim::firmware::shippedImages()) {
        const std::string path = std::string(argv[1]) + "/" + std::string(image.fileName);
        const auto bytes = image.make();
        std::ofstream file(path, std::ios::binary | std::ios::trunc);
        file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        if (!file) {
            std::fprintf(stderr, "cannot write %s\n", path.c_str());
            return 1;
        }
        std::printf("%s: %zu bytes\n", path.c_str(), bytes.size());
    }
    return 0;
}
