// The ready-to-process block that a network scanner receives with
// M_READYTOPROCESS, built from the application's reader, image and endorser
// INI files and the write root's "\BIN\device.ini".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kvomgr {

struct ReadyBlockResult {
    std::vector<uint8_t> block;  // the whole 14327-byte record, id 3 first
    bool snippetsStored = false;
    std::string snippetIniPath;  // empty when no snippet file was made
    int32_t carDocType = 0;      // the flow's CAR document type
    uint32_t inkLowThreshold = 340000000;
    bool exceptionHandler = false;  // the reader file's [ExceptionHandling] EnableExceptionHandler
};

ReadyBlockResult ReadAppIniFiles(const std::string& writeRoot, const std::string& readerFile,
                                 const std::string& imageFile, const std::string& endorserFile);

}  // namespace kvomgr
