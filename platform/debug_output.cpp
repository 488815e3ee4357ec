#include "platform/debug_output.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <utility>

#include <unistd.h>

namespace platform {

namespace {

constexpr const char* kEchoVariable = "ZQ_DEBUG_STDERR";

// The sink runs under this lock, so once setDebugSink() returns the old sink
// is no longer running and its owner may go away.
std::mutex sinkLock;
DebugSink currentSink;

// A sink that itself writes debug texts would otherwise deadlock on sinkLock.
thread_local bool insideSink = false;

bool echoRequested() {
    const char* value = std::getenv(kEchoVariable);
    return value != nullptr && value[0] != '\0' && std::string_view(value) != "0";
}

// One write per text so that texts of different threads do not interleave.
void echoToStandardError(std::string_view text) {
    std::string line(text);
    if (line.empty() || line.back() != '\n') line.push_back('\n');
    const char* data = line.data();
    size_t left = line.size();
    while (left > 0) {
        const ssize_t written = ::write(STDERR_FILENO, data, left);
        if (written < 0) {
            if (errno == EINTR) continue;
            return;
        }
        data += written;
        left -= static_cast<size_t>(written);
    }
}

}  // namespace

void debugOutput(std::string_view text) {
    if (echoRequested()) echoToStandardError(text);
    if (insideSink) return;
    std::lock_guard<std::mutex> guard(sinkLock);
    if (!currentSink) return;
    struct Reentry {
        Reentry() { insideSink = true; }
        ~Reentry() { insideSink = false; }
    } reentry;
    currentSink(text);
}

std::string formatDebugText(const char* format, va_list args) {
    va_list measure;
    va_copy(measure, args);
    const int length = std::vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    if (length <= 0) return {};
    std::string text(static_cast<size_t>(length), '\0');
    std::vsnprintf(text.data(), text.size() + 1, format, args);
    return text;
}

std::string formatText(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string text = formatDebugText(format, args);
    va_end(args);
    return text;
}

void debugPrintf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    const std::string text = formatDebugText(format, args);
    va_end(args);
    debugOutput(text);
}

DebugSink setDebugSink(DebugSink sink) {
    std::lock_guard<std::mutex> guard(sinkLock);
    return std::exchange(currentSink, std::move(sink));
}

}  // namespace platform
