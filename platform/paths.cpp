#include "platform/paths.h"
#include "platform/text.h"

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <vector>

#include <dirent.h>
#include <sys/stat.h>

namespace platform {

namespace {

constexpr const char* kDefaultDriveRoot = "/";
constexpr mode_t kFolderMode = 0777;  // narrowed by the process umask

std::mutex driveRootLock;
std::string driveRootOverride;

std::string driveRoot() {
    {
        std::lock_guard lock(driveRootLock);
        if (!driveRootOverride.empty()) return driveRootOverride;
    }
    const char* fromEnv = std::getenv("ZQ_DRIVE_ROOT");
    return fromEnv && *fromEnv ? std::string(fromEnv) : std::string(kDefaultDriveRoot);
}

bool isSeparator(char c) { return c == '/' || c == '\\'; }

bool hasDriveLetter(std::string_view path) {
    return path.size() >= 2 && path[1] == ':' &&
           ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'));
}


bool exists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

// The entry of folder whose name matches name regardless of case; the
// smallest such name when several do, so the choice does not depend on the
// order of the directory.
std::optional<std::string> findNoCase(const std::string& folder, std::string_view name) {
    DIR* dir = ::opendir(folder.empty() ? "." : folder.c_str());
    if (!dir) return std::nullopt;
    std::optional<std::string> found;
    while (dirent* entry = ::readdir(dir)) {
        std::string_view candidate(entry->d_name);
        if (equalNoCase(candidate, name) && (!found || candidate < *found)) found = std::string(candidate);
    }
    ::closedir(dir);
    return found;
}

std::vector<std::string_view> splitComponents(std::string_view path) {
    std::vector<std::string_view> parts;
    size_t i = 0;
    while (i < path.size()) {
        while (i < path.size() && isSeparator(path[i])) ++i;
        size_t start = i;
        while (i < path.size() && !isSeparator(path[i])) ++i;
        if (i > start) parts.push_back(path.substr(start, i - start));
    }
    return parts;
}

std::string join(const std::string& folder, std::string_view name) {
    if (folder.empty()) return std::string(name);
    if (folder.back() == '/') return folder + std::string(name);
    return folder + "/" + std::string(name);
}

// True when path is already in the form resolvePath gives (no drive letter,
// backslash, doubled separator or "." part) and exists as spelled: then every
// component does, and one lstat stands for one a component.
bool resolvedAsSpelled(std::string_view path) {
    if (hasDriveLetter(path) || path.find('\\') != std::string_view::npos ||
        path.find("//") != std::string_view::npos)
        return false;
    for (std::string_view part : splitComponents(path))
        if (part == ".") return false;
    return exists(std::string(path));
}

}  // namespace

std::string setDriveRoot(std::string root) {
    std::lock_guard lock(driveRootLock);
    std::string previous = driveRootOverride.empty() ? std::string(kDefaultDriveRoot) : driveRootOverride;
    driveRootOverride = std::move(root);
    return previous;
}

std::string resolvePath(std::string_view path) {
    if (path.empty()) return {};
    if (resolvedAsSpelled(path)) return std::string(path);
    std::string result;
    if (hasDriveLetter(path)) {
        result = driveRoot();
        path.remove_prefix(2);
    } else if (isSeparator(path[0])) {
        result = "/";
    }
    const bool trailingSeparator = isSeparator(path.back());
    const std::vector<std::string_view> parts = splitComponents(path);

    // A path that exists as spelled has every component as spelled: one
    // lstat stands for one a component.
    std::string spelled = result;
    for (std::string_view part : parts)
        if (part != ".") spelled = join(spelled, part);
    if (spelled != result && exists(spelled)) {
        result = std::move(spelled);
        if (trailingSeparator && result.back() != '/') result += '/';
        return result;
    }

    // Once a component is missing, nothing below it can exist.
    bool looking = true;
    for (std::string_view part : parts) {
        if (part == ".") continue;
        std::string exact = join(result, part);
        if (looking && !exists(exact)) {
            if (auto found = findNoCase(result, part)) {
                result = join(result, *found);
                continue;
            }
            looking = false;
        }
        result = std::move(exact);
    }
    if (trailingSeparator && (result.empty() || result.back() != '/')) result += '/';
    return result;
}

std::optional<std::string> checkedJoin(std::string_view base, std::string_view name) {
    if (name.empty() || isSeparator(name[0]) || hasDriveLetter(name)) return std::nullopt;
    if (name.find('\0') != std::string_view::npos) return std::nullopt;
    for (std::string_view part : splitComponents(name))
        if (part == "..") return std::nullopt;
    std::string combined(base);
    if (!combined.empty() && !isSeparator(combined.back())) combined += '/';
    combined += name;
    return resolvePath(combined);
}

bool createFolderPath(std::string_view path) {
    std::string resolved = resolvePath(path);
    if (resolved.empty()) return false;
    // Create each level in turn; an existing level is no error.
    for (size_t pos = 1; pos <= resolved.size(); ++pos) {
        if (pos != resolved.size() && resolved[pos] != '/') continue;
        std::string prefix = resolved.substr(0, pos);
        if (prefix.empty() || prefix == "/") continue;
        if (::mkdir(prefix.c_str(), kFolderMode) != 0 && errno != EEXIST) return false;
    }
    struct stat st;
    return ::stat(resolved.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace platform
