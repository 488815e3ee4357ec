// The report's view of the configuration the manager runs with: the values
// it took from the application's set-up files, each beside its default, and
// the parameters of the last M_READYTOPROCESS.
#pragma once

#include <cstdint>
#include <vector>

namespace kvmgr {

class TraceDumpSink;
struct ApplicationSettings;

// ready: the last M_READYTOPROCESS record as received (empty: none yet).
void dumpConfiguration(TraceDumpSink& sink, const ApplicationSettings& settings, const std::vector<uint8_t>& ready);

// The storage settings of the settings store, the password shown only as
// whether one is stored; 0, or the result of opening the key.
long storageSettingsDump(TraceDumpSink& sink);

}  // namespace kvmgr
