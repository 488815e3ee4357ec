#include "platform/library_loader.h"

#include <gtest/gtest.h>
#include <filesystem>

#include <string>
#include <utility>


namespace {

using ProbeFunction = int (*)();

const std::string kFolder1 = LOADER_PROBE_FOLDER_1;  // libLoaderProbe.so (1), LoaderProbeBare.so (3)
const std::string kFolder2 = LOADER_PROBE_FOLDER_2;  // libLoaderProbe.so (2)
constexpr const char* kProbeFunction = "loaderProbeValue";

class LibraryLoaderTest : public ::testing::Test {
protected:
    void TearDown() override { platform::setLibraryDirectory({}); }

    static int probeValue(const platform::Library& library) {
        std::string error;
        auto function = reinterpret_cast<ProbeFunction>(library.symbol(kProbeFunction, &error));
        if (function == nullptr) {
            ADD_FAILURE() << error;
            return -1;
        }
        return function();
    }
};

TEST_F(LibraryLoaderTest, WindowsNamesFindTheLinuxLibraryOfTheirBaseName) {
    struct Case {
        std::string folder;
        std::string name;
        std::string expectedPath;
        int expectedValue;
    };
    const Case cases[] = {
        {kFolder1, "LoaderProbe.dll", kFolder1 + "/libLoaderProbe.so", 1},
        {kFolder1, "LoaderProbeBare.DLL", kFolder1 + "/LoaderProbeBare.so", 3},
        {kFolder1, "C:\\Program Files\\Quindle\\LoaderProbe.dll", kFolder1 + "/libLoaderProbe.so", 1},
        {kFolder1 + "/", "LoaderProbe.Dll", kFolder1 + "/libLoaderProbe.so", 1},
        {"", kFolder2 + "/LoaderProbe.dll", kFolder2 + "/libLoaderProbe.so", 2},
        {"", kFolder1 + "/libLoaderProbe.so", kFolder1 + "/libLoaderProbe.so", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name + " from \"" + c.folder + "\"");
        platform::setLibraryDirectory(c.folder);
        std::string error;
        platform::Library library = platform::Library::load(c.name, &error);
        ASSERT_TRUE(library.valid()) << error;
        EXPECT_EQ(library.path(), c.expectedPath);
        EXPECT_EQ(probeValue(library), c.expectedValue);
    }
}

TEST_F(LibraryLoaderTest, SetFolderIsSearchedBeforeTheSystem) {
    // Once a copy is loaded, the system search answers "libLoaderProbe.so"
    // with it (by its soname), so the plain name has two places to come from.
    platform::Library fromFolder1 = platform::Library::load(kFolder1 + "/libLoaderProbe.so");
    ASSERT_TRUE(fromFolder1.valid());

    platform::Library bySystem = platform::Library::load("LoaderProbe.dll");
    ASSERT_TRUE(bySystem.valid());
    EXPECT_EQ(probeValue(bySystem), 1);

    platform::setLibraryDirectory(kFolder2);
    EXPECT_EQ(platform::libraryDirectory(), kFolder2);
    platform::Library byFolder = platform::Library::load("LoaderProbe.dll");
    ASSERT_TRUE(byFolder.valid());
    EXPECT_EQ(byFolder.path(), kFolder2 + "/libLoaderProbe.so");
    EXPECT_EQ(probeValue(byFolder), 2);
    EXPECT_EQ(probeValue(fromFolder1), 1);
}

TEST_F(LibraryLoaderTest, MissingFunctionIsReportedWithoutCrash) {
    platform::Library library = platform::Library::load(kFolder1 + "/libLoaderProbe.so");
    ASSERT_TRUE(library.valid());
    std::string error;
    EXPECT_EQ(library.symbol("manager_init", &error), nullptr);
    EXPECT_NE(error.find("manager_init"), std::string::npos) << error;
    EXPECT_EQ(library.symbol("manager_init"), nullptr);

    // Moving keeps the library loaded in its new owner only.
    platform::Library moved = std::move(library);
    EXPECT_FALSE(library.valid());
    EXPECT_TRUE(moved.path().ends_with("/libLoaderProbe.so"));
    EXPECT_EQ(probeValue(moved), 1);
    error.clear();
    EXPECT_EQ(library.symbol(kProbeFunction, &error), nullptr);
    EXPECT_FALSE(error.empty());

    moved.unload();
    EXPECT_FALSE(moved.valid());
    EXPECT_TRUE(moved.path().empty());
}

TEST_F(LibraryLoaderTest, MissingLibraryReportsEveryNameTried) {
    const std::string folder = "/nonexistent/quindle";
    platform::setLibraryDirectory(folder);
    std::string error;
    platform::Library library = platform::Library::load("NoSuchProbe.dll", &error);
    EXPECT_FALSE(library.valid());
    EXPECT_FALSE(library);
    for (const std::string& tried : {folder + "/NoSuchProbe.dll", folder + "/libNoSuchProbe.so",
                                     folder + "/NoSuchProbe.so", std::string("\"NoSuchProbe.dll\""),
                                     std::string("\"libNoSuchProbe.so\""), std::string("\"NoSuchProbe.so\"")}) {
        EXPECT_NE(error.find(tried), std::string::npos) << tried << " missing from: " << error;
    }
    EXPECT_NE(error.find("No such file"), std::string::npos) << error;

    error.clear();
    EXPECT_FALSE(platform::Library::load("", &error).valid());
    EXPECT_FALSE(error.empty());
}

TEST_F(LibraryLoaderTest, LibraryThatCannotBeBoundReportsWhy) {
    // Found under its second name; the "not found" of the first must not hide
    // the real reason.
    std::string error;
    platform::Library library = platform::Library::load(kFolder1 + "/LoaderProbeUnbound.dll", &error);
    EXPECT_FALSE(library.valid());
    EXPECT_NE(error.find("loaderProbeNowhere"), std::string::npos) << error;
    EXPECT_NE(error.find("undefined symbol"), std::string::npos) << error;
}

int functionOfTheProgram() { return 0; }

TEST_F(LibraryLoaderTest, ModuleFolderOfAnAddress) {
    platform::Library library = platform::Library::load(kFolder2 + "/libLoaderProbe.so");
    ASSERT_TRUE(library.valid());
    EXPECT_EQ(platform::moduleFolderOf(library.symbol(kProbeFunction)), kFolder2 + "/");

    const std::string programFolder =
        platform::moduleFolderOf(reinterpret_cast<const void*>(&functionOfTheProgram));
    ASSERT_FALSE(programFolder.empty());
    EXPECT_EQ(programFolder.back(), '/');
    EXPECT_EQ(programFolder, std::filesystem::read_symlink("/proc/self/exe").parent_path().string() + "/");

    EXPECT_EQ(platform::moduleFolderOf(nullptr), "");
}

}  // namespace
