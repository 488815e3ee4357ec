#include "demo/demo_log.h"

#include <cstdarg>
#include <cstdio>

#include "interface/common/log_manager.h"

namespace {
constexpr size_t kLogLineSize = 1024;
}

void LogPrintf(const char* format, ...) {
    char line[kLogLineSize];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    LogManager::GetInstance(true).Log(line);
}
