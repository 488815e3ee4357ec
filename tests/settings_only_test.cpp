// The simulated scanner chosen by the settings file alone: a C application
// (settings_only_app.c, the public header and Prandek only, nothing of the
// simulator) runs as a child process with ZQ_SETTINGS_FILE naming a file of
// each case's values, and gets the scanner those values describe.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#ifndef SETTINGS_ONLY_APP
#error "SETTINGS_ONLY_APP must name the C application"
#endif

extern char** environ;

namespace {

using namespace std::chrono_literals;

// The exception code of a power-up that finds no track controller.
constexpr const char* kTrackDetachedCode = "0001600002";
// Bound on one run of the application: a power-up session takes seconds, a
// few more under the sanitizers.
constexpr auto kRunLimit = 150s;
constexpr auto kPoll = 20ms;
constexpr const char* kSettingsHeader = "[SOFTWARE\\MIREVALE\\Quindle]\nUsbDriver=sz:simulator\n";

struct AppRun {
    int status = -1;  // exit code, or 128 + signal
    std::vector<std::string> events;
    std::string exceptionCode;
};

std::vector<std::string> readLines(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty()) lines.push_back(line);
    }
    return lines;
}

// The ACTUAL section of the fitted file the manager wrote, as name -> value.
std::map<std::string, std::string> fitted(const std::filesystem::path& writeRoot) {
    std::map<std::string, std::string> values;
    bool inside = false;
    for (const std::string& line : readLines(writeRoot / "Quindle" / "HVE" / "QuindleCfg.ini")) {
        if (line.front() == '[') {
            inside = line == "[ACTUAL]";
            continue;
        }
        const auto eq = line.find('=');
        if (inside && eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return values;
}

// The events without the repeats of PoweringUp that a power-up sends.
std::vector<std::string> folded(const std::vector<std::string>& events) {
    std::vector<std::string> out;
    for (const std::string& e : events)
        if (e != "PoweringUp" || out.empty() || out.back() != "PoweringUp") out.push_back(e);
    return out;
}

class SettingsOnly : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = std::filesystem::temp_directory_path() / ("zq_settings_only_" + std::to_string(::getpid()));
        std::filesystem::remove_all(root_);
        std::filesystem::create_directories(root_);
    }
    void TearDown() override {
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }

    // Runs the application over a settings file of the kit's choice and
    // `extra`, with a write root of its own, `name`.
    AppRun run(const std::string& name, const std::string& extra, const char* mode) {
        const std::filesystem::path folder = root_ / name;
        writeRoot_ = folder / "write";
        std::filesystem::create_directories(writeRoot_);
        const std::filesystem::path settings = folder / "settings.ini";
        std::ofstream(settings) << kSettingsHeader << extra;
        const std::filesystem::path out = folder / "out.txt";

        std::vector<std::string> env;
        for (char** e = environ; *e != nullptr; ++e)
            if (std::strncmp(*e, "ZQ_SETTINGS_FILE=", 17) != 0 && std::strncmp(*e, "ZQ_OBJECT_PREFIX=", 17) != 0)
                env.emplace_back(*e);
        env.push_back("ZQ_SETTINGS_FILE=" + settings.string());
        env.push_back("ZQ_OBJECT_PREFIX=settings_only_" + std::to_string(::getpid()) + "_" + name + "_");
        std::vector<char*> envp;
        for (std::string& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::string program = SETTINGS_ONLY_APP, root = writeRoot_.string(), modeArg = mode;
        char* argv[] = {program.data(), root.data(), modeArg.data(), nullptr};

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        pid_t pid = -1;
        const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data());
        posix_spawn_file_actions_destroy(&actions);
        AppRun r;
        if (spawned != 0) {
            ADD_FAILURE() << "cannot start " << program << ": " << std::strerror(spawned);
            return r;
        }
        int status = 0;
        const auto end = std::chrono::steady_clock::now() + kRunLimit;
        pid_t done = 0;
        while ((done = ::waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(kPoll);
        if (done == 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            ADD_FAILURE() << name << ": still running after " << kRunLimit.count() << " s";
        }
        r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        for (const std::string& line : readLines(out)) {
            if (line.rfind("event ", 0) == 0) r.events.push_back(line.substr(6));
            if (line.rfind("exception ", 0) == 0) r.exceptionCode = line.substr(10);
        }
        return r;
    }

    std::filesystem::path root_;
    std::filesystem::path writeRoot_;
};

TEST_F(SettingsOnly, TheSimulatorAloneGivesAScannerThatPowersUpGetsReadyIdlesAndPowersDown) {
    const AppRun r = run("alone", "", "session");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(folded(r.events), (std::vector<std::string>{"PoweringUp", "Connected", "PoweredUp", "Readying",
                                                          "ReadyToProcess", "Idle", "Disconnected", "PoweredDown"}))
        << ::testing::PrintToString(r.events);
}

// The model and the attachment the further settings choose; the fitted file
// shows which scanner answered.
TEST_F(SettingsOnly, FurtherSettingsChooseTheModelOrStartDetached) {
    struct Case {
        const char* name;
        const char* extra;
        bool powersUp;
        std::map<std::string, std::string> fitted;  // values the ACTUAL section must hold
    };
    const Case cases[] = {
        // The power-on feature record's pockets and hopper.
        {"standard", "SimulatorModel=sz:standard\nSimulatorAttached=dword:1\n", true,
         {{"StackerPockets", "3"}, {"HopperCapacity", "143"}, {"Front_UV_ImageFitted", "0"}}},
        {"current", "SimulatorModel=sz:current\n", true,
         {{"StackerPockets", "4"}, {"HopperCapacity", "150"}, {"Front_UV_ImageFitted", "1"}}},
        {"first_generation", "SimulatorModel=sz:First-Generation\n", true,
         {{"StackerPockets", "2"}, {"HopperCapacity", "80"}, {"Front_UV_ImageFitted", "0"}}},
        {"detached", "SimulatorModel=sz:current\nSimulatorAttached=dword:0\n", false, {}},
        {"unknown_model", "SimulatorModel=sz:no-such-scanner\n", false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const AppRun r = run(c.name, c.extra, c.powersUp ? "session" : "absent");
        EXPECT_EQ(r.status, 0) << ::testing::PrintToString(r.events);
        if (!c.powersUp) {
            EXPECT_EQ(std::count(r.events.begin(), r.events.end(), "Connected"), 0)
                << ::testing::PrintToString(r.events);
            EXPECT_EQ(r.exceptionCode, kTrackDetachedCode);
            continue;
        }
        const auto values = fitted(writeRoot_);
        for (const auto& [name, value] : c.fitted) {
            const auto it = values.find(name);
            ASSERT_NE(it, values.end()) << name;
            EXPECT_EQ(it->second, value) << name;
        }
    }
}

}  // namespace
