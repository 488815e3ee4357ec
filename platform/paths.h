// Windows-style paths of the configuration and the callers, turned into Linux
// paths. Backslashes become slashes, doubled separators collapse, a drive
// letter ("C:") maps to the drive root (default "/", overridden by the
// environment variable ZQ_DRIVE_ROOT or setDriveRoot), and every component
// that exists is found regardless of letter case; components that do not
// exist yet keep the spelling given, so new files and folders get it.
//
// resolvePath trusts its input: it is for paths that come from the stack's
// own configuration. Names that come from outside (a scanner, a host, an
// application's sub-folder name) and must stay inside a base folder go through
// checkedJoin instead.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace platform {

std::string resolvePath(std::string_view path);

// Replaces the root that drive letters map to; an empty root restores the
// default. Returns the previous root.
std::string setDriveRoot(std::string root);

// base + name, resolved; nullopt when the name is empty, absolute (leading
// separator or a drive letter), holds a ".." component or a NUL.
std::optional<std::string> checkedJoin(std::string_view base, std::string_view name);

// Creates every missing folder of the path, like CreateDirectory of each
// component in turn. True when the path is a folder afterwards.
bool createFolderPath(std::string_view path);

}  // namespace platform
