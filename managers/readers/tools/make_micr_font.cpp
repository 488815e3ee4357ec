// Writes the magnetic decoder's template file: make_micr_font <path>.
#include <cstdio>

#include "managers/readers/micr_font_builder.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_micr_font <MICRFONT.FON>\n");
        return 2;
    }
    const auto bytes = kvmgr::readers::BuildMicrFont();
    std::FILE* f = std::fopen(argv[1], "wb");
    if (f == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) {
        std::fprintf(stderr, "make_micr_font: cannot write %s\n", argv[1]);
        return 1;
    }
    return std::fclose(f) == 0 ? 0 : 1;
}
