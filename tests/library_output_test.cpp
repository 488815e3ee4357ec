// The libraries never write to the application's standard output: a C
// application's whole session against the simulated scanner, run as a child
// process, leaves only the application's own lines there. The manager's texts
// go to the debug output, which standard error shows when asked to.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

#ifndef STDOUT_SESSION_PROGRAM
#error "STDOUT_SESSION_PROGRAM must name the C session program"
#endif

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A session loads the programs and the logic over the simulated pipes, which
// takes a few seconds under the sanitizers; this bound only ends a hung child.
constexpr auto kChildLimit = 120s;
constexpr auto kChildPoll = 10ms;

constexpr const char* kApplicationLines =
    "application: opening\n"
    "application: opened\n"
    "application: powered up\n"
    "application: ready\n"
    "application: idle\n"
    "application: powered down\n"
    "application: closed\n";

struct Outcome {
    int status = -1;  // exit code, or 128 + signal
    std::string out;
    std::string err;
};

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class LibraryOutput : public ::testing::Test {
protected:
    void SetUp() override {
        folder_ = fs::temp_directory_path() / ("zq_stdout_" + std::to_string(::getpid()));
        // A killed run of an earlier process of this id left it behind.
        fs::remove_all(folder_);
        fs::create_directories(folder_ / "write");
        std::ofstream(folder_ / "settings.ini") << "[SOFTWARE\\MIREVALE\\Quindle]\nUsbDriver=sz:simulator\n";
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(folder_, ignored);
    }

    // Runs the session with standard output and error in files of their own.
    Outcome runSession(bool echo) {
        std::vector<std::string> env;
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string_view entry(*e);
            if (entry.starts_with("ZQ_DEBUG_STDERR=") || entry.starts_with("ZQ_SETTINGS_FILE=")) continue;
            env.emplace_back(entry);
        }
        env.push_back("ZQ_SETTINGS_FILE=" + (folder_ / "settings.ini").string());
        if (echo) env.emplace_back("ZQ_DEBUG_STDERR=1");
        std::vector<char*> envp;
        for (std::string& entry : env) envp.push_back(entry.data());
        envp.push_back(nullptr);

        const std::string out = (folder_ / "stdout").string(), err = (folder_ / "stderr").string();
        const std::string write = (folder_ / "write").string();
        std::string program = STDOUT_SESSION_PROGRAM;
        char* argv[] = {program.data(), const_cast<char*>(write.c_str()), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        pid_t child = -1;
        const int spawned = ::posix_spawn(&child, program.c_str(), &actions, nullptr, argv, envp.data());
        posix_spawn_file_actions_destroy(&actions);
        Outcome outcome;
        if (spawned != 0) {
            ADD_FAILURE() << "cannot start " << program << ": " << spawned;
            return outcome;
        }
        int status = 0;
        const auto end = std::chrono::steady_clock::now() + kChildLimit;
        while (::waitpid(child, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() >= end) {
                ::kill(child, SIGKILL);
                ::waitpid(child, &status, 0);
                ADD_FAILURE() << "the session did not end within " << kChildLimit.count() << " s";
                break;
            }
            std::this_thread::sleep_for(kChildPoll);
        }
        outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        outcome.out = readFile(out);
        outcome.err = readFile(err);
        return outcome;
    }

    fs::path folder_;
};

TEST_F(LibraryOutput, StandardOutputHoldsOnlyTheApplicationsLines) {
    // Texts of the manager's start, of the transport and of the close that a
    // session always produces.
    const char* managerTexts[] = {"A thread is created: the thread Id is ", "DriverInit Version ",
                                  "MonitorRegulator thread exited\n"};
    for (const bool echo : {false, true}) {
        SCOPED_TRACE(echo ? "ZQ_DEBUG_STDERR=1" : "no echo");
        const Outcome outcome = runSession(echo);
        EXPECT_EQ(outcome.status, 0) << outcome.err;
        EXPECT_EQ(outcome.out, kApplicationLines);
        for (const char* text : managerTexts)
            EXPECT_EQ(outcome.err.find(text) != std::string::npos, echo) << text << "\n" << outcome.err;
    }
}

}  // namespace
