// Binding of shared libraries at run time: DllProxy loads a library by name,
// falling back to the folder the interface library is installed in, and looks
// its functions up by name; KVProxy binds the device manager of a device type.
#pragma once

#include <string>

#include "platform/library_loader.h"

class DllProxy {
public:
    DllProxy() = default;
    DllProxy(const DllProxy&) = delete;
    DllProxy& operator=(const DllProxy&) = delete;
    virtual ~DllProxy();

    virtual bool IsLoaded() const { return module_.valid(); }
    virtual bool Reload();
    virtual const platform::Library& GetModule() const { return module_; }
    virtual bool Load(const std::string& name);

    // Stores the function's address (null when the library lacks it) while a
    // library is loaded; leaves *function untouched otherwise.
    template <typename Function>
    void GetProc(Function*& function, const char* name) const {
        void* address = nullptr;
        if (GetProcAddress(name, &address)) function = reinterpret_cast<Function*>(address);
    }

    // The folder names are tried in when the plain name does not load: the
    // folder of the installed interface library. Tests point it elsewhere.
    static void SetFallbackFolder(std::string folder);
    static std::string FallbackFolder();

    const std::string& LibraryName() const { return name_; }
    const std::string& LastLoadError() const { return loadError_; }

protected:
    virtual platform::Library LoadModule(const std::string& name);
    bool GetProcAddress(const char* name, void** address) const;

    bool folderFallback_ = false;

private:
    platform::Library module_;
    std::string name_;
    std::string loadError_;
};

// The two exports of a device manager.
using ManagerInitFunction = int(const char* trkBaseWrite, const char* trkBaseConfig, void* managerModule,
                                int reserved1, int reserved2);
using ManagerShutdownFunction = int();

class KVProxy : public DllProxy {
public:
    // Tries the manager file names of the device type in order, each by plain
    // name and then from the fallback folder, and keeps the first that loads.
    explicit KVProxy(int deviceType);

    bool Load(const std::string& name) override;

    // A library that lacks either export is never called through it.
    bool HasManagerEntries() const { return managerInit_ != nullptr && managerShutdown_ != nullptr; }
    ManagerInitFunction* ManagerInit() const { return managerInit_; }
    ManagerShutdownFunction* ManagerShutdown() const { return managerShutdown_; }

private:
    ManagerInitFunction* managerInit_ = nullptr;
    ManagerShutdownFunction* managerShutdown_ = nullptr;
};
