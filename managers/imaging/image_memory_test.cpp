#include "managers/imaging/image_memory.h"

#include <gtest/gtest.h>

#include <linux/capability.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kvmgr {
namespace {

constexpr size_t kBufferBytes = 1024 * 1024;
constexpr rlim_t kLowSoftLimit = 64 * 1024;

struct ChildReport {
    bool privileged = false;
    bool answer = false;
    rlim_t softLimitAfter = 0;
};

// Without CAP_IPC_LOCK (as for root in a container) the limit would not apply.
bool dropLockCapability() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
    if (::syscall(SYS_capget, &header, data) != 0) return false;
    if ((data[0].effective & (1u << CAP_IPC_LOCK)) == 0) return true;
    data[0].effective &= ~(1u << CAP_IPC_LOCK);
    return ::syscall(SYS_capset, &header, data) == 0;
}

// LockBuffer in a child, so that the test keeps its own limits.
ChildReport lockBufferInChild(rlim_t soft, rlim_t hard) {
    int channel[2];
    if (::pipe(channel) != 0) return {};
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(channel[0]);
        ChildReport report;
        report.privileged = !dropLockCapability();
        rlimit limit{soft, hard};
        if (::setrlimit(RLIMIT_MEMLOCK, &limit) != 0) ::_exit(2);
        void* buffer = ::mmap(nullptr, kBufferBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (buffer == MAP_FAILED) ::_exit(3);
        report.answer = LockBuffer(buffer, kBufferBytes);
        ::getrlimit(RLIMIT_MEMLOCK, &limit);
        report.softLimitAfter = limit.rlim_cur;
        const bool sent = ::write(channel[1], &report, sizeof report) == static_cast<ssize_t>(sizeof report);
        ::_exit(sent ? 0 : 5);
    }
    ::close(channel[1]);
    ChildReport report;
    const ssize_t got = ::read(channel[0], &report, sizeof report);
    ::close(channel[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(got, static_cast<ssize_t>(sizeof report));
    return report;
}

TEST(LockBuffer, RaisesTheAllowanceOnceAndSaysWhenThatFails) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers turn mlock into a no-op that reports success";
#endif
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_MEMLOCK, &limit), 0);
    const rlim_t raised = kLowSoftLimit + kBufferBytes + 0x3000;
    if (limit.rlim_max < raised) GTEST_SKIP() << "the hard limit leaves no room to raise";
    const ChildReport roomy = lockBufferInChild(kLowSoftLimit, limit.rlim_max);
    if (roomy.privileged) GTEST_SKIP() << "locking is not limited here";
    EXPECT_TRUE(roomy.answer);
    EXPECT_EQ(roomy.softLimitAfter, raised);
    const ChildReport tight = lockBufferInChild(kLowSoftLimit, kLowSoftLimit);
    EXPECT_FALSE(tight.answer) << "the raise failed";
    EXPECT_EQ(tight.softLimitAfter, kLowSoftLimit) << "no limit is lowered";
}

TEST(LockBuffer, OtherRefusalsAreNoError) {
    EXPECT_TRUE(LockBuffer(nullptr, kBufferBytes));
}

TEST(AllocImageBuffer, KeepsAnExistingBufferAndReportsShortMemory) {
    std::unique_ptr<uint8_t[]> buffer;
    ASSERT_TRUE(AllocImageBuffer(buffer, 4096));
    uint8_t* first = buffer.get();
    EXPECT_TRUE(AllocImageBuffer(buffer, 8192));
    EXPECT_EQ(buffer.get(), first);
    UnlockBuffer(buffer.get(), 4096);
    failImageAllocationsAfter(0);
    std::unique_ptr<uint8_t[]> none;
    std::unique_ptr<uint16_t[]> shorts;
    EXPECT_FALSE(AllocImageBuffer(none, 16));
    EXPECT_FALSE(AllocShortArray(shorts, 16));
    failImageAllocationsAfter(-1);
    EXPECT_EQ(none, nullptr);
    EXPECT_TRUE(AllocShortArray(shorts, 16));
    UnlockBuffer(shorts.get(), 32);
}

}  // namespace
}  // namespace kvmgr
