/*
 * Loads shared libraries by plain name and then, if allowed, from a fallback folder, and looks up
 * their functions. KVProxy tries a list of manager files on top of this and keeps the two entry
 * points of the first that loads.
 */
#include "interface/common/dll_proxy.h"

#include <array>
#include <mutex>

namespace {

std::mutex folderLock;
std::string fallbackFolder;  // empty: the folder of this library

constexpr std::array<const char*, 3> kUsbManagerFiles = {"KVMgrEx.bin", "MgrData.hex", "KVMgr.dll"};
constexpr std::array<const char*, 3> kNetworkManagerFiles = {"KVOMgrEx.bin", "XMgrData.hex", "KVOMgr.dll"};

constexpr int kUsbDeviceType = 7;
constexpr int kNetworkDeviceType = 8;

}  // namespace

DllProxy::~DllProxy() = default;

bool DllProxy::Reload() {
    // Does nothing while a library is loaded; otherwise it retries the last name given to Load.
    if (!IsLoaded()) Load(name_);
    return IsLoaded();
}

bool DllProxy::Load(const std::string& name) {
    name_ = name;
    module_ = LoadModule(name);
    return module_.valid();
}

platform::Library DllProxy::LoadModule(const std::string& name) {
    platform::Library library = platform::Library::load(name, &loadError_);
    if (library || !folderFallback_) return library;
    std::string error;
    library = platform::Library::load(FallbackFolder() + name, &error);
    // Keeps both reasons, for the plain name and for the fallback path.
    if (!library) loadError_ += "; " + error;
    return library;
}

bool DllProxy::GetProcAddress(const char* name, void** address) const {
    if (!module_) return false;
    *address = module_.symbol(name);
    return true;
}

void DllProxy::SetFallbackFolder(std::string folder) {
    if (!folder.empty() && folder.back() != '/') folder += '/';
    std::lock_guard<std::mutex> lock(folderLock);
    fallbackFolder = std::move(folder);
}

std::string DllProxy::FallbackFolder() {
    {
        std::lock_guard<std::mutex> lock(folderLock);
        if (!fallbackFolder.empty()) return fallbackFolder;
    }
    // The address of this static lies inside the library that holds this code, which is how its
    // folder is found.
    static const int anchor = 0;
    return platform::moduleFolderOf(&anchor);
}

KVProxy::KVProxy(int deviceType) {
    // Must be set before the first Load, which reads it.
    folderFallback_ = true;
    const char* const* names = nullptr;
    if (deviceType == kUsbDeviceType) names = kUsbManagerFiles.data();
    if (deviceType == kNetworkDeviceType) names = kNetworkManagerFiles.data();
    if (!names) return;
    for (size_t i = 0; i < kUsbManagerFiles.size(); ++i)
        if (Load(names[i])) return;
}

bool KVProxy::Load(const std::string& name) {
    // Cleared first, so a failed load leaves no pointers into the previous library.
    managerInit_ = nullptr;
    managerShutdown_ = nullptr;
    if (!DllProxy::Load(name)) return false;
    GetProc(managerInit_, "manager_init");
    GetProc(managerShutdown_, "manager_shutdown");
    return true;
}
