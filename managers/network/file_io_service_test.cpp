#include "managers/network/file_io_service.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

namespace kvomgr {
namespace {

namespace fs = std::filesystem;

// A 260-byte name field holding name (no end when it fills the field).
std::string nameField(const std::string& name) {
    std::string field(fileio::kNameBytes, '\0');
    std::memcpy(field.data(), name.data(), std::min(name.size(), field.size()));
    return field;
}

TEST(FileTransferNames, NamesResolveUnderBinOrAreRefusedWithTheirCode) {
    const fs::path root = fs::temp_directory_path() / ("kvomgr_names_" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root / "write" / "bin" / "Cfg");
    const std::string writeRoot = (root / "write").string();
    const std::string bin = (root / "write" / "bin").string();
    const char* previousDrives = std::getenv("ZQ_DRIVE_ROOT");
    const std::string previous = previousDrives ? previousDrives : "";
    ::setenv("ZQ_DRIVE_ROOT", root.c_str(), 1);

    const struct {
        std::string name;
        int32_t error;
        std::string resolved;  // for names served
    } cases[] = {
        {"x.ini", 0, bin + "/x.ini"},
        {"cfg\\x.ini", 0, bin + "/Cfg/x.ini"},
        {"CFG/new\\y.dat", 0, bin + "/Cfg/new/y.dat"},
        {"C:\\write\\BIN\\z.dat", 0, bin + "/z.dat"},
        {"..\\Config\\DeridezOdarudManager.ini", 5, ""},
        {"cfg\\..\\..\\x", 5, ""},
        {"cfg\\..", 5, ""},
        {"\\etc\\passwd", 5, ""},
        {"/etc/passwd", 5, ""},
        {"C:\\Windows\\win.ini", 5, ""},
        {"C:\\write\\bin", 5, ""},
        {".", 5, ""},  // the folder itself
        {"C:\\write\\bin\\..\\x", 5, ""},
        {"", 123, ""},
        {"ab:c", 123, ""},
        {"a:b", 5, ""},  // a drive path, outside bin
        {"a?b", 123, ""},
        {"tab\there", 123, ""},
        {std::string(fileio::kNameBytes, 'u'), 123, ""},
        {std::string(259 - writeRoot.size() - 5, 'n'), 0, bin + "/" + std::string(259 - writeRoot.size() - 5, 'n')},
        {std::string(260 - writeRoot.size() - 5, 'n'), 206, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const TransferPath path = composeTransferPath(writeRoot, nameField(c.name).data());
        EXPECT_EQ(path.error, c.error);
        if (c.error == 0) {
            EXPECT_EQ(path.resolved, c.resolved);
            EXPECT_FALSE(path.composed.empty());
        } else {
            EXPECT_FALSE(path.refusal.empty());
        }
    }
    if (previousDrives)
        ::setenv("ZQ_DRIVE_ROOT", previous.c_str(), 1);
    else
        ::unsetenv("ZQ_DRIVE_ROOT");
    fs::remove_all(root);
}

}  // namespace
}  // namespace kvomgr
