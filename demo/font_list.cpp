#include "demo/font_list.h"

#include <algorithm>

#include <fontconfig/fontconfig.h>

std::string FileNameOf(const std::string& path) {
    const size_t last = path.find_last_of("/\\");
    return last == std::string::npos ? path : path.substr(last + 1);
}

std::vector<InstalledFont> ListTrueTypeFonts() {
    std::vector<InstalledFont> fonts;
    FcConfig* config = FcInitLoadConfigAndFonts();
    if (!config) return fonts;
    FcPattern* pattern = FcPatternCreate();
    FcObjectSet* objects = FcObjectSetBuild(FC_FAMILY, FC_STYLE, FC_FILE, FC_FONTFORMAT, nullptr);
    FcFontSet* set = (pattern && objects) ? FcFontList(config, pattern, objects) : nullptr;
    for (int i = 0; set && i < set->nfont; ++i) {
        FcChar8* format = nullptr;
        FcChar8* family = nullptr;
        FcChar8* file = nullptr;
        FcPattern* font = set->fonts[i];
        if (FcPatternGetString(font, FC_FONTFORMAT, 0, &format) != FcResultMatch ||
            std::string(reinterpret_cast<const char*>(format)) != "TrueType" ||
            FcPatternGetString(font, FC_FAMILY, 0, &family) != FcResultMatch ||
            FcPatternGetString(font, FC_FILE, 0, &file) != FcResultMatch) {
            continue;
        }
        InstalledFont entry;
        entry.name = reinterpret_cast<const char*>(family);
        FcChar8* style = nullptr;
        if (FcPatternGetString(font, FC_STYLE, 0, &style) == FcResultMatch) {
            entry.name += " ";
            entry.name += reinterpret_cast<const char*>(style);
        }
        entry.name += " (TrueType)";
        entry.path = reinterpret_cast<const char*>(file);
        entry.fileName = FileNameOf(entry.path);
        fonts.push_back(std::move(entry));
    }
    if (set) FcFontSetDestroy(set);
    if (objects) FcObjectSetDestroy(objects);
    if (pattern) FcPatternDestroy(pattern);
    FcConfigDestroy(config);
    std::sort(fonts.begin(), fonts.end(),
              [](const InstalledFont& a, const InstalledFont& b) { return a.name < b.name; });
    return fonts;
}
