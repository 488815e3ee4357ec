#include "interface/properties/last_error.h"

#include <atomic>

namespace zq {
namespace {
// Getters run on application threads and on the event thread at once.
std::atomic<int32_t> lastError{0};
}  // namespace

void zqSetLastError(int32_t code) { lastError.store(code, std::memory_order_relaxed); }

int32_t zqGetLastError() { return lastError.load(std::memory_order_relaxed); }

}  // namespace zq
