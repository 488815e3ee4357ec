// Writes the optical reader's fonts built from our template drawings into a
// folder (managers/resources/); a test keeps the committed files in step.
#include <cstdio>
#include <string>

#include "managers/readers/ocr_font_builder.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_ocr_fonts <folder>\n");
        return 2;
    }
    for (const kvmgr::readers::OcrShippedFont& f : kvmgr::readers::BuildShippedOcrFonts()) {
        const std::string path = std::string(argv[1]) + "/" + f.name;
        std::FILE* file = std::fopen(path.c_str(), "wb");
        if (file == nullptr || std::fwrite(f.image.data(), 1, f.image.size(), file) != f.image.size()) {
            std::fprintf(stderr, "make_ocr_fonts: cannot write %s\n", path.c_str());
            if (file) std::fclose(file);
            return 1;
        }
        std::fclose(file);
    }
    return 0;
}
