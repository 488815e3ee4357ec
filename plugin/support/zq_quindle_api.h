// The plug-in's binding to the interface library. The plug-in never links
// Prandek: it loads "Prandek.dll" at run time (libPrandek.so through the
// platform loader) from the program folder the host names, looks every ZQ
// export up by name, and offers them as the virtual operations of one object
// that also holds the one open device handle, so callers never pass it.
//
// A missing library, export or handle never leads to a call: the operation
// answers kZqNotAvailable (-1023) instead, SetCallBacks and GetLastError
// ZQ_RESULT_NOT_OPEN, CloseHandle -2. The tables zq_api_operations.def
// (FendrixApiInterface) and zq_api_operations_added.def (what CZQQuindleAPI
// adds) list every operation with its export; zq_api_shapes.h says how each
// shape calls it.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "platform/kernel_objects.h"
#include "platform/library_loader.h"
#include "plugin/support/zq_api_shapes.h"

// Machine-wide mark that a plug-in instance holds an open interface handle.
inline constexpr const char* kConnectedEventName = "Global\\WKalvueForQuindleAPIConnectedAtomNameEvent";
inline constexpr const char* kInterfaceLibraryName = "Prandek.dll";
inline constexpr int32_t kCloseHandleNothingOpen = -2;
// The buffer a text getter reads into.
inline constexpr int32_t kTextGetterBufferSize = 260;

enum ZqExportId : int {
#define ZQ_EXPORT(name) kExport_##name,
#include "plugin/support/zq_api_exports.def"
#undef ZQ_EXPORT
    kExportCount
};

class FendrixApiInterface {
public:
    virtual ~FendrixApiInterface() = default;

    virtual int32_t SetCallBacks(const ZQCallbackTable* table) = 0;
    virtual int32_t CloseHandle() = 0;
    // The handle's address, or a negative code (no handle is then held).
    virtual int64_t OpenHandleEx(int32_t deviceType, const char* trkBaseWrite, const char* trkBaseConfig,
                                 int32_t openFlags) = 0;
    virtual int32_t GetLastError() = 0;
    virtual bool HasFrontColorImage() = 0;
    virtual bool HasRearColorImage() = 0;

#define ZQ_OPERATION_BY_HAND(op)
#define ZQ_OPERATION(shape, op, ex, desc) ZQ_SHAPE_DECLARE_##shape(op, = 0)
#include "plugin/support/zq_api_operations.def"
#include "plugin/support/zq_api_undef.h"
};

// Restores the library search folder on destruction, unless none was set
// before: then the given folder stays in force, so that libraries the
// interface library loads later are still found beside it.
class DLLDirPop {
public:
    explicit DLLDirPop(const std::string& folder);
    ~DLLDirPop();
    DLLDirPop(const DLLDirPop&) = delete;
    DLLDirPop& operator=(const DLLDirPop&) = delete;

private:
    std::string saved_;
};

class CZQQuindleAPI : public FendrixApiInterface {
public:
    CZQQuindleAPI() { entries_.fill(nullptr); }
    // Closes the handle and frees the library.
    ~CZQQuindleAPI() override;

    // Loads folder + "Prandek.dll" and looks up every export; true when the
    // library loaded (missing exports are no failure). A loaded binding
    // ignores a second folder.
    bool Load(const std::string& folder);
    // Frees the library; does not close the handle (callers close it first).
    bool Unload();
    bool IsLoaded() const { return module_.valid(); }

    // How many exports were found (all of zq_api_exports.def on a complete
    // library).
    int BoundCount() const;
    PrandekHandle* Handle() const { return handle_; }
    bool HoldsConnectedEvent() const { return connectedEvent_.valid(); }

    int32_t SetCallBacks(const ZQCallbackTable* table) override;
    int32_t CloseHandle() override;
    int64_t OpenHandleEx(int32_t deviceType, const char* trkBaseWrite, const char* trkBaseConfig,
                         int32_t openFlags) override;
    int32_t GetLastError() override;
    bool HasFrontColorImage() override;
    bool HasRearColorImage() override;

#define ZQ_OPERATION_BY_HAND(op)
#define ZQ_OPERATION(shape, op, ex, desc) ZQ_SHAPE_DECLARE_##shape(op, override)
#include "plugin/support/zq_api_operations.def"
#include "plugin/support/zq_api_undef.h"
#define ZQ_OPERATION(shape, op, ex, desc) ZQ_SHAPE_DECLARE_##shape(op, )
#include "plugin/support/zq_api_operations_added.def"
#include "plugin/support/zq_api_undef.h"

private:
    template <typename Function>
    Function* entry(ZqExportId id) const {
        return reinterpret_cast<Function*>(entries_[id]);
    }

    std::array<void*, kExportCount> entries_;
    PrandekHandle* handle_ = nullptr;
    platform::Library module_;
    std::string loadFolder_;
    std::string savedSearchFolder_;
    platform::Handle connectedEvent_;
};
