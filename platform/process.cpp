#include "platform/process.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>
#include <utility>

extern char** environ;

namespace platform {
namespace {

// Once SIGKILL is sent the kernel ends the process promptly; this bound only
// guards against a process stuck in uninterruptible sleep (a hung device).
constexpr std::uint32_t kKillWaitMs = 5000;
// Step of the wait loop when the kernel offers no process descriptor.
constexpr std::uint32_t kPollStepMs = 10;
// Step with which the background reaper checks processes it holds no
// descriptor for.
constexpr int kReaperPollMs = 100;
constexpr char kExeSuffix[] = ".exe";
constexpr std::size_t kExeSuffixLength = sizeof(kExeSuffix) - 1;

// Set once the reaper is gone (static destruction at exit or unload); a
// ChildProcess destroyed after that leaves its program to the process's end.
bool reaperGone = false;

std::mutex folderMutex;
std::string folderSetting;  // empty: the folder of this library

std::string withSlash(std::string folder) {
    if (!folder.empty() && folder.back() != '/') folder += '/';
    return folder;
}

std::string ownLibraryFolder() {
    Dl_info info{};
    if (::dladdr(reinterpret_cast<const void*>(&ownLibraryFolder), &info) == 0 || !info.dli_fname)
        return {};
    std::string path = info.dli_fname;
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return {};
    return path.substr(0, slash + 1);
}

std::string realPath(const std::string& path) {
    char buffer[PATH_MAX];
    if (!::realpath(path.c_str(), buffer)) return {};
    return buffer;
}

std::string lowered(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

bool endsWithExe(std::string_view name) {
    return name.size() > kExeSuffixLength &&
           lowered(name.substr(name.size() - kExeSuffixLength)) == kExeSuffix;
}

// Lower case, without a ".exe" ending: the form in which program names compare.
std::string comparableName(std::string_view name) {
    if (endsWithExe(name)) name.remove_suffix(kExeSuffixLength);
    return lowered(name);
}

void setError(std::string* error, std::string text) {
    if (error) *error = std::move(text);
}

int openPidfd(pid_t pid) {
#ifdef SYS_pidfd_open
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    return -1;
#endif
}

int signalChild(pid_t pid, int pidfd, int signal) {
#ifdef SYS_pidfd_send_signal
    if (pidfd >= 0) return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0));
#else
    (void)pidfd;
#endif
    return ::kill(pid, signal);
}

int statusToCode(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

// Collects programs whose ChildProcess was destroyed while they still ran,
// so that none of them stays a zombie. The thread starts with the first such
// program and ends when the library is unloaded or the process exits.
class Reaper {
public:
    static Reaper& instance() {
        static Reaper reaper;
        return reaper;
    }

    void adopt(pid_t pid, int pidfd) {
        std::lock_guard lock(mutex_);
        if (wakeFd_ < 0) {
            wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
            if (wakeFd_ < 0) {
                // Without a wake-up descriptor we cannot stop a thread, so
                // collect what has ended now and leave the rest to exit.
                ::waitpid(pid, nullptr, WNOHANG);
                if (pidfd >= 0) ::close(pidfd);
                return;
            }
        }
        children_.push_back({pid, pidfd});
        if (!thread_.joinable()) {
            thread_ = std::thread([this] { run(); });
        } else {
            wake();
        }
    }

    ~Reaper() {
        reaperGone = true;
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
            if (wakeFd_ >= 0) wake();
        }
        if (thread_.joinable()) thread_.join();
        for (const auto& child : children_)
            if (child.pidfd >= 0) ::close(child.pidfd);
        if (wakeFd_ >= 0) ::close(wakeFd_);
    }

private:
    struct Orphan {
        pid_t pid;
        int pidfd;
    };

    Reaper() = default;

    void wake() {
        const std::uint64_t one = 1;
        [[maybe_unused]] auto written = ::write(wakeFd_, &one, sizeof one);
    }

    void run() {
        ::pthread_setname_np(::pthread_self(), "zq-reaper");
        std::vector<pollfd> fds;
        for (;;) {
            bool anyWithoutFd = false;
            {
                std::lock_guard lock(mutex_);
                if (stopping_) return;
                // Collect every orphan that has ended; waitpid with WNOHANG
                // never blocks and only touches our own children.
                std::erase_if(children_, [](const Orphan& child) {
                    const pid_t got = ::waitpid(child.pid, nullptr, WNOHANG);
                    const bool gone = got == child.pid || (got < 0 && errno == ECHILD);
                    if (gone && child.pidfd >= 0) ::close(child.pidfd);
                    return gone;
                });
                fds.clear();
                fds.push_back({wakeFd_, POLLIN, 0});
                for (const auto& child : children_) {
                    if (child.pidfd >= 0)
                        fds.push_back({child.pidfd, POLLIN, 0});
                    else
                        anyWithoutFd = true;
                }
            }
            // Ends on shutdown through the wake-up descriptor.
            ::poll(fds.data(), fds.size(), anyWithoutFd ? kReaperPollMs : -1);
            std::uint64_t count = 0;
            [[maybe_unused]] auto got = ::read(wakeFd_, &count, sizeof count);
        }
    }

    std::mutex mutex_;
    std::vector<Orphan> children_;
    std::thread thread_;
    int wakeFd_ = -1;
    bool stopping_ = false;
};

class SpawnSetup {
public:
    SpawnSetup() {
        ::posix_spawnattr_init(&attr_);
        ::posix_spawn_file_actions_init(&actions_);
    }
    ~SpawnSetup() {
        ::posix_spawnattr_destroy(&attr_);
        ::posix_spawn_file_actions_destroy(&actions_);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    // Returns 0 or an errno value.
    int prepare(const std::string& workingFolder) {
        // The host may block or ignore signals (SIGPIPE, SIGTERM); the
        // program starts with none blocked and every one at its default, so
        // that a close request reaches it.
        sigset_t none;
        sigset_t all;
        sigemptyset(&none);
        sigfillset(&all);
        int rc = ::posix_spawnattr_setsigmask(&attr_, &none);
        if (rc == 0) rc = ::posix_spawnattr_setsigdefault(&attr_, &all);
        // A session of its own: the program is detached from the host's
        // terminal and process group, as the programs expect to run alone.
        if (rc == 0)
            rc = ::posix_spawnattr_setflags(
                &attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);
        if (rc == 0) rc = ::posix_spawn_file_actions_addopen(&actions_, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        if (rc == 0) rc = ::posix_spawn_file_actions_addchdir_np(&actions_, workingFolder.c_str());
        // None of the host's other files (sockets, device handles) is handed on.
        if (rc == 0) rc = ::posix_spawn_file_actions_addclosefrom_np(&actions_, STDERR_FILENO + 1);
        return rc;
    }

    const posix_spawnattr_t* attr() const { return &attr_; }
    const posix_spawn_file_actions_t* actions() const { return &actions_; }

private:
    posix_spawnattr_t attr_;
    posix_spawn_file_actions_t actions_;
};

}  // namespace

void setInstallationFolder(std::string folder) {
    std::lock_guard lock(folderMutex);
    folderSetting = withSlash(std::move(folder));
}

std::string installationFolder() {
    {
        std::lock_guard lock(folderMutex);
        if (!folderSetting.empty()) return folderSetting;
    }
    return ownLibraryFolder();
}

std::string resolveProgram(std::string_view name, std::string* error) {
    const std::string given(name);
    if (given.empty() || given == "." || given == ".." ||
        given.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos) {
        setError(error, "program name \"" + given + "\" is not a plain file name");
        return {};
    }
    const std::string folder = installationFolder();
    const std::string realFolder = withSlash(realPath(folder));
    if (folder.empty() || realFolder.empty()) {
        setError(error, "installation folder \"" + folder + "\" is not known");
        return {};
    }
    std::vector<std::string> candidates{given};
    if (endsWithExe(given)) candidates.push_back(given.substr(0, given.size() - kExeSuffixLength));

    for (const auto& candidate : candidates) {
        const std::string real = realPath(folder + candidate);
        if (real.empty()) continue;
        if (real.compare(0, realFolder.size(), realFolder) != 0) {
            setError(error, "program \"" + given + "\" lies outside the installation folder " + folder);
            return {};
        }
        struct stat info {};
        if (::stat(real.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || ::access(real.c_str(), X_OK) != 0)
            continue;
        return real;
    }
    setError(error, "program \"" + given + "\" not found in " + folder);
    return {};
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      pidfd_(std::exchange(other.pidfd_, -1)),
      ended_(std::exchange(other.ended_, false)),
      exitCode_(std::exchange(other.exitCode_, std::nullopt)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
        release();
        pid_ = std::exchange(other.pid_, -1);
        pidfd_ = std::exchange(other.pidfd_, -1);
        ended_ = std::exchange(other.ended_, false);
        exitCode_ = std::exchange(other.exitCode_, std::nullopt);
    }
    return *this;
}

ChildProcess::~ChildProcess() { release(); }

void ChildProcess::release() {
    if (pid_ > 0 && !ended_ && !reap(false) && !reaperGone) {
        Reaper::instance().adopt(pid_, pidfd_);
        pidfd_ = -1;
    }
    if (pidfd_ >= 0) ::close(pidfd_);
    pid_ = -1;
    pidfd_ = -1;
    ended_ = false;
    exitCode_.reset();
}

bool ChildProcess::start(std::string_view programName, const std::vector<std::string>& args,
                         std::string_view workingFolder, std::string* error) {
    if (started() && isRunning()) {
        setError(error, "a program started by this object still runs");
        return false;
    }
    release();

    const std::string path = resolveProgram(programName, error);
    if (path.empty()) return false;
    const std::string folder = workingFolder.empty() ? installationFolder() : std::string(workingFolder);

    std::vector<char*> argv;
    argv.reserve(args.size() + 2);
    argv.push_back(const_cast<char*>(path.c_str()));
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);

    SpawnSetup setup;
    int rc = setup.prepare(folder);
    pid_t pid = -1;
    if (rc == 0) rc = ::posix_spawn(&pid, path.c_str(), setup.actions(), setup.attr(), argv.data(), environ);
    if (rc != 0) {
        setError(error, "cannot start " + path + " in " + folder + ": " + std::strerror(rc));
        return false;
    }
    pid_ = pid;
    pidfd_ = openPidfd(pid);
    return true;
}

bool ChildProcess::reap(bool block) {
    if (pid_ <= 0) return false;
    if (ended_) return true;
    int status = 0;
    pid_t got;
    do {
        got = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
    } while (got < 0 && errno == EINTR);
    if (got == pid_) {
        ended_ = true;
        exitCode_ = statusToCode(status);
    } else if (got < 0) {
        // Collected by someone else (a host that ignores SIGCHLD): it has
        // ended, with a status we can no longer know.
        ended_ = true;
    }
    return ended_;
}

bool ChildProcess::isRunning() { return started() && !reap(false); }

bool ChildProcess::wait(std::uint32_t timeoutMs) {
    if (!started()) return false;
    if (reap(false)) return true;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) return reap(false);
        if (pidfd_ >= 0) {
            pollfd fd{pidfd_, POLLIN, 0};
            const int ready = ::poll(&fd, 1, static_cast<int>(left));
            if (ready > 0) return reap(true);  // readable: it has ended, waitpid returns at once
            if (ready < 0 && errno != EINTR) return reap(false);
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(
                std::min<long long>(left, kPollStepMs)));
            if (reap(false)) return true;
        }
    }
}

