// Block indexes of the application data kept in the non-volatile tables, as
// the M_READNVMBLOCK and M_WRITENVMBLOCK methods and the NVM track commands
// name them. One definition for the controller and the commands.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kvmgr {

inline constexpr uint32_t kNvmAppBlockIndex = 0x819A55;  // 8493653: the 4040-byte application block
inline constexpr std::size_t kNvmSmallBlockBytes = 128;
inline constexpr std::size_t kNvmAppHalfBytes = 2020;
inline constexpr std::size_t kNvmAppBlockBytes = 2 * kNvmAppHalfBytes;

}  // namespace kvmgr
