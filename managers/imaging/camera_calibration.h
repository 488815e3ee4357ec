// The calibration run of one side and mode: the state machine that settles
// offsets, LED pulses, colour and white balance and gains over a white
// reference, then the tables, the save into the scanner and the report files.
#pragma once

#include <cstdint>

namespace kvmgr {

class CImageSource;

inline constexpr uint32_t kOutcomePassed = 2;
inline constexpr uint32_t kOutcomeFailed = 3;
// A run that has not settled after this many steps fails.
inline constexpr uint32_t kCalibrationStepLimit = 2000;
inline constexpr uint32_t kIterationLimitCode = 24;

// One step of a search on a setting that the measurement rises with:
// 0 within tolerance, 1 moved, 2 cannot go lower, 3 cannot go higher.
template <typename T>
int BinarySearchStep(int target, int tolerance, int measured, T& low, T& high, T& current) {
    if (measured > target + tolerance) {
        if (current <= low) return 2;
        high = static_cast<T>(current - 1);
        current = static_cast<T>((low + high) / 2);
        return 1;
    }
    if (measured < target - tolerance) {
        if (current >= high) return 3;
        low = static_cast<T>(current + 1);
        current = static_cast<T>((low + high) / 2);
        return 1;
    }
    return 0;
}

// The whole calibration of the source's side in its colour mode: 2 passed, 3 failed.
uint32_t RunCalibration(CImageSource& source);

}  // namespace kvmgr
