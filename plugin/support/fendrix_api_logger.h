// The logging proxy of the interface binding: the plug-in calls the interface
// library only through it. Every operation writes its entry and exit texts to
// the host's call trace ("-> FendrixApiLogger::FlowStart(8)"), forwards to the
// binding, and writes its result through the plug-in's information log
// ("FlowStart returned 0"). Without a binding behind it an operation answers
// kZqNotAvailable (-1023; CloseHandle -10, OpenHandleEx 0, the boolean ones
// false, text getters an empty text) and still writes its texts.
#pragma once

#include <string>

#include "plugin/support/zq_quindle_api.h"

class PluginLoggingClass;

inline constexpr int32_t kProxyCloseHandleWithoutBinding = -10;

class FendrixApiLogger {
public:
    FendrixApiLogger();
    // Neither closes the handle nor unloads the library: the plug-in does both
    // before it deletes the proxy.
    virtual ~FendrixApiLogger();
    FendrixApiLogger(const FendrixApiLogger&) = delete;
    FendrixApiLogger& operator=(const FendrixApiLogger&) = delete;

    // Both pointers are borrowed and set once, before use: the plug-in object
    // owns the binding and the logging interface and outlives the proxy.
    virtual void SetNextInterface(CZQQuindleAPI* next);
    void SetLoggingInterface(PluginLoggingClass* logging);

    bool Load(const std::string& folder);
    bool IsLoaded();
    // Closes the handle through the proxy's own CloseHandle, then unloads.
    bool Unload();

    virtual int32_t SetCallBacks(const ZQCallbackTable* table);
    virtual int32_t CloseHandle();
    virtual int64_t OpenHandleEx(int32_t deviceType, const char* trkBaseWrite, const char* trkBaseConfig,
                                 int32_t openFlags);
    virtual int32_t GetLastError();
    virtual bool HasFrontColorImage();
    virtual bool HasRearColorImage();

#define ZQ_OPERATION_BY_HAND(op)
#define ZQ_OPERATION(shape, op, ex, desc) ZQ_SHAPE_DECLARE_##shape(op, )
#include "plugin/support/zq_api_operations.def"
#include "plugin/support/zq_api_operations_added.def"
#include "plugin/support/zq_api_undef.h"

private:
    CZQQuindleAPI* next_ = nullptr;
    PluginLoggingClass* logging_ = nullptr;
};
