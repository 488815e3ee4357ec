// The manager's version, as the console title, the diagnostic report and the
// statistics client show it.
#pragma once

namespace kvmgr {

inline constexpr int kVersionMajor = 9;
inline constexpr int kVersionMinor = 3;
inline constexpr int kVersionPatch = 3;
inline constexpr int kVersionBuild = 1;

}  // namespace kvmgr
