#include "platform/debug_output.h"

#include <cerrno>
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

DebugSink setDebugSink(DebugSink sink) {
    std::lock_guard<std::mutex> guard(sinkLock);
    return std::exchange(currentSink, std::move(sink));
}

}  // namespace platform
