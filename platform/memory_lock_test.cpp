#include "platform/memory_lock.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <string>

#include <linux/capability.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr size_t kBufferBytes = 1024 * 1024;
constexpr rlim_t kLowSoftLimit = 64 * 1024;
constexpr rlim_t kRaiseSlack = 0x3000;
constexpr uint64_t kBytesPerKb = 1024;

// What the child saw; the child does the work so that the test process keeps
// its own limits and capabilities.
struct ChildReport {
    bool privileged = false;  // could still lock beyond the limit
    bool locked = false;
    uint64_t lockedKbBefore = 0;
    uint64_t lockedKbAfter = 0;
    uint64_t lockedKbUnlocked = 0;
    rlim_t softLimitAfter = 0;
};

uint64_t lockedKb() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmLck:", 0) == 0) return std::stoull(line.substr(6));
    }
    return 0;
}

// Without CAP_IPC_LOCK (as for root in a container) the limit would not apply.
bool dropLockCapability() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
    if (::syscall(SYS_capget, &header, data) != 0) return false;
    if ((data[0].effective & (1u << CAP_IPC_LOCK)) == 0) return true;
    data[0].effective &= ~(1u << CAP_IPC_LOCK);
    return ::syscall(SYS_capset, &header, data) == 0;
}

ChildReport lockInChild(rlim_t softLimit, bool lowerHardToo) {
    int channel[2];
    if (::pipe(channel) != 0) {
        ADD_FAILURE() << "pipe";
        return {};
    }
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(channel[0]);
        ChildReport report;
        report.privileged = !dropLockCapability();
        rlimit limit{};
        ::getrlimit(RLIMIT_MEMLOCK, &limit);
        limit.rlim_cur = softLimit;
        if (lowerHardToo) limit.rlim_max = softLimit;
        if (::setrlimit(RLIMIT_MEMLOCK, &limit) != 0) ::_exit(2);

        void* buffer = ::mmap(nullptr, kBufferBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (buffer == MAP_FAILED) ::_exit(3);
        report.lockedKbBefore = lockedKb();
        report.locked = platform::lockMemory(buffer, kBufferBytes);
        report.lockedKbAfter = lockedKb();
        ::getrlimit(RLIMIT_MEMLOCK, &limit);
        report.softLimitAfter = limit.rlim_cur;
        if (report.locked && !platform::unlockMemory(buffer, kBufferBytes)) ::_exit(4);
        report.lockedKbUnlocked = lockedKb();
        const bool sent = ::write(channel[1], &report, sizeof(report)) == static_cast<ssize_t>(sizeof(report));
        ::_exit(sent ? 0 : 5);
    }
    ::close(channel[1]);
    ChildReport report;
    const ssize_t got = ::read(channel[0], &report, sizeof(report));
    ::close(channel[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
    EXPECT_EQ(got, static_cast<ssize_t>(sizeof(report)));
    return report;
}

TEST(MemoryLockTest, BufferLargerThanTheSoftLimit) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers turn mlock into a no-op that reports success";
#endif
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_MEMLOCK, &limit), 0);
    const rlim_t raised = kLowSoftLimit + kBufferBytes + kRaiseSlack;

    struct Case {
        const char* what;
        bool lowerHardToo;
        bool lockable;
    };
    const Case cases[] = {
        {"hard limit leaves room", false, limit.rlim_max >= raised},
        {"hard limit too low", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const ChildReport report = lockInChild(kLowSoftLimit, c.lowerHardToo);

        // Whatever happened, the answer is the truth about the buffer.
        EXPECT_EQ(report.locked, report.lockedKbAfter - report.lockedKbBefore >= kBufferBytes / kBytesPerKb)
            << report.lockedKbBefore << " kB locked before, " << report.lockedKbAfter << " kB after";
        EXPECT_EQ(report.lockedKbUnlocked, report.lockedKbBefore);
        if (report.privileged) continue;

        EXPECT_EQ(report.locked, c.lockable);
        if (c.lockable) {
            EXPECT_EQ(report.softLimitAfter, raised);
        }
        if (c.lowerHardToo) {
            EXPECT_EQ(report.softLimitAfter, kLowSoftLimit);
        }
    }
}

TEST(MemoryLockTest, NothingToLock) {
    EXPECT_FALSE(platform::lockMemory(nullptr, kBufferBytes));
    char byte = 0;
    EXPECT_FALSE(platform::lockMemory(&byte, 0));
}

}  // namespace
