// Loading shared libraries by name and binding their functions.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// A loaded shared library; unloaded by the destructor.
class Library {
public:
    Library() = default;
    Library(Library&& other) noexcept;
    Library& operator=(Library&& other) noexcept;
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;
    ~Library() { unload(); }

    // Tries, in order: the folder set with setLibraryDirectory(), then the name
    // as given. A name ending in ".dll" (any case) is also tried as
    // "lib<base>.so" and "<base>.so". A name with a '/' is a path and is tried
    // only in its own folder; of a Windows path ("C:\x\KVMgr.dll") only the
    // file name counts. Binds every symbol at once (RTLD_NOW | RTLD_LOCAL).
    // On failure returns an invalid library and sets error to the names tried
    // and the loader's reason.
    static Library load(std::string_view name, std::string* error = nullptr);

    // nullptr and error set when the library has no such function.
    void* symbol(std::string_view name, std::string* error = nullptr) const;

    bool valid() const { return handle_ != nullptr; }
    explicit operator bool() const { return valid(); }
    const std::string& path() const { return path_; }
    void unload();

private:
    void* handle_ = nullptr;
    std::string path_;
};

// Folder from which names are tried first; empty clears it.
void setLibraryDirectory(std::string folder);
std::string libraryDirectory();

// Folder (with a trailing '/') of the loaded library or program that contains
// address; empty when unknown.
std::string moduleFolderOf(const void* address);

}  // namespace platform
