// Applications that end with the device open: returning from main, exit(),
// _exit() and SIGKILL, against the libusb kit with no scanner and against the
// simulated scanner powered up and ready. Each leaves cleanly (exit status 0,
// or the signal's; a sanitizer report would change it), and the next process
// opens the device at once: the manager's guard and the link's objects went
// with the first.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "platform/process.h"

namespace {

constexpr const char* kChild = "e2e_exit_child";
constexpr const char* kDlcloseChild = "e2e_exit_dlclose_child";
constexpr const char* kLibrary = "libPrandek.so";
// Ends a child that hangs; a power-up to ready takes seconds under the
// sanitizers.
constexpr uint32_t kChildLimitMs = 120000;
constexpr int kKilledStatus = 128 + 9;

enum class Kit { Libusb, Simulator };

struct Ending {
    Kit kit;
    const char* scanner;
    const char* ending;
    int status;
};

std::string caseName(const Ending& e) {
    return std::string(e.kit == Kit::Libusb ? "libusb_" : "simulator_") + e.scanner + "_" +
           (e.ending[0] == '_' ? std::string("underscore") + (e.ending + 1) : std::string(e.ending));
}

void PrintTo(const Ending& e, std::ostream* out) { *out << caseName(e); }

// A write folder, a settings file naming the kit, and a namespace of
// kernel objects for the children of one case: the cases run side by side.
class ExitFixture : public ::testing::Test {
protected:
    void prepare(Kit kit, const std::string& name) {
        folder_ = std::filesystem::temp_directory_path() / ("zq_exit_" + std::to_string(::getpid()) + "_" + name);
        // A killed run of an earlier process of this id left it behind.
        std::filesystem::remove_all(folder_);
        std::filesystem::create_directories(folder_);
        const std::filesystem::path settings = folder_ / "settings.ini";
        std::ofstream out(settings, std::ios::trunc);
        if (kit == Kit::Simulator) out << "[SOFTWARE\\MIREVALE\\Quindle]\nUsbDriver=sz:simulator\n";
        out.close();
        ::setenv("ZQ_SETTINGS_FILE", settings.c_str(), 1);
        const char* prefix = std::getenv("ZQ_OBJECT_PREFIX");
        prefix_ = prefix ? prefix : "";
        ::setenv("ZQ_OBJECT_PREFIX", (prefix_ + name + "_").c_str(), 1);
        // The manager's and the library's thread_local objects are dynamic
        // TLS (both are loaded with dlopen).
        const char* tsanOptions = std::getenv("TSAN_OPTIONS");
        tsanOptions_ = tsanOptions ? std::optional<std::string>(tsanOptions) : std::nullopt;
        ::setenv("TSAN_OPTIONS", (tsanOptions_.value_or("") + ":suppressions=" E2E_DLOPEN_TSAN_SUPPRESSIONS).c_str(), 1);
    }

    void TearDown() override {
        ::unsetenv("ZQ_SETTINGS_FILE");
        ::setenv("ZQ_OBJECT_PREFIX", prefix_.c_str(), 1);
        if (tsanOptions_) ::setenv("TSAN_OPTIONS", tsanOptions_->c_str(), 1);
        else ::unsetenv("TSAN_OPTIONS");
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }

    // Runs the child to its end; its exit status, or -1 when it hung.
    int run(const char* scanner, const char* ending) { return run(kChild, {folder_.string(), scanner, ending}); }

    int run(const char* program, const std::vector<std::string>& args) {
        platform::ChildProcess child;
        std::string error;
        if (!child.start(program, args, "", &error)) {
            ADD_FAILURE() << error;
            return -1;
        }
        if (!child.wait(kChildLimitMs)) {
            child.requestClose(0);
            ADD_FAILURE() << program << ' ' << ::testing::PrintToString(args) << " did not end";
            return -1;
        }
        return child.exitCode().value_or(-1);
    }

    std::filesystem::path folder_;
    std::string prefix_;
    std::optional<std::string> tsanOptions_;
};

class ExitWithoutClose : public ExitFixture, public ::testing::WithParamInterface<Ending> {
protected:
    void SetUp() override { prepare(GetParam().kit, caseName(GetParam())); }
};

TEST_P(ExitWithoutClose, EndsCleanlyAndTheNextProcessOpensAtOnce) {
    const Ending& e = GetParam();
    EXPECT_EQ(run(e.scanner, e.ending), e.status);
    EXPECT_EQ(run("none", "close"), 0) << "the next process could not open the device";
}

// The last dlclose of the library with the device open (the libusb kit, no
// scanner): the process runs on without the library's code.
TEST_F(ExitFixture, TheLastUnloadOfTheLibraryTakesTheDeviceDown) {
    prepare(Kit::Libusb, "dlclose");
    EXPECT_EQ(run(kDlcloseChild, {platform::installationFolder() + kLibrary, folder_.string()}), 0);
    EXPECT_EQ(run("none", "close"), 0) << "the next process could not open the device";
}

INSTANTIATE_TEST_SUITE_P(Endings, ExitWithoutClose,
                         ::testing::Values(Ending{Kit::Libusb, "none", "return", 0},
                                           Ending{Kit::Libusb, "none", "exit", 0},
                                           Ending{Kit::Simulator, "powered", "return", 0},
                                           Ending{Kit::Simulator, "ready", "return", 0},
                                           Ending{Kit::Simulator, "ready", "exit", 0},
                                           Ending{Kit::Simulator, "ready", "_exit", 0},
                                           Ending{Kit::Simulator, "ready", "kill", kKilledStatus}),
                         [](const ::testing::TestParamInfo<Ending>& p) { return caseName(p.param); });

}  // namespace
