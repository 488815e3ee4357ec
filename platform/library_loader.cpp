#include "platform/library_loader.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <utility>
#include <vector>

#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

namespace platform {

namespace {

constexpr std::string_view kWindowsLibrarySuffix = ".dll";
constexpr std::string_view kLinuxLibraryPrefix = "lib";
constexpr std::string_view kLinuxLibrarySuffix = ".so";
constexpr std::string_view kNotFoundText = "No such file or directory";
constexpr const char* kOwnProgram = "/proc/self/exe";

std::mutex directoryLock;
std::string directory;

bool endsWithIgnoringCase(std::string_view text, std::string_view suffix) {
    if (text.size() < suffix.size()) return false;
    return std::equal(suffix.begin(), suffix.end(), text.end() - static_cast<ptrdiff_t>(suffix.size()),
                      [](char a, char b) {
                          return std::tolower(static_cast<unsigned char>(a)) ==
                                 std::tolower(static_cast<unsigned char>(b));
                      });
}

std::string withTrailingSlash(std::string folder) {
    if (!folder.empty() && folder.back() != '/') folder.push_back('/');
    return folder;
}

// The file names under which `file` may stand on this system: itself and, for
// a Windows library name, the shared library of its base name.
std::vector<std::string> fileForms(std::string_view file) {
    std::vector<std::string> forms{std::string(file)};
    if (endsWithIgnoringCase(file, kWindowsLibrarySuffix) && file.size() > kWindowsLibrarySuffix.size()) {
        const std::string base(file.substr(0, file.size() - kWindowsLibrarySuffix.size()));
        forms.push_back(std::string(kLinuxLibraryPrefix) + base + std::string(kLinuxLibrarySuffix));
        forms.push_back(base + std::string(kLinuxLibrarySuffix));
    }
    return forms;
}

// Paths to hand to dlopen, in order. A name with a '/' is a path of this
// system and is tried only in its own folder, as Windows does with a path; a
// Windows folder ("C:\x\KVMgr.dll") means nothing here, so only its file name
// counts for the alternatives.
std::vector<std::string> candidates(std::string_view name, const std::string& folder) {
    std::vector<std::string> paths;
    auto add = [&paths](std::string path) {
        if (std::find(paths.begin(), paths.end(), path) == paths.end()) paths.push_back(std::move(path));
    };

    const size_t slash = name.rfind('/');
    if (slash != std::string_view::npos) {
        const std::string_view own = name.substr(0, slash + 1);
        add(std::string(name));
        for (const std::string& form : fileForms(name.substr(slash + 1))) add(std::string(own) + form);
        return paths;
    }

    const size_t backslash = name.rfind('\\');
    const std::string_view file = backslash == std::string_view::npos ? name : name.substr(backslash + 1);
    const std::vector<std::string> forms = fileForms(file);
    if (!folder.empty()) {
        for (const std::string& form : forms) add(withTrailingSlash(folder) + form);
    }
    add(std::string(name));
    for (const std::string& form : forms) add(form);
    return paths;
}

std::string joined(const std::vector<std::string>& texts) {
    std::string all;
    for (const std::string& text : texts) {
        if (!all.empty()) all += ", ";
        all += '"' + text + '"';
    }
    return all;
}

}  // namespace

Library::Library(Library&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)), path_(std::move(other.path_)) {
    other.path_.clear();
}

Library& Library::operator=(Library&& other) noexcept {
    if (this != &other) {
        unload();
        handle_ = std::exchange(other.handle_, nullptr);
        path_ = std::move(other.path_);
        other.path_.clear();
    }
    return *this;
}

void Library::unload() {
    if (handle_ != nullptr) ::dlclose(handle_);
    handle_ = nullptr;
    path_.clear();
}

Library Library::load(std::string_view name, std::string* error) {
    Library library;
    if (name.empty()) {
        if (error != nullptr) *error = "cannot load a library without a name";
        return library;
    }

    const std::vector<std::string> paths = candidates(name, libraryDirectory());
    // A file that exists but will not load (a missing dependency, an undefined
    // symbol) says more than the names that were not found at all.
    std::string reason;
    for (const std::string& path : paths) {
        ::dlerror();
        library.handle_ = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (library.handle_ != nullptr) {
            library.path_ = path;
            return library;
        }
        const char* text = ::dlerror();
        const std::string failure = text != nullptr ? text : "unknown error";
        if (reason.empty() || (reason.find(kNotFoundText) != std::string::npos &&
                               failure.find(kNotFoundText) == std::string::npos)) {
            reason = failure;
        }
    }
    if (error != nullptr) {
        *error = "cannot load \"" + std::string(name) + "\" (tried " + joined(paths) + "): " + reason;
    }
    return library;
}

void* Library::symbol(std::string_view name, std::string* error) const {
    if (handle_ == nullptr) {
        if (error != nullptr) *error = "no library loaded to look up \"" + std::string(name) + "\" in";
        return nullptr;
    }
    const std::string wanted(name);
    ::dlerror();
    void* address = ::dlsym(handle_, wanted.c_str());
    if (address == nullptr && error != nullptr) {
        const char* text = ::dlerror();
        *error = text != nullptr ? std::string(text) : path_ + ": \"" + wanted + "\" has a null address";
    }
    return address;
}

void setLibraryDirectory(std::string folder) {
    std::lock_guard<std::mutex> guard(directoryLock);
    directory = std::move(folder);
}

std::string libraryDirectory() {
    std::lock_guard<std::mutex> guard(directoryLock);
    return directory;
}

std::string moduleFolderOf(const void* address) {
    Dl_info info{};
    link_map* module = nullptr;
    if (address == nullptr ||
        ::dladdr1(address, &info, reinterpret_cast<void**>(&module), RTLD_DL_LINKMAP) == 0) {
        return {};
    }

    // The program itself has no file name in its link map entry.
    std::string file;
    if (module != nullptr && module->l_name != nullptr && module->l_name[0] != '\0') {
        file = module->l_name;
    } else {
        char own[PATH_MAX];
        const ssize_t length = ::readlink(kOwnProgram, own, sizeof(own) - 1);
        if (length <= 0) return {};
        file.assign(own, static_cast<size_t>(length));
    }

    // A library opened by a relative path keeps that path; make it absolute
    // while the working folder is still likely the one it was opened from.
    if (file.front() != '/') {
        if (char* resolved = ::realpath(file.c_str(), nullptr)) {
            file = resolved;
            std::free(resolved);
        }
    }
    const size_t slash = file.rfind('/');
    return slash == std::string::npos ? std::string() : file.substr(0, slash + 1);
}

}  // namespace platform
