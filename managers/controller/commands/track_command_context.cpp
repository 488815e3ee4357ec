/*
 * Implements the shared context of the track commands and the single request-and-response step
 * they use to talk to a device. deviceStep sorts what the transport reports into four outcomes,
 * and mapStandard or tcReadResult turns an outcome into result bytes. The print and trace helpers
 * do nothing when their target is not set, so callers need no checks of their own.
 */
#include "managers/controller/commands/track_command_context.h"

#include <cstdarg>
#include <cstring>

#include "managers/controller/commands/device_payloads.h"
#include "managers/shell/application_settings.h"
#include "managers/shell/wc_trace.h"
#include "platform/debug_output.h"
#include "platform/timing.h"

namespace kvmgr {

// The snapshot is allocated here because the dispatcher dereferences it without a null test.
TrackCommandContext::TrackCommandContext()
    : sleep([](uint32_t ms) { platform::sleepMs(ms); }),
      print([](std::string_view text) { platform::debugOutput(text); }),
      settingsSnapshot(std::make_unique<ApplicationSettings>()) {}

// Defined here, where ApplicationSettings is complete; the header only declares it, and unique_ptr
// needs the full type to delete it.
TrackCommandContext::~TrackCommandContext() = default;

// Use this rather than assigning writeRoot, or the performance file keeps its old folder.
// "D:\Data\" is stored as "D:\Data", which gives the run-time root "D:\Data\Quindle\". The new
// root must be stored before runtimeRoot() is called.
void TrackCommandContext::setWriteRoot(std::string root) {
    while (!root.empty() && (root.back() == '\\' || root.back() == '/')) root.pop_back();
    writeRoot = std::move(root);
    performanceFile.setRuntimeRoot(runtimeRoot());
}

std::string TrackCommandContext::binPath(std::string_view name) const {
    return writeRoot + "\\BIN\\" + std::string(name);
}

std::string TrackCommandContext::runtimeRoot() const { return writeRoot + "\\Quindle\\"; }

void TrackCommandContext::printf(const char* format, ...) const {
    if (!print) return;
    va_list args;
    va_start(args, format);
    const std::string text = platform::formatDebugText(format, args);
    va_end(args);
    print(text);
}

void TrackCommandContext::traceEvent(int id, uint32_t d1, uint32_t d2, uint32_t d3) const {
    if (trace != nullptr) trace->TraceEvent(id, d1, d2, d3);
}

void TrackCommandContext::traceText(const std::string& text, int id, uint32_t d1, uint32_t d2,
                                    uint32_t d3) const {
    if (trace != nullptr) trace->TraceText(text.c_str(), id, d1, d2, d3);
}

void TrackCommandContext::traceBuffer(const void* bytes, int length, int id, bool text,
                                      uint32_t d1, uint32_t d2, uint32_t d3) const {
    if (trace != nullptr) trace->TraceBuffer(length, id, bytes, text, d1, d2, d3);
}

// The response is read only after the request succeeded. When that read fails, the zeroed or
// partly filled record decides: the opcode asked for with a non-zero result byte is the device's
// own error, and anything else means no usable answer.
StepResult deviceStep(TrackCommandContext& ctx, TrackDevice device, usb::Ep0SetupPacket setup,
                      const void* send, uint32_t sendLength, void* receive,
                      uint32_t receiveLength, bool trace) {
    StepResult step;
    const usb::KitStatus status = ctx.transport->sendEp0Command(
        setup, receive, send, sendLength, receiveLength, device, trace);
    if (status != usb::kKitSuccess) {
        step.outcome = StepOutcome::RequestFailed;
        return step;
    }
    if (ctx.transport->readEp0Response(setup.bRequest, &step.response, trace, device)) return step;
    // A device error leaves its record, with the opcode asked for, in the buffer.
    step.outcome = step.response.opcode == setup.bRequest &&
                           step.response.result != usb::kDeviceResultSuccess
                       ? StepOutcome::DeviceError
                       : StepOutcome::ResponseFailed;
    return step;
}

// An Ok step leaves result alone, so a warning or failure from an earlier step of the same command
// stays.
void mapStandard(TcResult& result, const StepResult& step) {
    switch (step.outcome) {
    case StepOutcome::Ok: return;
    case StepOutcome::RequestFailed:
        applyStandardMapping(result, DeviceStepOutcome::RequestFailed);
        return;
    case StepOutcome::ResponseFailed:
        applyStandardMapping(result, DeviceStepOutcome::ResponseFailed);
        return;
    case StepOutcome::DeviceError:
        applyStandardMapping(result, DeviceStepOutcome::Answered, step.response.result);
        return;
    }
}

// The return value speaks of this step alone: it can be true while result still holds an earlier
// failure. The response is copied out on failure too, and is all zero when the request itself
// failed.
bool standardStep(TrackCommandContext& ctx, TcResult& result, TrackDevice device,
                  usb::Ep0SetupPacket setup, const void* send, uint32_t sendLength,
                  void* receive, uint32_t receiveLength, bool trace,
                  usb::Ep0Response* response) {
    const StepResult step =
        deviceStep(ctx, device, setup, send, sendLength, receive, receiveLength, trace);
    mapStandard(result, step);
    if (response != nullptr) *response = step.response;
    return step.ok();
}

// Starts from a clean result, so the caller merges it with its own. A read that fails with 42 in
// the record comes back from deviceStep as DeviceError; the mapping then turns that 42 into
// success, while 41 would give (2, 16, 41).
TcResult tcReadResult(TrackCommandContext& ctx, bool trace) {
    TcResult result;
    const StepResult step = deviceStep(ctx, TrackDevice::TrackController,
                                       writeSetup(opcode::kReadResult, 0), nullptr, 0, nullptr,
                                       0, trace);
    switch (step.outcome) {
    case StepOutcome::Ok: break;
    case StepOutcome::RequestFailed:
        applyReadResultMapping(result, DeviceStepOutcome::RequestFailed);
        break;
    case StepOutcome::ResponseFailed:
        applyReadResultMapping(result, DeviceStepOutcome::ResponseFailed);
        break;
    case StepOutcome::DeviceError:
        applyReadResultMapping(result, DeviceStepOutcome::Answered, step.response.result);
        break;
    }
    return result;
}

}  // namespace kvmgr
