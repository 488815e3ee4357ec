// The TrueType fonts installed on this machine, as the endorser dialog offers
// them: fontconfig stands where the Windows font registry would.
#pragma once

#include <string>
#include <vector>

struct InstalledFont {
    std::string name;      // family and style, then " (TrueType)"
    std::string fileName;  // the file's own name, no folder
    std::string path;      // full path, which the endorser's renderer opens
};

// Sorted by name. Reads fontconfig's configuration afresh on every call, so a
// changed FONTCONFIG_FILE takes effect.
std::vector<InstalledFont> ListTrueTypeFonts();

// The part of a path after its last '/' or '\'.
std::string FileNameOf(const std::string& path);
