// The process-wide last error of the ZQ interface. Only the value-returning
// getters set it; nothing resets it, so a successful call leaves the previous
// code for ZQGetLastError.
#pragma once

#include <cstdint>

namespace zq {

void zqSetLastError(int32_t code);
int32_t zqGetLastError();

}  // namespace zq