bool ChildProcess::requestClose(std::uint32_t graceMs) {
    if (!started()) return false;
    if (reap(false)) return true;
    // The pid is ours and not yet collected, so it cannot name another process.
    signalChild(pid_, pidfd_, SIGTERM);
    if (wait(graceMs)) return true;
    signalChild(pid_, pidfd_, SIGKILL);
    return wait(kKillWaitMs);
}

std::string currentProgramPath() {
    char path[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return {};
    path[n] = '\0';
    return path;
}

bool isProgramRunning(std::string_view name) {
    const std::string wanted = comparableName(name);
    if (wanted.empty()) return false;
    DIR* proc = ::opendir("/proc");
    if (!proc) return false;
    const uid_t me = ::geteuid();
    bool found = false;
    while (!found) {
        const dirent* entry = ::readdir(proc);
        if (!entry) break;
        const char* id = entry->d_name;
        if (!std::all_of(id, id + std::strlen(id), [](unsigned char c) { return std::isdigit(c); })) continue;
        const std::string base = std::string("/proc/") + id;
        struct stat info {};
        if (::stat(base.c_str(), &info) != 0 || info.st_uid != me) continue;

        char target[PATH_MAX];
        const ssize_t length = ::readlink((base + "/exe").c_str(), target, sizeof target - 1);
        if (length < 0 && errno == ENOENT) continue;  // a zombie or a kernel thread
        if (length > 0) {
            std::string_view exe(target, static_cast<std::size_t>(length));
            constexpr std::string_view kDeleted = " (deleted)";
            if (exe.ends_with(kDeleted)) exe.remove_suffix(kDeleted.size());
            const auto slash = exe.rfind('/');
            if (slash != std::string_view::npos) exe.remove_prefix(slash + 1);
            if (comparableName(exe) == wanted) found = true;
        }
        if (!found) {
            // The command name covers programs run through an interpreter;
            // the kernel keeps at most its first 15 characters.
            std::ifstream comm(base + "/comm");
            std::string command;
            if (std::getline(comm, command) && !command.empty() && comparableName(command) == wanted)
                found = true;
        }
    }
    ::closedir(proc);
    return found;
}

}  // namespace platform
