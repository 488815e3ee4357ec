// The camera parameters file "CAL.INI" (LoadParameters is slot 17 of
// CImageSource) and its writers.
#pragma once

#include <cstdint>
#include <string>

namespace kvmgr {

class CImageSource;

// Sets the colour mode and loads the manager folder's "\HVE\CAL.INI" with the
// write base folder's "\BIN\Device.ini".
bool LoadCalibrationParameters(CImageSource& source, uint8_t colourMode);

void WriteIniByte(const std::string& file, const char* section, const char* key, uint8_t value);
void WriteIniUShort(const std::string& file, const char* section, const char* key, uint16_t value);
void WriteIniShort(const std::string& file, const char* section, const char* key, int16_t value);
void WriteIniDouble(const std::string& file, const char* section, const char* key, double value);

}  // namespace kvmgr
