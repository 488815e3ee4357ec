// The error list: the operator texts of the scanner's exception codes, read
// once from "ErrorList.xml" and looked up by code, falling back to broader
// codes (the low 8, 16, ... bits cleared) when the exact one is missing.
//
// File format: any number of <ErrorList> elements (plain opening tag, at the
// top level or inside any enclosing element, never nested), each with the
// text children ErrorCode (hexadecimal, optional "0x", blanks ignored; the
// last eight characters are the low 32 bits, those before them the high
// 32 bits), ErrorDescription, ErrorName and Severity (decimal).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct ErrorEntry {
    int64_t code = 0;
    int32_t severity = 0;
    std::string name;
    std::string description;
};

inline constexpr int32_t kUnknownErrorSeverity = 2;
inline constexpr const char* kUnknownErrorDescription =
    "Unknown Error. Could not find error in Error database.  Contact your manufacturer for more information.";

class ErrorDatabase {
public:
    // Appends the file's entries; a missing file or one without entries
    // leaves the table as it was.
    void Load(const std::string& path);
    // An unknown code answers all 64 bits set, severity 2, the code text as
    // name and kUnknownErrorDescription. Unless keepStartButton is set, the
    // start-button wording of the description becomes "and refeed.".
    void Lookup(const std::string& codeText, ErrorEntry& result, bool keepStartButton) const;
    void Clear();

    size_t Size() const { return entries_.size(); }

    // The code of a code text, as the file and the lookups write it.
    static int64_t ConvertCode(const std::string& text);

private:
    std::vector<std::unique_ptr<ErrorEntry>> entries_;
};
