#include "plugin/support/fendrix_api_logger.h"

#include <cstring>

#include "plugin/support/call_logger.h"
#include "plugin/support/plugin_logging.h"

namespace {

// The name an operation's result text carries: its own, but for the one
// that has always been logged under its export's name.
const char* resultName(const char* operation) {
    return std::strcmp(operation, "GetPImgCarDocType") == 0 ? "getZQpImgCarDocType" : operation;
}

unsigned long long asAddress(const void* pointer) { return reinterpret_cast<uintptr_t>(pointer); }
unsigned long long asAddress(int64_t value) { return static_cast<unsigned long long>(value); }

}  // namespace

// The call logger of one operation, by how the table describes its arguments.
#define ZQ_DESCRIBE_NONE(op, arg) PluginCallLogger logger("FendrixApiLogger::" #op "()")
#define ZQ_DESCRIBE_NUMBER(op, arg) \
    PluginCallLogger logger("FendrixApiLogger::" #op "(%lld)", static_cast<long long>(arg))
#define ZQ_DESCRIBE_TEXT(op, arg) PluginCallLogger logger("FendrixApiLogger::" #op "(%s)", (arg) ? (arg) : "")
#define ZQ_DESCRIBE_POINTER(op, arg) PluginCallLogger logger("FendrixApiLogger::" #op "(0x%08llX)", asAddress(arg))

#define ZQ_LOG_RESULT(format, ...) \
    if (logging_) logging_->LogInfo(format, __VA_ARGS__)

FendrixApiLogger::FendrixApiLogger() { PluginCallLogger logger("FendrixApiLogger::FendrixApiLogger()"); }

FendrixApiLogger::~FendrixApiLogger() {
    PluginCallLogger logger("FendrixApiLogger::~FendrixApiLogger()");
    logging_ = nullptr;
}

void FendrixApiLogger::SetNextInterface(CZQQuindleAPI* next) {
    PluginCallLogger logger("FendrixApiLogger::SetNextInterface(0x%08llX)", asAddress(next));
    next_ = next;
}

void FendrixApiLogger::SetLoggingInterface(PluginLoggingClass* logging) {
    PluginCallLogger logger("FendrixApiLogger::SetLoggingInterface(0x%08llX)", asAddress(logging));
    logging_ = logging;
}

bool FendrixApiLogger::Load(const std::string& folder) {
    PluginCallLogger logger("FendrixApiLogger::Load(\"%s\")", folder.c_str());
    const bool result = next_ && next_->Load(folder);
    ZQ_LOG_RESULT("%s returned %d", "Load", result);
    return result;
}

bool FendrixApiLogger::IsLoaded() {
    PluginCallLogger logger("FendrixApiLogger::IsLoaded()");
    const bool result = next_ && next_->IsLoaded();
    ZQ_LOG_RESULT("%s returned %d", "IsLoaded", result);
    return result;
}

bool FendrixApiLogger::Unload() {
    PluginCallLogger logger("FendrixApiLogger::Unload()");
    CloseHandle();
    const bool result = next_ && next_->Unload();
    ZQ_LOG_RESULT("%s returned %d", "Unload", result);
    return result;
}

int32_t FendrixApiLogger::SetCallBacks(const ZQCallbackTable* table) {
    ZQ_DESCRIBE_POINTER(SetCallBacks, static_cast<const void*>(table));
    const int32_t result = next_ ? next_->SetCallBacks(table) : kZqNotAvailable;
    ZQ_LOG_RESULT("SetCallBacks returned 0x%08X", static_cast<uint32_t>(result));
    return result;
}

int32_t FendrixApiLogger::CloseHandle() {
    ZQ_DESCRIBE_NONE(CloseHandle, 0);
    const int32_t result = next_ ? next_->CloseHandle() : kProxyCloseHandleWithoutBinding;
    ZQ_LOG_RESULT("CloseHandle returned %d", result);
    return result;
}

int64_t FendrixApiLogger::OpenHandleEx(int32_t deviceType, const char* trkBaseWrite, const char* trkBaseConfig,
                                       int32_t openFlags) {
    PluginCallLogger logger("FendrixApiLogger::OpenHandleEx(%d, %s, %s, %d)", deviceType,
                            trkBaseWrite ? trkBaseWrite : "", trkBaseConfig ? trkBaseConfig : "", openFlags);
    ZQ_LOG_RESULT("TrkBaseWrite = %s", trkBaseWrite ? trkBaseWrite : "");
    ZQ_LOG_RESULT("TrkBaseConfig = %s", trkBaseConfig ? trkBaseConfig : "");
    const int64_t result = next_ ? next_->OpenHandleEx(deviceType, trkBaseWrite, trkBaseConfig, openFlags) : 0;
    // A handle's address is printed whole.
    ZQ_LOG_RESULT("OpenHandleEx returned 0x%08llX", static_cast<unsigned long long>(result));
    return result;
}

int32_t FendrixApiLogger::GetLastError() {
    ZQ_DESCRIBE_NONE(GetLastError, 0);
    const int32_t result = next_ ? next_->GetLastError() : kZqNotAvailable;
    ZQ_LOG_RESULT("%s returned %d", "GetLastError", result);
    return result;
}

bool FendrixApiLogger::HasFrontColorImage() {
    ZQ_DESCRIBE_NONE(HasFrontColorImage, 0);
    const bool result = next_ && next_->HasFrontColorImage();
    ZQ_LOG_RESULT("%s returned %s", "HasFrontColorImage", result ? "true" : "false");
    return result;
}

bool FendrixApiLogger::HasRearColorImage() {
    ZQ_DESCRIBE_NONE(HasRearColorImage, 0);
    const bool result = next_ && next_->HasRearColorImage();
    ZQ_LOG_RESULT("%s returned %s", "HasRearColorImage", result ? "true" : "false");
    return result;
}

// A forwarding operation returning `type`, taking `params`, forwarding
// `args`, described by `desc` of `arg`.
#define ZQ_FORWARD_NUMBER(type, op, desc, arg, params, args)                            \
    type FendrixApiLogger::op params {                                                  \
        ZQ_DESCRIBE_##desc(op, arg);                                                    \
        const type result = next_ ? next_->op args : static_cast<type>(kZqNotAvailable); \
        ZQ_LOG_RESULT("%s returned %d", resultName(#op), static_cast<int32_t>(result)); \
        return result;                                                                  \
    }

#define ZQ_PROXY_GET32(op, desc) ZQ_FORWARD_NUMBER(int32_t, op, desc, 0, (), ())
#define ZQ_PROXY_CMD(op, desc) ZQ_FORWARD_NUMBER(int32_t, op, desc, 0, (), ())
#define ZQ_PROXY_SET32(op, desc) ZQ_FORWARD_NUMBER(int32_t, op, desc, value, (int32_t value), (value))
#define ZQ_PROXY_SET16(op, desc) ZQ_FORWARD_NUMBER(int32_t, op, desc, value, (int16_t value), (value))
#define ZQ_PROXY_SETTEXT(op, desc) ZQ_FORWARD_NUMBER(int32_t, op, desc, text, (const char* text), (text))
#define ZQ_PROXY_GETBUF(op, desc) \
    ZQ_FORWARD_NUMBER(int32_t, op, desc, 0, (char* buffer, int32_t size), (buffer, size))
#define ZQ_PROXY_GETPATH(op, desc) ZQ_PROXY_GETBUF(op, desc)
#define ZQ_PROXY_GETBYTES(op, desc)                                                    \
    ZQ_FORWARD_NUMBER(int32_t, op, desc, 0, (void* buffer, int32_t size, int32_t* length), \
                      (buffer, size, length))
#define ZQ_PROXY_SETBYTES(op, desc) \
    ZQ_FORWARD_NUMBER(int32_t, op, desc, data, (const void* data, uint32_t length), (data, length))
#define ZQ_PROXY_SETIMG(op, desc) ZQ_FORWARD_NUMBER(int32_t, op, desc, address, (int64_t address), (address))
#define ZQ_PROXY_GETLONGS(op, desc)                                                         \
    ZQ_FORWARD_NUMBER(int32_t, op, desc, 0, (int32_t * values, uint32_t count, uint32_t * countOut), \
                      (values, count, countOut))
#define ZQ_PROXY_SETLONGS(op, desc) \
    ZQ_FORWARD_NUMBER(int32_t, op, desc, 0, (const int32_t* values, uint32_t count), (values, count))
#define ZQ_PROXY_GETDEVICES(op, desc) \
    ZQ_FORWARD_NUMBER(int32_t, op, desc, 0, (PrandekHandle * out, uint32_t * count), (out, count))

// 16-bit results are logged signed and answered unsigned.
#define ZQ_PROXY_GET16(op, desc)                                                                  \
    uint16_t FendrixApiLogger::op() {                                                             \
        ZQ_DESCRIBE_##desc(op, 0);                                                                \
        const uint16_t result = next_ ? next_->op() : static_cast<uint16_t>(kZqNotAvailable);     \
        ZQ_LOG_RESULT("%s returned %d", resultName(#op), static_cast<int32_t>(static_cast<int16_t>(result))); \
        return result;                                                                            \
    }
// Image addresses travel and print whole.
#define ZQ_PROXY_GETIMG(op, desc)                                                    \
    int64_t FendrixApiLogger::op() {                                                 \
        ZQ_DESCRIBE_##desc(op, 0);                                                   \
        const int64_t result = next_ ? next_->op() : kZqNotAvailable;                \
        ZQ_LOG_RESULT("%s returned %lld", #op, static_cast<long long>(result));      \
        return result;                                                               \
    }
#define ZQ_PROXY_GETTEXT(op, desc)                                                   \
    std::string FendrixApiLogger::op(bool codeWhenEmpty) {                           \
        ZQ_DESCRIBE_##desc(op, 0);                                                   \
        std::string result = next_ ? next_->op(codeWhenEmpty) : std::string();       \
        ZQ_LOG_RESULT("%s returned %s", #op, result.c_str());                        \
        return result;                                                               \
    }

#define ZQ_OPERATION_BY_HAND(op)
#define ZQ_OPERATION(shape, op, ex, desc) ZQ_PROXY_##shape(op, desc)
#include "plugin/support/zq_api_operations.def"
#include "plugin/support/zq_api_operations_added.def"
#include "plugin/support/zq_api_undef.h"
