// Writes the built-in bitmap endorser fonts into a folder:
//   make_endorser_fonts <output folder> [DejaVu folder]
#include <cstdio>
#include <string>

#include "managers/readers/endorser_font_builder.h"

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <output folder> [DejaVu folder]\n", argv[0]);
        return 2;
    }
    const std::string out = argv[1];
    const std::string fonts = argc > 2 ? argv[2] : kvmgr::kDejaVuFolder;
    for (const kvmgr::BitmapFontSource& source : kvmgr::kBuiltInBitmapFonts) {
        const auto image = kvmgr::BuildBitmapFont(fonts + "/" + source.trueTypeFile, source.weight);
        if (image.empty()) {
            std::fprintf(stderr, "%s: cannot render %s\n", argv[0], source.trueTypeFile);
            return 1;
        }
        const std::string path = out + "/" + source.fileName;
        std::FILE* f = std::fopen(path.c_str(), "wb");
        if (f == nullptr || std::fwrite(image.data(), 1, image.size(), f) != image.size() || std::fclose(f) != 0) {
            std::fprintf(stderr, "%s: cannot write %s\n", argv[0], path.c_str());
            return 1;
        }
    }
    return 0;
}
