// Stand-in for the alert library "Tremlow.dll": each operator alert becomes
// an event-log entry of its source with the alert's code.
#include <cstdint>
#include <string>

#include "platform/event_log.h"

extern "C" __attribute__((visibility("default"))) void ImageProcessAlert(const char* source, int32_t code) {
    const std::string text = "Image processing alert " + std::to_string(code);
    platform::reportEventLogError(source ? source : "", {text});
}
